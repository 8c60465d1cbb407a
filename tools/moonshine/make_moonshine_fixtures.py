#!/usr/bin/env python3
"""Writes the Moonshine test models and their reference outputs into one folder.

    make_moonshine_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/moonshine/goldens.json --out <build folder>/moonshine_fixtures --check

For each model file and input: the reference's encoder output, the first decode step's raw logits
and the greedy tokens with their text. The committed goldens.json holds small digests and the
token lists; --check compares against it, --update rewrites it. A stamp with a digest of the tools
and inputs skips the work when nothing changed.
"""

import argparse
import hashlib
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import moonshine_ref as R  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
import reference_checks as RC  # noqa: E402
from reference_checks import compare, read_wav  # noqa: E402
import make_moonshine_model as M  # noqa: E402

SEED = 3
# The step at which the "stops" model's end token first comes out of the greedy decode.
STOP_STEP = 12
N_SAMPLE = 48


def digest(a):
    return RC.digest(a, N_SAMPLE)


def outputs(out, stem, ref, audio, eos, max_pos, vocab_tokens):
    enc = ref.encode(audio)
    tokens, first, ended, gap = R.greedy(ref, enc, eos, max_pos)
    R.to_numpy_f32(enc).tofile(os.path.join(out, stem + ".enc.f32"))
    R.to_numpy_f32(first).tofile(os.path.join(out, stem + ".logits.f32"))
    text = R.detokenize(vocab_tokens, tokens)
    rec = dict(tokens=tokens, ended=ended, t_enc=int(enc.shape[0]), raw_text=text,
               text=text[1:] if text.startswith(" ") else text, min_gap=gap)
    with open(os.path.join(out, stem + ".json"), "w") as f:
        json.dump(rec, f)
    rec = dict(rec)
    rec["enc"] = digest(enc.numpy())
    rec["logits"] = digest(first.numpy())
    return rec


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wav", required=True)
    ap.add_argument("--goldens", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--no-tiny", action="store_true", help="leave out the real-geometry model")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    h = hashlib.sha256()
    for p in sorted(os.listdir(HERE)):
        if p.endswith(".py"):
            with open(os.path.join(HERE, p), "rb") as f:
                h.update(f.read())
    for p in (a.wav, a.goldens):
        if os.path.exists(p):
            with open(p, "rb") as f:
                h.update(f.read())
    h.update(b"no-tiny" if a.no_tiny else b"tiny")
    stamp_text = h.hexdigest() + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("moonshine fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = read_wav(a.wav)
    inputs = {"speech": speech, "one_s": speech[24000:40000].copy()}
    for name, audio in inputs.items():
        audio.astype("<f4").tofile(os.path.join(a.out, "%s.f32" % name))

    g = R.GEOMETRIES["micro"]
    vocab_tokens, _ = R.vocabulary(g["vocab"])
    weights = R.make_weights("micro", SEED)
    goldens = {}

    M.write_gguf(os.path.join(a.out, "micro-f32.gguf"), weights, "micro", "f32")
    M.write_gguf(os.path.join(a.out, "micro-f16.gguf"), weights, "micro", "f16")
    ref32 = R.Reference(R.storage_roundtrip(weights, "f32"), "micro")
    ref16 = R.Reference(R.storage_roundtrip(weights, "f16"), "micro")
    for inp, audio in inputs.items():
        goldens["micro-f32-" + inp] = outputs(a.out, "micro-f32-" + inp, ref32, audio, R.EOS_DEFAULT,
                                              g["max_pos"], vocab_tokens)
    goldens["micro-f16-speech"] = outputs(a.out, "micro-f16-speech", ref16, speech, R.EOS_DEFAULT,
                                          g["max_pos"], vocab_tokens)

    # End tokens picked from the free decode: one that first appears at STOP_STEP, and the very
    # first token, so that decodes end there.
    free = goldens["micro-f32-speech"]["tokens"]
    stop = next(t for i, t in enumerate(free) if i >= STOP_STEP and t not in free[:i])
    for name, eos in (("stops", stop), ("first", free[0])):
        M.write_gguf(os.path.join(a.out, "micro-%s.gguf" % name), weights, "micro", "f32", eos=eos)
        for inp, audio in inputs.items():
            goldens["micro-%s-%s" % (name, inp)] = outputs(a.out, "micro-%s-%s" % (name, inp), ref32, audio,
                                                           eos, g["max_pos"], vocab_tokens)
        goldens["micro-%s-%s" % (name, "speech")]["eos"] = eos

    if not a.no_tiny:
        tw = R.make_weights("tiny", SEED)
        M.write_gguf(os.path.join(a.out, "tiny-f16.gguf"), tw, "tiny", "f16")
        reft = R.Reference(R.storage_roundtrip(tw, "f16"), "tiny")
        tv, _ = R.vocabulary(R.GEOMETRIES["tiny"]["vocab"])
        goldens["tiny-f16-speech"] = outputs(a.out, "tiny-f16-speech", reft, speech, R.EOS_DEFAULT,
                                             R.GEOMETRIES["tiny"]["max_pos"], tv)

    for m in M.MUTATIONS:
        M.write_gguf(os.path.join(a.out, "micro-%s.gguf" % m), weights, "micro", "f32", mutate=m)

    for k, rec in goldens.items():
        print("%s: %d tokens, ended=%s, T_enc=%d, min gap %.4f" %
              (k, len(rec["tokens"]), rec["ended"], rec["t_enc"], rec["min_gap"]))
    if a.update:
        os.makedirs(os.path.dirname(os.path.abspath(a.goldens)), exist_ok=True)
        with open(a.goldens, "w") as f:
            json.dump(goldens, f, indent=1)
    if a.check:
        with open(a.goldens) as f:
            want = json.load(f)
        if a.no_tiny:
            want = {k: v for k, v in want.items() if not k.startswith("tiny")}
        diffs = list(compare(goldens, want))
        for d in diffs[:20]:
            print("drift:", d, file=sys.stderr)
        if diffs:
            sys.exit(1)
    with open(stamp, "w") as f:
        f.write(stamp_text)


if __name__ == "__main__":
    main()
