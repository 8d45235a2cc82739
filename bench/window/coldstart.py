#!/usr/bin/env python3
"""coldstart.py RUNS STAGE CLIENT BARE SCREEN

Starts the client (CLIENT) and the bare window (BARE) RUNS times each, one
after the other, on the virtual display whose screen file is SCREEN, and
measures from the start of the process:
  - the first frame: the login button's yellow at (420, 254) on the screen;
  - boot finished (client only): its log line "onbootSucceed", written once
    the backend's base configuration has been applied.
Before every client start the profile (HOME) is emptied and STAGE prepares
it again, so each start is the first on its profile. Prints medians and
ratios. With BACKEND_RECORD naming the fake backend's record, each client
is stopped only once its requests have been answered."""
import mmap
import os
import shutil
import statistics
import struct
import subprocess
import sys
import threading
import time

X, Y, YELLOW = 420, 254, (0xFF, 0xD1, 0x18)


class Screen:
    def __init__(self, path):
        f = open(path, "rb")
        self.data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        fields = struct.unpack(">25I", self.data[:100])
        header, byte_order, bpp, stride = fields[0], fields[7], fields[11] // 8, fields[12]
        self.masks = fields[14:17]
        ncolors = fields[19]
        self.order = "little" if byte_order == 0 else "big"
        self.bpp = bpp
        self.at = header + ncolors * 12 + Y * stride + X * bpp

    def colour(self):
        p = int.from_bytes(self.data[self.at:self.at + self.bpp], self.order)
        out = []
        for m in self.masks:
            shift = (m & -m).bit_length() - 1
            out.append((p & m) >> shift)
        return tuple(out)


def settle(quiet=0.3, limit=5.0):
    """Waits until the fake backend has seen no request for a moment, so
    that the client is not stopped with a reply on its way."""
    record = os.environ.get("BACKEND_RECORD")
    if not record:
        return
    start = time.monotonic()
    size, still = -1, time.monotonic()
    while time.monotonic() - start < limit:
        now = os.path.getsize(record) if os.path.exists(record) else 0
        if now != size:
            size, still = now, time.monotonic()
        elif time.monotonic() - still >= quiet:
            return
        time.sleep(0.02)


def start_one(argv, screen, env, boot_line=None, limit=60):
    while screen.colour() == YELLOW:  # the last window is still shown
        time.sleep(0.01)
    booted = {}
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def read_log():
        for raw in proc.stderr:
            if boot_line and boot_line in raw and "t" not in booted:
                booted["t"] = time.monotonic() - t0
    reader = threading.Thread(target=read_log, daemon=True)
    reader.start()
    first = None
    while time.monotonic() - t0 < limit:
        if screen.colour() == YELLOW:
            first = time.monotonic() - t0
            break
        time.sleep(0.002)
    while boot_line and "t" not in booted and time.monotonic() - t0 < limit:
        time.sleep(0.005)
    settle()
    proc.terminate()
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if first is None:
        raise SystemExit("no first frame from %s" % argv[0])
    return first, booted.get("t")


def main():
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    runs, stage, client, bare, screen_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    screen = Screen(screen_path)
    env = dict(os.environ)
    home = env["HOME"]
    client_first, client_boot, bare_first = [], [], []
    for _ in range(runs):
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        subprocess.run([stage], env=env, check=True, stdout=subprocess.DEVNULL)
        first, boot = start_one([client], screen, env, boot_line=b"onbootSucceed")
        if boot is None:
            raise SystemExit("the client did not finish its boot")
        client_first.append(first)
        client_boot.append(boot)
        bare_first.append(start_one([bare], screen, env)[0])

    def ms(v):
        return "%7.0f ms" % (v * 1000)
    cf, cb, bf = statistics.median(client_first), statistics.median(client_boot), statistics.median(bare_first)
    print("medians of %d cold starts (process start to ...):" % runs)
    print("  bare Qt Quick window, first frame    %s" % ms(bf))
    print("  vexalo, first frame of the login     %s   ratio to the bare window %.2f" % (ms(cf), cf / bf))
    print("  vexalo, boot finished (fake backend) %s   ratio to the bare window %.2f" % (ms(cb), cb / bf))
    print("  goal: first frame under 1000 ms: %s" % ("met" if cf < 1.0 else "NOT met"))


if __name__ == "__main__":
    main()
