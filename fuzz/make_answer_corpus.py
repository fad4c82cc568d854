#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_answer into fuzz/corpus/answer/.

An input is the request chosen (0 image read, 1 identification read, 2 coil
Ch.1 on, 3 coil Ch.4 off, 4 calibration command, 5 the eight channel codes,
6 one channel code), the transaction id, then the answer frame: valid
answers, exceptions, and frames broken in one field each.
"""
import os
import struct

TID = 0x0102
CODES = [0x0000, 0x0001, 0x0100, 0x0701, 0xFFFF, 0x0200, 0x0401, 0x0700]


def mbap(pdu, tid=TID, protocol=0, length=None, unit=1):
    if length is None:
        length = len(pdu) + 1
    return struct.pack(">HHHB", tid, protocol, length, unit) + pdu


def read_answer(count, first=0x0100):
    regs = b"".join(struct.pack(">H", (first + i) & 0xFFFF) for i in range(count))
    return bytes([0x04, 2 * count]) + regs


IMAGE = read_answer(19)
INFO = bytes([0x04, 192]) + b"TALVEX28".ljust(32, b"\0") + b"Rev.1.00".ljust(32, b"\0") + bytes(128)
COIL_ON = bytes([0x05, 0x00, 0x00, 0xFF, 0x00])
COIL_OFF = bytes([0x05, 0x00, 0x03, 0x00, 0x00])
COMMAND = bytes([0x06, 0x00, 0x08, 0x00, 0x01])
CODES_ECHO = bytes([0x10, 0x00, 0x00, 0x00, 0x08])
ONE_CODE_ECHO = bytes([0x10, 0x00, 0x00, 0x00, 0x01])

seeds = {
    "image-valid": (0, mbap(IMAGE)),
    "info-valid": (1, mbap(INFO)),
    "coil-on-valid": (2, mbap(COIL_ON)),
    "coil-off-valid": (3, mbap(COIL_OFF)),
    "command-valid": (4, mbap(COMMAND)),
    "codes-valid": (5, mbap(CODES_ECHO)),
    "one-code-valid": (6, mbap(ONE_CODE_ECHO)),
    "image-exception-02": (0, mbap(bytes([0x84, 0x02]))),
    "command-exception-06": (4, mbap(bytes([0x86, 0x06]))),
    "codes-exception-ff": (5, mbap(bytes([0x90, 0xFF]))),
    "image-exception-00": (0, mbap(bytes([0x84, 0x00]))),
    "image-unit-2": (0, mbap(IMAGE, unit=2)),
    "image-unit-255": (0, mbap(IMAGE, unit=255)),
    "image-protocol-0001": (0, mbap(IMAGE, protocol=0x0001)),
    "image-protocol-0100": (0, mbap(IMAGE, protocol=0x0100)),
    "image-length-3": (0, mbap(IMAGE, length=3)),
    "image-length-ffff": (0, mbap(IMAGE, length=0xFFFF)),
    "image-tid-other": (0, mbap(IMAGE, tid=TID + 1)),
    "image-byte-count-short": (0, mbap(read_answer(18))),
    "image-function-03": (0, mbap(bytes([0x03]) + IMAGE[1:])),
    "image-cut": (0, mbap(IMAGE)[:20]),
    "coil-value-echo": (2, mbap(COIL_OFF[:1] + COIL_ON[1:3] + COIL_OFF[3:])),
    "codes-quantity-echo": (5, mbap(ONE_CODE_ECHO)),
    "empty-frame": (0, b""),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "answer")
os.makedirs(here, exist_ok=True)
for name, (request, frame) in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([request]) + struct.pack(">H", TID) + frame)
print(f"{len(seeds)} seeds in {here}")
