"""Where a clip played into the microphone lies in a recording's sound, and how whole it is there.

Usage: sound_offset.py TRACK.wav CLIP.wav EXPECTED_SECONDS
Both files 16 kHz mono 16-bit. Prints one line of figures and exits non-zero when the track does
not hold the whole clip: the clip is found by cross-correlation (first on 10 ms energy envelopes,
then sample by sample around that), and at that lag the whole clip and its first half second of
sound must both match the track closely, with no run of exact zeros where the sound starts."""
import array
import math
import sys
import wave

RATE = 16000


def samples(path):
    with wave.open(path) as w:
        if w.getframerate() != RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            sys.exit("%s is not 16 kHz mono 16-bit" % path)
        a = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        a.byteswap()
    return [v / 32768.0 for v in a]


def envelope(x, step=160):
    return [math.sqrt(sum(v * v for v in x[i:i + step]) / step) for i in range(0, len(x) - step + 1, step)]


def correlation(track, clip, lag, start=0, end=None):
    end = len(clip) if end is None else min(end, len(clip))
    end = min(end, len(track) - lag)
    dot = a2 = b2 = 0.0
    for i in range(start, end):
        a, b = track[lag + i], clip[i]
        dot += a * b
        a2 += a * a
        b2 += b * b
    return dot / math.sqrt(a2 * b2) if a2 > 0 and b2 > 0 else 0.0


def main():
    track, clip = samples(sys.argv[1]), samples(sys.argv[2])
    expected = float(sys.argv[3])
    et, ec = envelope(track), envelope(clip)
    # The coarse lag: the envelope of the clip slid along the track's.
    best, coarse = -1.0, 0
    for lag in range(0, len(et) - len(ec) + 1):
        s = sum(et[lag + i] * ec[i] for i in range(len(ec)))
        if s > best:
            best, coarse = s, lag
    # The fine lag, sample by sample within two envelope steps, on the loudest second of the clip.
    onset = next((i for i, v in enumerate(clip) if abs(v) > 0.01), 0)
    probe_end = min(len(clip), onset + RATE)
    best, lag = -2.0, coarse * 160
    for candidate in range(max(0, coarse * 160 - 320), min(len(track) - len(clip), coarse * 160 + 320) + 1):
        c = correlation(track, clip, candidate, onset, probe_end)
        if c > best:
            best, lag = c, candidate
    whole = correlation(track, clip, lag)
    head = correlation(track, clip, lag, onset, onset + RATE // 2)
    zeros = 0
    while lag + onset + zeros < len(track) and track[lag + onset + zeros] == 0.0:
        zeros += 1
    at = lag / RATE
    print("clip at %.3f s (expected %.3f s, offset %+.3f s), correlation %.3f, first half second of its "
          "sound %.3f, exact zeros at its start %.3f s" % (at, expected, at - expected, whole, head, zeros / RATE))
    ok = whole >= 0.9 and head >= 0.9 and zeros < RATE // 100
    sys.exit(0 if ok else 1)


main()
