#!/usr/bin/env python3
"""Writes the canary_qwen test models and their reference outputs into one folder.

    make_canary_qwen_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/canary_qwen/goldens.json --out <build folder>/canary_qwen_fixtures --check

For each model file and input: the reference's log-mel features, projected audio and first-step
logits (full arrays in the folder, digests in the committed goldens.json), the prompt and the greedy
tokens with their text. The models differ only in their end token (one never produced, so the
decode runs to the budget; one first produced after a few steps; the very first token) and in the
storage of their weights (F32, F16, BF16). --check compares against goldens.json, --update rewrites
it; --seed-model writes only the smallest model (the model-file fuzzer's seed). A stamp with a
digest of the tools and inputs skips the work when nothing changed.
"""

import argparse
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import canary_qwen_ref as R  # noqa: E402
import reference_checks as RC  # noqa: E402

SEED = 3
STOP_STEP = 6
N_SAMPLE = 48

# name: whether the loader accepts the file
MUTATIONS = {
    "no_output_dim": True,
    "locator_int32": True,
    "default_variant": True,
    "max_pos_288": True,
    "subsampling_4": False,
    "mels_80": False,
    "output_dim_other": False,
    "locator_negative": False,
    "locator_string": False,
    "locator_range": False,
    "dec_layers_0": False,
    "dec_layers_huge": False,
    "kv_heads_3": False,
    "kv_heads_0": False,
    "missing_head_dim": False,
    "head_dim_wide": False,
    "vocab_plus_one": False,
    "n_fft_0": False,
    "no_im_end": False,
    "no_assistant": False,
    "not_gpt2": False,
    "no_merges": False,
    "no_eos": False,
    "no_tensors": False,
    "missing_tensor": False,
    "bad_shape": False,
    "norm_f16": False,
}


def digest(a):
    return RC.digest(a, N_SAMPLE)


def outputs(out, stem, model, audio, eos):
    mel = R.log_mel(audio)
    with torch.no_grad():
        enc = model.encode(mel)
        toks, first, ended, gap = model.greedy(enc, eos)
    mel.astype("<f4").tofile(os.path.join(out, stem + ".mel.f32"))
    enc.numpy().astype("<f4").tofile(os.path.join(out, stem + ".enc.f32"))
    first.numpy().astype("<f4").tofile(os.path.join(out, stem + ".logits.f32"))
    gen = toks[:-1] if ended else toks
    text = R.detokenize(model.tokens, gen)
    rec = dict(tokens=toks, ended=ended, n_audio=int(enc.shape[0]), n_frames=int(mel.shape[1]),
               prompt=model.prompt(int(enc.shape[0])), text=text, min_gap=gap)
    with open(os.path.join(out, stem + ".json"), "w") as f:
        json.dump(rec, f)
    with open(os.path.join(out, stem + ".text"), "w", encoding="utf-8") as f:
        f.write(text)
    rec = dict(rec)
    rec["mel"] = digest(mel)
    rec["enc"] = digest(enc.numpy())
    rec["logits"] = digest(first.numpy())
    return rec


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wav", required=True)
    ap.add_argument("--goldens")
    ap.add_argument("--out", required=True)
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--seed-model", help="write only the smallest model (a fuzzing seed) to this path")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    torch.set_num_threads(2)
    if a.seed_model:
        m = R.Model("nano", SEED)
        m.writer(m.ids("<|im_end|>")).write(a.seed_model)
        return
    stamp_text = RC.tool_digest(HERE, [a.wav, a.goldens]) + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("canary_qwen fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = RC.read_wav(a.wav)
    inputs = {"speech": speech, "short": speech[8000:24000].copy()}
    for name, audio in inputs.items():
        audio.astype("<f4").tofile(os.path.join(a.out, "%s.f32" % name))

    m32 = R.Model("small", SEED)
    goldens = {}
    # The budget model's end token is a control token the decode never produces.
    never = m32.ids("<|endoftext|>")
    m32.writer(never).write(os.path.join(a.out, "small-f32.gguf"))
    for inp, audio in inputs.items():
        goldens["small-f32-" + inp] = outputs(a.out, "small-f32-" + inp, m32, audio, never)
    free = goldens["small-f32-speech"]["tokens"]
    assert never not in free and len(free) == R.MAX_NEW, "the budget model's end token came out"
    # An end token first produced at STOP_STEP, and the very first token.
    stop = next(t for i, t in enumerate(free) if i >= STOP_STEP and t not in free[:i])
    for name, eos in (("stops", stop), ("first", free[0])):
        m32.writer(eos).write(os.path.join(a.out, "small-%s.gguf" % name))
        for inp, audio in inputs.items():
            goldens["small-%s-%s" % (name, inp)] = outputs(a.out, "small-%s-%s" % (name, inp), m32, audio, eos)
        goldens["small-%s-speech" % name]["eos"] = eos
    for wtype, conv in (("f16", "f16"), ("bf16", "f32")):
        mq = R.Model("small", SEED, wtype=wtype, conv=conv)
        mq.writer(stop).write(os.path.join(a.out, "small-%s.gguf" % wtype))
        goldens["small-%s-speech" % wtype] = outputs(a.out, "small-%s-speech" % wtype, mq, speech, stop)

    for mut in MUTATIONS:
        variant = None if mut == "default_variant" else "canary-qwen-test"
        m32.writer(stop, variant=variant, mutate=mut).write(os.path.join(a.out, "small-%s.gguf" % mut))

    for k, rec in goldens.items():
        print("%s: %d tokens, ended=%s, audio=%d, min gap %.4f" %
              (k, len(rec["tokens"]), rec["ended"], rec["n_audio"], rec["min_gap"]))
    if a.update:
        os.makedirs(os.path.dirname(os.path.abspath(a.goldens)), exist_ok=True)
        with open(a.goldens, "w") as f:
            json.dump(goldens, f, indent=1)
    if a.check:
        with open(a.goldens) as f:
            want = json.load(f)
        diffs = list(RC.compare(goldens, want))
        for d in diffs[:20]:
            print("drift:", d, file=sys.stderr)
        if diffs:
            sys.exit(1)
    with open(stamp, "w") as f:
        f.write(stamp_text)


if __name__ == "__main__":
    main()
