"""Checks what the window program played or wrote against the command-line
program's render of the same song:

  check_audio.py next-and-stop CAPTURE REFERENCE.wav MINUTES
      the capture starts with the song, cut short within the reference (next),
      then goes on with less than a whole second song of MINUTES (stop)
  check_audio.py skipped CAPTURE REFERENCE.wav
      the capture starts with the song and is at least 30 s shorter than it
  check_audio.py not-full-scale CAPTURE
      the capture holds sound, and no 16-bit sample at either end of the range
  check_audio.py whole-song CAPTURE REFERENCE.wav
      the capture is the whole song, with nothing else but the silence the
      sound driver fills gaps and its last period with
  check_audio.py amplification OUTPUT.wav REFERENCE.wav AMPLIFICATION
      after its first buffers OUTPUT plays the song at AMPLIFICATION (1 or
      800) where the reference has the default 45
"""
import re
import struct
import sys

FRAGMENT_BYTES = 4096 * 4  # one engine buffer: 4096 stereo 16-bit frames
NOT_SILENT = re.compile(rb"[^\x00]")


def wav_data(path):
    data = open(path, "rb").read()
    at = 12
    while at + 8 <= len(data):
        kind, size = struct.unpack_from("<4sI", data, at)
        if kind == b"data":
            return data[at + 8 : at + 8 + size]
        at += 8 + size + (size & 1)
    sys.exit(f"{path}: no data chunk")


def fail(text):
    sys.exit(f"FAIL: {text}")


def common_prefix(a, b):
    n = min(len(a), len(b))
    # Compare in blocks, then byte by byte within the first differing block.
    step = 4096
    at = 0
    while at < n and a[at : at + step] == b[at : at + step]:
        at += step
    while at < n and a[at] == b[at]:
        at += 1
    return min(at, n)


def starts_with_song(capture, song, at, what):
    played = common_prefix(capture[at:], song)
    if played < FRAGMENT_BYTES:
        fail(f"{what}: only {played} bytes at offset {at} are the song's")
    return played


def song_bytes(minutes):
    return minutes * 60 * 22050 * 4


def next_and_stop(capture, song, minutes):
    first = starts_with_song(capture, song, 0, "first play")
    if first >= len(song):
        fail("next did not cut the first song short")
    rest = capture[first:]
    if not rest:
        fail("nothing of the second song")
    if len(rest) >= song_bytes(minutes):
        fail("stop did not cut the second song short")
    print(f"first song: {first} bytes, then {len(rest)} bytes of the second ({song_bytes(minutes)} bytes each)")


def skipped(capture, song):
    played = starts_with_song(capture, song, 0, "play")
    if len(capture) + 30 * 22050 * 4 > len(song):
        fail(f"{len(capture)} bytes captured of a {len(song)}-byte song: not 30 s skipped")
    print(f"{len(capture)} bytes captured of a {len(song)}-byte song ({played} bytes before the first skip)")


def mean_level(data):
    samples = struct.unpack(f"<{len(data) // 2}h", data[: len(data) // 2 * 2])
    return sum(abs(s) for s in samples) / max(len(samples), 1)


def amplification(output, song, amount):
    if len(output) != len(song):
        fail(f"{len(output)} bytes written, the song has {len(song)}")
    skip = 2 * FRAGMENT_BYTES
    level, reference = mean_level(output[skip:]), mean_level(song[skip:])
    print(f"mean level {level:.2f} at amplification {amount}, {reference:.2f} at 45")
    if amount == 1 and not (0 < level and level * 20 < reference):
        fail("not the quiet but audible level of amplification 1")
    if amount == 800 and not level > 3 * reference:
        fail("not the loud level of amplification 800")


def samples_of(data):
    return struct.unpack(f"<{len(data) // 2}h", data[: len(data) // 2 * 2])


def not_full_scale(capture):
    samples = samples_of(capture)
    loudest = max((abs(s) for s in samples), default=0)
    full = sum(1 for s in samples if s in (32767, -32768))
    print(f"{len(samples)} samples, the loudest {loudest}, {full} at full scale")
    if loudest == 0:
        fail("nothing was played")
    if full:
        fail(f"{full} samples at full scale")


def whole_song(capture, song):
    # Wine fills a gap with silence when the program falls behind the device's
    # pace (a loaded machine), as a sound card would play it: the capture is
    # the song's frames in order, with nothing else but whole silent frames
    # between and after them.
    frame = 4
    capture_view, song_view = memoryview(capture), memoryview(song)
    at = played = inserted = 0
    while played < len(song):
        same = common_prefix(capture_view[at:], song_view[played:]) // frame * frame
        at, played = at + same, played + same
        if played >= len(song):
            break
        # The song's next frame is not silent (a silent one would have matched
        # silence): the capture's silent frames up to its next sound go.
        sound = NOT_SILENT.search(capture, at)
        gap = ((sound.start() if sound else len(capture)) - at) // frame * frame
        if gap == 0:
            fail(f"the capture differs from the song at its byte {at} (the song's {played} of {len(song)})")
        at += gap
        inserted += gap
    rest = capture[at:]
    if rest.strip(b"\0"):
        fail(f"{len(rest)} bytes after the song are not silence")
    print(f"the song's {len(song)} bytes in order, {inserted} bytes of silence between, {len(rest)} after")


def main():
    mode = sys.argv[1]
    if mode == "next-and-stop":
        next_and_stop(open(sys.argv[2], "rb").read(), wav_data(sys.argv[3]), int(sys.argv[4]))
    elif mode == "skipped":
        skipped(open(sys.argv[2], "rb").read(), wav_data(sys.argv[3]))
    elif mode == "not-full-scale":
        not_full_scale(open(sys.argv[2], "rb").read())
    elif mode == "whole-song":
        whole_song(open(sys.argv[2], "rb").read(), wav_data(sys.argv[3]))
    elif mode == "amplification":
        amplification(wav_data(sys.argv[2]), wav_data(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(f"unknown check {mode}")


main()
