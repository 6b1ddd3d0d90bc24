"""Writes a Standard MIDI File of MINUTES of plain piano notes (one a beat at
120 beats a minute, up and down a scale), long enough that the device
scenarios cut it short whatever the speed of rendering.

  long_song.py OUTPUT.mid MINUTES
"""
import struct
import sys


def variable_length(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


SCALE = [60, 62, 64, 65, 67, 69, 71, 72, 71, 69, 67, 65, 64, 62]
QUARTER = 480
track = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20\x00\xc0\x00")
for beat in range(int(sys.argv[2]) * 120):
    note = SCALE[beat % len(SCALE)]
    # Each note sounds half a beat; the other half passes before the next.
    delta = 0 if beat == 0 else QUARTER // 2
    track += variable_length(delta) + bytes([0x90, note, 96])
    track += variable_length(QUARTER // 2) + bytes([0x80, note, 64])
track += b"\x00\xff\x2f\x00"
with open(sys.argv[1], "wb") as out:
    out.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, QUARTER))
    out.write(b"MTrk" + struct.pack(">I", len(track)) + bytes(track))
