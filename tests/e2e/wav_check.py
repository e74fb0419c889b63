#!/usr/bin/env python3
"""Judges the WAV dumps of the audio test titles (standard library only).

  wav_check.py tone WAV         the scenes of tests/titles/apu_tone.c
  wav_check.py steady WAV LOG   a long steady tone: the dump's growth and gaps

Frequencies come from a Goertzel scan (coarse, then fine around the peak),
levels from the RMS in dB of full scale. Prints one line per finding and exits
non-zero when a check fails.
"""
import math
import re
import struct
import sys
import wave

RATE = 48000
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def read_left(path):
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 2 and w.getsampwidth() == 2 and w.getframerate() == RATE, "format"
        frames = w.readframes(w.getnframes())
    n = len(frames) // 4
    both = struct.unpack("<%dh" % (2 * n), frames[: 4 * n])
    return list(both[0::2]), list(both[1::2])


def goertzel_power(x, f):
    w = 2 * math.pi * f / RATE
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for v in x:
        s1, s2 = v + c * s1 - s2, s1
    return s1 * s1 + s2 * s2 - c * s1 * s2


def frequency(x):
    win = x[: min(len(x), 9600)]
    hann = [0.5 - 0.5 * math.cos(2 * math.pi * i / (len(win) - 1)) for i in range(len(win))]
    win = [a * b for a, b in zip(win, hann)]
    best = max(range(200, 3000, 10), key=lambda f: goertzel_power(win, f))
    fine = [best - 10 + 0.25 * i for i in range(81)]
    p = [goertzel_power(win, f) for f in fine]
    i = max(range(len(p)), key=lambda k: p[k])
    if 0 < i < len(p) - 1:  # parabolic peak on the log powers
        a, b, c = (math.log(max(p[i + d], 1e-30)) for d in (-1, 0, 1))
        den = a - 2 * b + c
        return fine[i] + (0.5 * (a - c) / den * 0.25 if den else 0.0)
    return fine[i]


def rms_db(x):
    return 10 * math.log10(sum(v * v for v in x) / len(x) / (32768.0 * 32768.0) + 1e-30)


def segments(x, quiet=8, gap=2400):
    """Runs of sound separated by at least `gap` samples under `quiet`."""
    out, start, last_loud = [], None, None
    for i, v in enumerate(x):
        if abs(v) > quiet:
            if start is None:
                start = i
            elif i - last_loud > gap:
                out.append((start, last_loud + 1))
                start = i
            last_loud = i
    if start is not None:
        out.append((start, last_loud + 1))
    return out


def inner(x, a, b, edge=1200):
    return x[a + edge: b - edge]


# The envelope of apu_tone.c, per 32-sample frame, in the voice processor's steps.
def envelope_model(frames_before_release, attack=16, hold=8, decay=64, sustain=0x80, release=16):
    vals, level = [], 0
    a = attack * 16
    for n in range(a + 1):  # attack
        level = 255 if a == 0 else n * 255 // a
        vals.append(level / 255.0)
    vals += [1.0] * (hold * 16 + 1)  # hold
    n = decay * 16
    while True:  # decay
        e = (decay * 65536 - n * 4096) // decay
        m = 255.0 * 0.999888 ** e
        vals.append(m / 255.0)
        if sustain + 0.2 >= m or m > 255:
            break
        n -= 1
        level = int(m)
    level = sustain
    while len(vals) < frames_before_release:
        vals.append(sustain / 255.0)
    n = release * 16
    while n > 0:  # release
        x = 1.0 - n / (release * 16.0)
        vals.append(level * math.exp(min(max(x, 0), 1) * -6.91) / 255.0)
        n -= 1
    vals.append(0.0)
    return vals


def check_envelope(x, start):
    # Frames are 32-sample blocks from the start of the file.
    first = start // 32
    blocks = [sum(x[32 * b: 32 * b + 32]) / 32.0 for b in range(first - 2, min(first + 2000, len(x) // 32))]
    full = max(blocks)
    got = [v / full for v in blocks]
    plateau = envelope_model(0)[:-257]  # attack, hold and decay down to the sustain level
    sustain = 0x80 / 255.0

    def err(model, shift):
        # The first frames after voice on also carry the resampler's start.
        pairs = [(got[shift + i], model[i]) for i in range(4, len(model)) if shift + i < len(got)]
        return max(abs(a - b) for a, b in pairs) if pairs else 1.0

    shift = min(range(6), key=lambda sh: err(plateau, sh))
    fall = next((i for i in range(len(plateau), len(got) - shift) if got[shift + i] < sustain - 0.01), None)
    if fall is None:
        check(False, "envelope: no release found")
        return
    rel = min(range(fall - 4, fall + 2), key=lambda r: err(envelope_model(r), shift))
    e = err(envelope_model(rel), shift)
    check(e < 0.004, "envelope per 32-sample frame: max error %.4f of full level (release after %d frames)"
          % (e, rel))


def tone(path):
    left, right = read_left(path)
    check(left == right, "mono voices reach both channels alike")
    segs = segments(left)
    print("segments:", [(a, b - a) for a, b in segs])
    check(len(segs) == 11, "11 scenes (got %d)" % len(segs))
    if len(segs) != 11:
        return
    names = ["u8", "s16", "s24", "s32", "adpcm"]
    ref = rms_db(inner(left, *segs[1]))
    for i, name in enumerate(names):
        x = inner(left, *segs[i])
        f, db = frequency(x), rms_db(x)
        check(abs(f - 1000) <= 5, "%s: %.2f Hz" % (name, f))
        check(abs(db - ref) <= 0.2, "%s: level %.2f dBFS (s16 %.2f)" % (name, db, ref))
    f = frequency(inner(left, *segs[5]))
    check(abs(f - 500) <= 2.5, "an octave down: %.2f Hz" % f)
    levels = [rms_db(inner(left, *segs[6 + k])) for k in range(3)]
    for k, vol in ((1, 320), (2, 1280)):
        want = -vol / 64.0
        got = levels[k] - levels[0]
        check(abs(got - want) <= 0.1, "volume %d: %.3f dB (want %.3f)" % (vol, got, want))
    check_envelope(left, segs[9][0])
    a, b = segs[10]
    for k, want in enumerate((600, 800, 1200)):
        part = left[a + 12000 * k + 1500: a + 12000 * (k + 1) - 1500]
        f = frequency(part)
        check(abs(f - want) <= want * 0.005, "stream segment %d: %.2f Hz (want %d)" % (k, f, want))
    check(abs((b - a) - 36000) < 400, "the stream plays its three segments once (%d samples)" % (b - a))


def steady(path, log):
    left, right = read_left(path)
    size = len(left) * 4
    ticks = []
    rates = []
    playing = False
    for line in open(log, encoding="utf-8", errors="replace"):
        m = re.match(r"\[\s*\d+\s+(\d+)\] (.*)", line)
        if not m:
            continue
        t, msg = int(m.group(1)), m.group(2)
        if msg.startswith("DbgPrint: steady: tone on"):
            ticks.append(("on", t))
            playing = True
        elif msg.startswith("DbgPrint: steady: tone off"):
            ticks.append(("off", t))
            playing = False
        r = re.search(r"\), (\d+) frames/s", msg)
        if r and playing:
            rates.append(int(r.group(1)))
    check(len(rates) >= 10, "utilisation lines: %d" % len(rates))
    # A loaded host may make one second short and the next long; the minute keeps time.
    mean = sum(rates) / max(len(rates), 1)
    check(abs(mean - 1500) <= 7.5, "frames per second %.1f on average (%s)" % (mean, rates))
    segs = segments(left, quiet=0, gap=256)
    loud = [s for s in segs if s[1] - s[0] > RATE]
    check(len(loud) == 1, "one steady tone without an all-zero period inside (%d runs of sound)" % len(loud))
    on = dict(ticks)
    if "on" in on and "off" in on and loud:
        secs = (on["off"] - on["on"]) / 1000.0
        a, b = loud[0]
        growth = (b - a) * 4 / secs
        check(abs(growth - 192000) <= 960, "the dump grew %.0f bytes per second of title time" % growth)
    check(size > 192000 * 55, "dump of %d bytes" % size)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "tone":
        tone(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "steady":
        steady(sys.argv[2], sys.argv[3])
    else:
        print(__doc__)
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
