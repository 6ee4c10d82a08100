#!/usr/bin/python3
"""Independent reading of a core-part transfer of the two-image family.

Input: a file of output reports, one per line in hexadecimal, exactly as the host wrote them, and
the image the host was given. Every report is reassembled, every SLIP frame decoded, every packet
header and CRC-16/CCITT-FALSE checked (the CRC from python3-crcmod, not from our code), and the
data packets must add up to the image, whose CRC must equal the one in the init packet.
Exit 0 and a summary line when all holds; exit 1 with the first fault otherwise.
"""
import struct
import sys

import crcmod.predefined

crc16 = crcmod.predefined.mkPredefinedCrcFun("crc-ccitt-false")


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def slip_frames(stream):
    """Splits the byte stream at END (0xC0) and undoes the escapes; empty frames are separators."""
    frames, current, i = [], bytearray(), 0
    while i < len(stream):
        b = stream[i]
        if b == 0xC0:
            if current:
                frames.append(bytes(current))
            current = bytearray()
        elif b == 0xDB:
            i += 1
            if i >= len(stream) or stream[i] not in (0xDC, 0xDD):
                fail("bad escape at stream offset %d" % i)
            current.append(0xC0 if stream[i] == 0xDC else 0xDB)
        else:
            current.append(b)
        i += 1
    if current:
        fail("stream ends inside a frame")
    return frames


def main():
    reports_path, image_path = sys.argv[1], sys.argv[2]
    with open(image_path, "rb") as f:
        image = f.read()
    stream = bytearray()
    reports = 0
    empty_seen = False
    with open(reports_path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            report = bytes.fromhex(line)
            reports += 1
            if len(report) != 32 or report[0] != 0x0E:
                fail("report %d: length %d, id 0x%02X" % (reports, len(report), report[0]))
            count = report[1]
            if count > 30:
                fail("report %d carries %d bytes" % (reports, count))
            if count == 0:
                empty_seen = True
                continue
            if empty_seen:
                fail("report after the closing empty report")
            stream += report[2:2 + count]
    if not empty_seen:
        fail("no closing empty report")
    if stream[:1] != b"\xc0" or stream[-1:] != b"\xc0":
        fail("stream does not begin and end with END")

    expected_seq = 1
    types = []
    data = bytearray()
    init_crc = None
    app_size = None
    for n, frame in enumerate(slip_frames(stream), 1):
        if len(frame) < 6:
            fail("frame %d too short" % n)
        h0, h1, h2, h3 = frame[0], frame[1], frame[2], frame[3]
        if (h0 + h1 + h2 + h3) & 0xFF:
            fail("frame %d: header checksum" % n)
        seq, ack = h0 & 7, (h0 >> 3) & 7
        if seq != expected_seq or ack != (seq + 1) % 8:
            fail("frame %d: sequence %d ack %d, expected %d" % (n, seq, ack, expected_seq))
        if not (h0 & 0x40 and h0 & 0x80) or (h1 & 0x0F) != 14:
            fail("frame %d: flags or packet type" % n)
        length = (h1 >> 4) | (h2 << 4)
        if len(frame) != 4 + length + 2:
            fail("frame %d: length %d in a frame of %d" % (n, length, len(frame)))
        (crc,) = struct.unpack("<H", frame[4 + length:])
        if crc != crc16(frame[:4 + length]):
            fail("frame %d: CRC 0x%04X, crcmod says 0x%04X" % (n, crc, crc16(frame[:4 + length])))
        payload = frame[4:4 + length]
        (ptype,) = struct.unpack("<I", payload[:4])
        types.append(ptype)
        if ptype == 3:
            mode, sd, bl, app_size = struct.unpack("<IIII", payload[4:])
            if (mode, sd, bl) != (4, 0, 0):
                fail("start packet fields")
        elif ptype == 1:
            if len(payload) != 20:
                fail("init packet length")
            init = payload[4:]
            if init[:12] != b"\xff" * 8 + b"\x01\x00\xfe\xff" or init[14:] != b"\0\0":
                fail("init block fields")
            (init_crc,) = struct.unpack("<H", init[12:14])
        elif ptype == 4:
            if len(payload) > 256:
                fail("data packet of %d bytes" % (len(payload) - 4))
            data += payload[4:]
        elif ptype != 5 or len(payload) != 4:
            fail("packet type %d" % ptype)
        expected_seq = (expected_seq + 1) % 8

    if types[:2] != [3, 1] or types[-1] != 5 or any(t != 4 for t in types[2:-1]):
        fail("packet order %s" % types)
    if bytes(data) != image or app_size != len(image):
        fail("data (%d bytes, start says %s) differ from the image (%d bytes)"
             % (len(data), app_size, len(image)))
    if init_crc != crc16(image):
        fail("init CRC 0x%04X, image CRC 0x%04X" % (init_crc, crc16(image)))
    print("OK reports=%d frames=%d data_packets=%d image=%d crc=0x%04X"
          % (reports, len(types), len(types) - 3, len(image), init_crc))


main()
