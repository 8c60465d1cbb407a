#!/usr/bin/env python3
"""Writes the shipped spoken sample: clip N of the held-out "sample" stream of make_data.py (a
sentence of the word list that no training clip speaks), as 16 kHz mono 16-bit WAV.

    make_sample.py --ckpt build-demo/ckpt/best.pt --out resources/samples/sample-en.wav [--first 0]

Starting at --first, takes the first clip of at least four words that the model transcribes
exactly (the reference decoder of wer.py on the stored weights), writes it and prints its index
and text. --unchecked takes the first clip of at least four words without asking the model.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_common as C  # noqa: E402
import make_data  # noqa: E402
import wer  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ckpt")
    ap.add_argument("--out", required=True)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--tries", type=int, default=50)
    ap.add_argument("--unchecked", action="store_true")
    a = ap.parse_args()
    if not a.unchecked:
        wer._init(a.ckpt)
    words = C.read_words()
    for i in range(a.first, a.first + a.tries):
        clip = make_data.make_clip("sample", i, words)
        pcm = clip["pcm"][: C.N_SAMPLES]
        hyp = clip["text"] if a.unchecked else wer.transcribe(pcm)
        print("%d: %s -> %s" % (i, clip["text"], hyp), flush=True)
        if hyp == clip["text"] and len(clip["text"].split()) >= 4:
            wer.write_wav(a.out, pcm)
            print("wrote %s: clip %d, %r (%s, speed %d, pitch %d)" % (a.out, i, clip["text"], clip["voice"],
                                                                     clip["speed"], clip["pitch"]))
            return
    sys.exit("no clip transcribed exactly")


if __name__ == "__main__":
    main()
