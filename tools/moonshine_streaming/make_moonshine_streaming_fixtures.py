#!/usr/bin/env python3
"""Writes the streaming Moonshine test models and their reference outputs into one folder.

    make_moonshine_streaming_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/moonshine_streaming/goldens.json --out <build folder>/... --check

For each model file and input: the reference's encoder output, adapted frames and first-step raw
logits of a one-shot run, its greedy tokens, and the stream fed in chunks of CHUNK samples: after
every feed the committed frames and, when that feed decoded again, the tokens; the final tokens
and the first decoder layer's cross keys of every committed frame. The committed goldens.json
holds small digests and the token lists; --check compares against it, --update rewrites it. A
stamp with a digest of the tools and inputs skips the work when nothing changed.
"""

import argparse
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import moonshine_streaming_ref as R  # noqa: E402
import reference_checks as RC  # noqa: E402
from reference_checks import compare, read_wav  # noqa: E402
import make_moonshine_streaming_model as M  # noqa: E402

SEED = 10
STOP_STEP = 10
N_SAMPLE = 32
CHUNK = 1600  # 100 ms, the size of the recorder's chunks


def digest(a):
    return RC.digest(a, N_SAMPLE)


def padded(audio, L):
    pad = (-len(audio)) % L
    return np.concatenate([audio, np.zeros(pad, dtype=np.float32)])


def outputs(out, stem, ref, audio, eos, vocab_tokens, with_stream=True):
    g = ref.g
    enc = ref.encode(padded(audio, g["frame_len"]))
    adapted = ref.adapt(enc, 0)
    tokens, first, ended, gap = ref.greedy(ref.cross_kv(adapted), enc.shape[0], eos)
    R.to_numpy_f32(enc).tofile(os.path.join(out, stem + ".enc.f32"))
    R.to_numpy_f32(adapted).tofile(os.path.join(out, stem + ".adapted.f32"))
    R.to_numpy_f32(first).tofile(os.path.join(out, stem + ".logits.f32"))
    text = R.detokenize(vocab_tokens, tokens)
    rec = dict(tokens=tokens, ended=ended, t_enc=int(enc.shape[0]), raw_text=text,
               text=text[1:] if text.startswith(" ") else text, min_gap=gap)
    if with_stream:
        records, final, st_adapted, sgap, geo = R.stream(ref, audio, CHUNK, eos)
        k0 = ref.cross_kv(st_adapted)[0][0].reshape(st_adapted.shape[0], -1)
        R.to_numpy_f32(k0).tofile(os.path.join(out, stem + ".stream_k0.f32"))
        final_text = R.detokenize(vocab_tokens, final)
        rec["stream"] = dict(chunk=CHUNK, feeds=records, final=final, frames=int(st_adapted.shape[0]),
                             final_text=final_text[1:] if final_text.startswith(" ") else final_text,
                             min_gap=sgap, **geo)
        rec["min_gap"] = min(gap, sgap)
    with open(os.path.join(out, stem + ".json"), "w") as f:
        json.dump(rec, f)
    rec = dict(rec)
    rec["enc"] = digest(enc.numpy())
    rec["adapted"] = digest(adapted.numpy())
    rec["logits"] = digest(first.numpy())
    if with_stream:
        rec["stream_k0"] = digest(k0.numpy())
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
    stamp_text = RC.tool_digest(HERE, [a.wav, a.goldens]) + ("no-tiny" if a.no_tiny else "tiny") + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("moonshine_streaming fixtures are up to date")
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
                                              vocab_tokens)
    goldens["micro-f16-speech"] = outputs(a.out, "micro-f16-speech", ref16, speech, R.EOS_DEFAULT,
                                          vocab_tokens, with_stream=False)

    # An end token picked from the free decode, first appearing at STOP_STEP, so decodes end there.
    free = goldens["micro-f32-speech"]["tokens"]
    stop = next(t for i, t in enumerate(free) if i >= STOP_STEP and t not in free[:i])
    M.write_gguf(os.path.join(a.out, "micro-stops.gguf"), weights, "micro", "f32", eos=stop)
    for inp, audio in inputs.items():
        goldens["micro-stops-" + inp] = outputs(a.out, "micro-stops-" + inp, ref32, audio, stop, vocab_tokens)
    goldens["micro-stops-speech"]["eos"] = stop
    # The first token as the end token: every decode ends at once.
    M.write_gguf(os.path.join(a.out, "micro-first.gguf"), weights, "micro", "f32", eos=free[0])
    goldens["micro-first-speech"] = outputs(a.out, "micro-first-speech", ref32, speech, free[0], vocab_tokens,
                                            with_stream=False)

    if not a.no_tiny:
        tw = R.make_weights("tiny", SEED)
        M.write_gguf(os.path.join(a.out, "tiny-f16.gguf"), tw, "tiny", "f16")
        reft = R.Reference(R.storage_roundtrip(tw, "f16"), "tiny")
        tv, _ = R.vocabulary(R.GEOMETRIES["tiny"]["vocab"])
        goldens["tiny-f16-speech"] = outputs(a.out, "tiny-f16-speech", reft, speech, R.EOS_DEFAULT, tv,
                                             with_stream=False)

    for m in M.MUTATIONS:
        M.write_gguf(os.path.join(a.out, "micro-%s.gguf" % m), weights, "micro", "f32", mutate=m)
    with open(os.path.join(a.out, "micro-stops-speech.text"), "w") as f:
        f.write(goldens["micro-stops-speech"]["text"])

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
