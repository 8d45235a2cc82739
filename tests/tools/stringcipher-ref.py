#!/usr/bin/env python3
"""Independent reference of the client's stored-text cipher, for tests.

Reads a JSON list of jobs on stdin and writes a JSON list of results:
  {"op": "encrypt", "key": K, "random": R, "compress": "auto"|"always"|"never",
   "integrity": "none"|"crc16"|"sha1", "plain": HEX}  ->  {"cipher": HEX}
  {"op": "decrypt", "key": K, "cipher": HEX}
      ->  {"plain": HEX, "random": R, "flags": F}  or  {"error": TEXT}
K is the 64-bit key as decimal text, R the random first byte (0-255).

Format: version byte 3, flags (1 compressed, 2 CRC-16, 4 SHA-1), then the
body = random byte + integrity field + payload, where every body byte is
XORed with key byte (p mod 8) (least significant first) and with the previous
ciphertext byte. The CRC is CRC-16/ISO 3309 (X.25); the compressed form is a
4-byte big-endian length followed by a zlib stream at level 9 (an empty input
compresses to the 4 zero bytes alone).
"""
import hashlib
import json
import struct
import sys
import zlib


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


assert crc16(b"123456789") == 0x906E


def key_bytes(key):
    return struct.pack("<Q", int(key))


def compress(data):
    if not data:
        return b"\0\0\0\0"
    return struct.pack(">I", len(data)) + zlib.compress(data, 9)


def uncompress(data):
    (length,) = struct.unpack(">I", data[:4])
    out = zlib.decompress(data[4:]) if length else b""
    if len(out) != length:
        raise ValueError("length mismatch")
    return out


def encrypt(job):
    plain = bytes.fromhex(job["plain"])
    flags = 0
    payload = plain
    mode = job.get("compress", "auto")
    if mode == "always" or (mode == "auto" and len(compress(plain)) < len(plain)):
        payload = compress(plain)
        flags |= 1
    check = b""
    integrity = job.get("integrity", "crc16")
    if integrity == "crc16":
        flags |= 2
        check = struct.pack(">H", crc16(payload))
    elif integrity == "sha1":
        flags |= 4
        check = hashlib.sha1(payload).digest()
    body = bytes([job["random"]]) + check + payload
    k = key_bytes(job["key"])
    out = bytearray()
    prev = 0
    for p, b in enumerate(body):
        prev = b ^ k[p % 8] ^ prev
        out.append(prev)
    return {"cipher": (bytes([3, flags]) + bytes(out)).hex()}


def decrypt(job):
    data = bytes.fromhex(job["cipher"])
    if len(data) < 3:
        return {"error": "short"}
    if data[0] != 3:
        return {"error": "version"}
    flags = data[1]
    k = key_bytes(job["key"])
    body = bytearray()
    prev = 0
    for p, c in enumerate(data[2:]):
        body.append(c ^ k[p % 8] ^ prev)
        prev = c
    random_byte, rest = body[0], bytes(body[1:])
    if flags & 2:
        if len(rest) < 2 or struct.unpack(">H", rest[:2])[0] != crc16(rest[2:]):
            return {"error": "integrity"}
        rest = rest[2:]
    elif flags & 4:
        if len(rest) < 20 or rest[:20] != hashlib.sha1(rest[20:]).digest():
            return {"error": "integrity"}
        rest = rest[20:]
    if flags & 1:
        try:
            rest = uncompress(rest)
        except (ValueError, zlib.error, struct.error):
            return {"error": "compression"}
    return {"plain": rest.hex(), "random": random_byte, "flags": flags}


def main():
    jobs = json.load(sys.stdin)
    results = [encrypt(j) if j["op"] == "encrypt" else decrypt(j) for j in jobs]
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
