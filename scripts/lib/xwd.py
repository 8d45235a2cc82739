#!/usr/bin/env python3
"""xwd.py: reads the screen of an Xvfb started with -fbdir (an X window dump
of a 24- or 32-bit TrueColor screen, kept current by the server).

  xwd.py png  SCREEN OUT.png [X Y W H]   the screen (or a part) as PNG
  xwd.py wait SCREEN X Y RRGGBB SECONDS  waits until the pixel shows that
                                         colour; prints the seconds waited,
                                         exit status 1 on time-out
Standard library only."""
import mmap
import struct
import sys
import time
import zlib


def read_xwd(data):
    header_size, version = struct.unpack(">II", data[:8])
    if version != 7:
        raise SystemExit("xwd2png: not an X11 window dump")
    fields = struct.unpack(">25I", data[:100])
    (header_size, _version, pixmap_format, _depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual_class,
     red_mask, green_mask, blue_mask, _bits_rgb, _colormap_entries, ncolors,
     _ww, _wh, _wx, _wy, _border) = fields
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise SystemExit("xwd2png: only 24/32-bit ZPixmap dumps are supported")
    offset = header_size + ncolors * 12
    return dict(width=width, height=height, bpp=bits_per_pixel // 8, stride=bytes_per_line,
                little=byte_order == 0, masks=(red_mask, green_mask, blue_mask), pixels=data[offset:])


def channel(value, mask):
    shift = (mask & -mask).bit_length() - 1
    return (value & mask) >> shift


def to_rgb_rows(img, x, y, w, h):
    bpp, stride, pixels = img["bpp"], img["stride"], img["pixels"]
    rm, gm, bm = img["masks"]
    order = "little" if img["little"] else "big"
    rows = []
    for row in range(y, y + h):
        line = bytearray()
        base = row * stride
        for col in range(x, x + w):
            p = int.from_bytes(pixels[base + col * bpp: base + col * bpp + bpp], order)
            line += bytes((channel(p, rm), channel(p, gm), channel(p, bm)))
        rows.append(bytes(line))
    return rows


def write_png(path, w, h, rows):
    def chunk(kind, payload):
        body = kind + payload
        return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def save_png(screen, out, area):
    with open(screen, "rb") as f:
        img = read_xwd(f.read())
    x, y, w, h = 0, 0, img["width"], img["height"]
    if area:
        x, y, w, h = (int(v) for v in area)
        w = min(w, img["width"] - x)
        h = min(h, img["height"] - y)
    write_png(out, w, h, to_rgb_rows(img, x, y, w, h))


def wait_pixel(screen, x, y, colour, seconds):
    want = tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))
    start = time.monotonic()
    with open(screen, "rb") as f:
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        img = read_xwd(data[:4096])
        header = struct.unpack(">I", data[:4])[0]
        offset = header + struct.unpack(">I", data[76:80])[0] * 12
        bpp, order = img["bpp"], "little" if img["little"] else "big"
        at = offset + y * img["stride"] + x * bpp
        rm, gm, bm = img["masks"]
        while True:
            p = int.from_bytes(data[at:at + bpp], order)
            if (channel(p, rm), channel(p, gm), channel(p, bm)) == want:
                print("%.3f" % (time.monotonic() - start))
                return 0
            if time.monotonic() - start > seconds:
                return 1
            time.sleep(0.002)


def main():
    args = sys.argv[1:]
    if len(args) in (3, 7) and args[0] == "png":
        save_png(args[1], args[2], args[3:])
    elif len(args) == 6 and args[0] == "wait":
        sys.exit(wait_pixel(args[1], int(args[2]), int(args[3]), args[4], float(args[5])))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
