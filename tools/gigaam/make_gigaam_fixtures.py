#!/usr/bin/env python3
"""Writes the GigaAM test models and their reference outputs into one folder.

    make_gigaam_fixtures.py --fixtures tests/fixtures/gigaam --speech speech_en.wav --out <build>/gigaam_fixtures

For each model case (micro RNN-T in F32 and F16, micro CTC, a one-layer narrow CTC with other
front-end sizes) and input (an espeak-ng sentence, its first half, one second of silence): the
reference's log-mel features (mels x frames), encoder output (frames x d_model), the first joint
logits (RNN-T) or the CTC log-probabilities, and the greedy tokens with their encoder frames.
Also small files the loader must refuse. The committed goldens.json holds digests of the same
outputs; --check fails on drift, --update rewrites it. A stamp of the tool and its inputs skips
the work when nothing changed.

    make_gigaam_fixtures.py --seed OUT.gguf   writes the loader fuzzer's small seed file.

    make_gigaam_fixtures.py --real-model OUT.gguf [--speech WAV --out DIR]   writes a model at the
    released v3 geometry (F16 matrices, random weights, RNN-T) for the benchmark, and with --out the
    reference's outputs for the first half of the sentence ("real-f16-half.*").
"""

import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gigaam_ref as R  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
import reference_checks as RC  # noqa: E402
from reference_checks import compare, read_wav  # noqa: E402

# One thread: the machine is shared with the test suites, and these shapes are small.
torch.set_num_threads(1)

CASES = {
    "micro-rnnt-f32": dict(geometry="micro", head="rnnt", seed=3, wtype="f32"),
    "micro-rnnt-f16": dict(geometry="micro", head="rnnt", seed=3, wtype="f16"),
    "micro-ctc-f32": dict(geometry="micro", head="ctc", seed=5, wtype="f32"),
    "narrow-ctc-f32": dict(geometry="narrow", head="ctc", seed=8, wtype="f32"),
}
N_SAMPLE = 48

L0 = "enc.blocks.0."
# name: (base case, mutation) of a file the loader must refuse, or (the variants) accept
MUTATIONS = {
    "head-caps": ("micro-rnnt-f32", {"stt.gigaam.head_kind": "RNNT"}),
    "heads-zero": ("micro-rnnt-f32", {"stt.gigaam.encoder.n_heads": 0}),
    "heads-uneven": ("micro-rnnt-f32", {"stt.gigaam.encoder.n_heads": 5}),
    "attention": ("micro-rnnt-f32", {"stt.gigaam.encoder.self_attention_model": "rel_pos"}),
    "conv-norm": ("micro-rnnt-f32", {"stt.gigaam.encoder.conv_norm_type": "batch_norm"}),
    "ctc-feat-in": ("micro-ctc-f32", {"stt.gigaam.head.feat_in": 65}),
    "pred-vocab": ("micro-rnnt-f32", {"stt.gigaam.predictor.vocab": 41}),
    "pred-layers-zero": ("micro-rnnt-f32", {"stt.gigaam.predictor.n_layers": 0}),
    "joint-activation": ("micro-rnnt-f32", {"stt.gigaam.joint.activation": "tanh"}),
    "feat-in": ("micro-rnnt-f32", {"stt.gigaam.encoder.feat_in": 80}),
    "subs-kernel-even": ("micro-rnnt-f32", {"stt.gigaam.encoder.subs_kernel_size": 4}),
    "win-over-fft": ("micro-rnnt-f32", {"stt.frontend.win_length": 512}),
    "no-pre-emphasis": ("micro-rnnt-f32", {"remove": ["stt.frontend.pre_emphasis"]}),
    "missing-key": ("micro-rnnt-f32", {"remove": ["stt.gigaam.encoder.d_ff"]}),
    "missing-tensor": ("micro-rnnt-f32", {"drop": [L0 + "conv.ln.bias"]}),
    "dw-shape": ("micro-rnnt-f32", {"reshape": {L0 + "conv.depthwise.weight": lambda a: (a[:, :, :4], [4, 1, 64])}}),
    "norm-q8": ("micro-rnnt-f32", {"q8": [L0 + "norm_ff1.weight"]}),
    "lstm-rank": ("micro-rnnt-f32", {"reshape": {"pred.lstm.0.bias": lambda a: (a, [64, 2])}}),
    # accepted
    "q8-query": ("micro-rnnt-f32", {"q8": [L0 + "attn.linear_q.weight"]}),
    "no-center": ("micro-rnnt-f32", {"remove": ["stt.frontend.center"]}),
    "ctc-no-rnnt-keys": ("micro-ctc-f32", {}),
    "variant-named": ("micro-rnnt-f32", {"variant": "gigaam-test"}),
}


def digest(a):
    return RC.digest(a, N_SAMPLE)


def reference_outputs(w, wtype, x, stem, dtype=torch.float64):
    g = R.GEOMETRIES[w["geometry"]]
    ref = R.Reference(R.storage_roundtrip(w, wtype), dtype)
    mel = R.log_mel(x, w["window"], w["fb"], g["n_fft"], g["hop"])
    with torch.no_grad():
        enc = ref.encode(mel.astype(np.float32))
        toks, frames, gap, lp = ref.decode(enc)
    mel.astype("<f4").tofile(stem + ".mel.f32")
    enc.numpy().astype("<f4").tofile(stem + ".enc.f32")
    rec = dict(mel_frames=int(mel.shape[1]), enc_frames=int(enc.shape[0]), ids=toks, frames=frames, min_gap=gap)
    extra = lp if lp is not None else ref.first_logits
    if extra is not None:
        extra.numpy().astype("<f4").tofile(stem + (".logprobs.f32" if lp is not None else ".logits.f32"))
    with open(stem + ".json", "w") as f:
        json.dump(rec, f)
    return dict(rec, mel=digest(mel), enc=digest(enc.numpy()),
                head=digest(extra.numpy()) if extra is not None else dict(n=0))


def tool_digest(inputs):
    return RC.tool_digest(os.path.dirname(os.path.abspath(__file__)), inputs)


def real_model(a):
    stamp = a.real_model + ".stamp"
    stamp_text = tool_digest([a.speech]) + "\n"
    if os.path.exists(stamp) and open(stamp).read() == stamp_text and os.path.exists(a.real_model):
        print("gigaam released-geometry fixtures are up to date")
        return
    os.makedirs(os.path.dirname(os.path.abspath(a.real_model)), exist_ok=True)
    w = R.make_weights("v3", 1, "rnnt")
    R.write_gguf(a.real_model, w, "f16")
    if a.out and a.speech:
        os.makedirs(a.out, exist_ok=True)
        speech = read_wav(a.speech)
        half = speech[:len(speech) // 2].copy()
        half.astype("<f4").tofile(os.path.join(a.out, "half.f32"))
        rec = reference_outputs(w, "f16", half, os.path.join(a.out, "real-f16-half"), torch.float32)
        print("v3 f16 half: %d encoder frames, %d tokens, min gap %.4f" % (rec["enc_frames"], len(rec["ids"]),
                                                                           rec["min_gap"]))
    with open(stamp, "w") as f:
        f.write(stamp_text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fixtures", help="folder with goldens.json")
    ap.add_argument("--speech", help="16 kHz mono WAV of the test sentence")
    ap.add_argument("--out")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--real-model", help="write a model at the released geometry to this path and stop")
    ap.add_argument("--seed", help="write the fuzzer's seed model to this path and stop")
    a = ap.parse_args()
    if a.seed:
        R.write_gguf(a.seed, R.make_weights("seed", 2, "rnnt"), "f32")
        return
    if a.real_model:
        real_model(a)
        return
    os.makedirs(a.out, exist_ok=True)
    stamp_text = tool_digest([a.speech, os.path.join(a.fixtures, "goldens.json")]) + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("gigaam fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = read_wav(a.speech)
    inputs = {"speech": speech, "half": speech[:len(speech) // 2].copy(), "silence": np.zeros(16000, np.float32)}
    for name, x in inputs.items():
        x.astype("<f4").tofile(os.path.join(a.out, "%s.f32" % name))

    goldens, weights = {}, {}
    for case, cfg in CASES.items():
        w = R.make_weights(cfg["geometry"], cfg["seed"], cfg["head"])
        weights[case] = w
        R.write_gguf(os.path.join(a.out, case + ".gguf"), w, cfg["wtype"])
        goldens[case] = {}
        for name, x in inputs.items():
            rec = reference_outputs(w, cfg["wtype"], x, os.path.join(a.out, "%s-%s" % (case, name)))
            goldens[case][name] = rec
            print("%s %s: %d mel frames, %d encoder frames, %d tokens, min gap %.4f" % (
                case, name, rec["mel_frames"], rec["enc_frames"], len(rec["ids"]), rec["min_gap"]))
    for name, (base, m) in MUTATIONS.items():
        R.write_gguf(os.path.join(a.out, "mut-%s.gguf" % name), weights[base], "f32", m)

    gpath = os.path.join(a.fixtures, "goldens.json")
    if a.update:
        os.makedirs(a.fixtures, exist_ok=True)
        with open(gpath, "w") as f:
            json.dump(goldens, f, indent=1)
    if a.check:
        with open(gpath) as f:
            want = json.load(f)
        diffs = list(compare(goldens, want))
        for d in diffs[:20]:
            print("drift:", d, file=sys.stderr)
        if diffs:
            sys.exit(1)
    with open(stamp, "w") as f:
        f.write(stamp_text)


if __name__ == "__main__":
    main()
