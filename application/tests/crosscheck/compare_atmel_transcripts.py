#!/usr/bin/python3
"""Compares two transcripts of atmel_dfu_bridge (our host and an independent one) for one HEX file.

usage: compare_atmel_transcripts.py FILE.hex OURS.txt THEIRS.txt OURS_FLASH THEIRS_FLASH

Checks, for each host: every program block has the layout the bootloader decodes (command
01 00 SA EA, zero padding to offset 32, EA-SA+1 data bytes, 16 bytes of room); the bytes written
by the blocks are exactly the HEX file's bytes; the flash the simulated bootloader ends with holds
the HEX file below the application limit. Then it lists how the two conversations differ.
"""

import sys
from collections import Counter

from intelhex import IntelHex

APPLICATION_LIMIT = 0x7000


def parse(path):
    requests = []
    for line in open(path):
        head, _, outcome = line.strip().partition(" -> ")
        fields = head.split()
        data = bytes.fromhex(fields[5]) if len(fields) > 5 else b""
        requests.append({
            "type": int(fields[0], 16), "request": int(fields[1], 16),
            "value": int(fields[2], 16), "index": int(fields[3], 16),
            "length": int(fields[4], 16), "data": data, "outcome": outcome})
    return requests


def program_blocks(requests, name, problems):
    written = {}
    sizes = Counter()
    trailers = set()
    for r in requests:
        d = r["data"]
        if r["type"] != 0x21 or r["request"] != 1 or len(d) < 6 or d[0] != 0x01:
            continue
        first, last = d[2] << 8 | d[3], d[4] << 8 | d[5]
        n = last - first + 1
        offset = 32 + first % 32
        if len(d) != offset + n + 16:
            problems.append(f"{name}: block {first:#06x}-{last:#06x} is {len(d)} bytes long")
            continue
        if any(d[6:offset]):
            problems.append(f"{name}: block {first:#06x} has non-zero padding")
        for i in range(n):
            written[first + i] = d[offset + i]
        sizes[n] += 1
        trailers.add(d[offset + n:].hex())
    return written, sizes, trailers


def summary(requests):
    kinds = Counter()
    for r in requests:
        d = r["data"]
        if r["request"] == 1 and not d:
            kinds["DNLOAD (empty)"] += 1
        elif r["request"] == 1:
            kinds[{0x01: "DNLOAD program", 0x03: "DNLOAD read/blank " + d[:2].hex(),
                   0x04: "DNLOAD chip " + d.hex(), 0x05: "DNLOAD config " + d.hex(),
                   0x06: "DNLOAD select page"}.get(d[0], "DNLOAD other")] += 1
        else:
            kinds[{2: "UPLOAD", 3: "GETSTATUS", 4: "CLRSTATUS", 5: "GETSTATE",
                   6: "ABORT"}.get(r["request"], "other")] += 1
    return kinds


def main():
    hex_path, ours_path, theirs_path, ours_flash, theirs_flash = sys.argv[1:6]
    ih = IntelHex(hex_path)
    image = {a: ih[a] for a in ih.addresses()}
    problems = []
    hosts = {"ours": parse(ours_path), "theirs": parse(theirs_path)}
    flashes = {"ours": open(ours_flash, "rb").read(), "theirs": open(theirs_flash, "rb").read()}
    expected = bytearray(b"\xff" * APPLICATION_LIMIT)
    for a, b in image.items():
        expected[a] = b
    for name, requests in hosts.items():
        written, sizes, trailers = program_blocks(requests, name, problems)
        used = {a: b for a, b in written.items() if b != 0xFF}
        wanted = {a: b for a, b in image.items() if b != 0xFF}
        if used != wanted:
            problems.append(f"{name}: programmed bytes differ from the HEX file")
        if flashes[name][:APPLICATION_LIMIT] != bytes(expected):
            problems.append(f"{name}: flash after the run differs from the HEX file")
        failed = [r for r in requests if not r["outcome"].isdigit()]
        if failed:
            problems.append(f"{name}: {len(failed)} requests refused by the bootloader")
        print(f"== {name}: {len(requests)} requests, program blocks by data length "
              f"{dict(sorted(sizes.items()))}, {len(written)} bytes written")
        print(f"   trailers: {sorted(trailers)}")
        print(f"   wValue used: {sorted({r['value'] for r in requests})[:4]}...")
        for kind, count in sorted(summary(requests).items()):
            print(f"   {count:5d} {kind}")
    print("PROBLEMS:" if problems else "OK: both hosts wrote the HEX file's bytes with the same "
          "block layout, and the simulated flash holds it")
    for p in problems:
        print("  " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
