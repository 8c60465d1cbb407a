#!/usr/bin/env python3
"""Writes the MedASR test models and their reference outputs into one folder.

    make_medasr_fixtures.py --fixtures tests/fixtures/medasr --speech speech_en.wav --out <build>/medasr_fixtures

For each model case (micro in F32 and F16 with an even convolution kernel, a one-layer narrow model
with other residual weights and front-end sizes) and input (an espeak-ng sentence, its first half,
one second of silence): the reference's log-mel frames (frames x mels), CTC logits (frames x vocab)
and greedy ids with their encoder frames. Also small files the loader must refuse. The committed
goldens.json holds digests of the same outputs; --check fails on drift, --update rewrites it.

    make_medasr_fixtures.py --seed OUT.gguf        the loader fuzzer's seed file
    make_medasr_fixtures.py --real-model OUT.gguf  a model at the released shape (F16 matrices,
    random weights) for the benchmark; with --speech and --out also the reference's outputs for
    the first half of the sentence ("real-f16-half.*").
"""

import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import medasr_ref as R  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
import reference_checks as RC  # noqa: E402
from reference_checks import compare, read_wav  # noqa: E402

torch.set_num_threads(1)

CASES = {
    "micro-f32": dict(geometry="micro", seed=11, wtype="f32"),
    "micro-f16": dict(geometry="micro", seed=11, wtype="f16"),
    "narrow-f32": dict(geometry="narrow", seed=12, wtype="f32"),
}
N_SAMPLE = 48
E = "stt.medasr.encoder."
MUTATIONS = {
    "heads-uneven": {E + "n_heads": 6},
    "heads-zero": {E + "n_heads": 0},
    "sub-layers": {E + "sub_n_layers": 3},
    "sub-stride": {E + "sub_stride": 4},
    "rope-type": {E + "rope_type": "linear"},
    "mel-bins": {E + "num_mel_bins": 40},
    "blank": {"stt.medasr.ctc.blank_id": 40},
    "win-over-fft": {"stt.frontend.win_length": 600},
    "missing-key": {"remove": [E + "rope_theta"]},
    "missing-var": {"drop": ["enc.blocks.1.conv_bn.running_var"]},
    "variant-named": {"variant": "medasr-test"},
    "rope-range": {E + "max_pos_emb": 38},
}


def digest(a):
    return RC.digest(a, N_SAMPLE)


def tool_digest(inputs):
    return RC.tool_digest(os.path.dirname(os.path.abspath(__file__)), inputs)


def reference_outputs(w, wtype, x, stem, dtype=torch.float64):
    g = R.GEOMETRIES[w["geometry"]]
    mel = R.log_mel(x, w["window"], w["fb"], g["n_fft"], g["hop"])
    if R.encoder_frames(g, mel.shape[0]) >= 1:
        with torch.no_grad():
            logits, _ = R.Reference(R.storage_roundtrip(w, wtype), dtype).encode(mel)
    else:
        logits = torch.zeros((0, g["vocab"]))
    ids, frames, gap = R.greedy_ctc(logits)
    mel.astype("<f4").tofile(stem + ".mel.f32")
    logits.numpy().astype("<f4").tofile(stem + ".logits.f32")
    rec = dict(mel_frames=int(mel.shape[0]), enc_frames=int(logits.shape[0]), ids=ids, frames=frames, min_gap=gap)
    with open(stem + ".json", "w") as f:
        json.dump(rec, f)
    return dict(rec, mel=digest(mel), logits=digest(logits.numpy()))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fixtures")
    ap.add_argument("--speech")
    ap.add_argument("--out")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--seed")
    ap.add_argument("--real-model")
    a = ap.parse_args()
    if a.seed:
        R.write_gguf(a.seed, R.make_weights("seed", 2), "f32")
        return
    if a.real_model:
        stamp = a.real_model + ".stamp"
        stamp_text = tool_digest([a.speech]) + "\n"
        if os.path.exists(stamp) and open(stamp).read() == stamp_text and os.path.exists(a.real_model):
            print("medasr released-shape fixtures are up to date")
            return
        os.makedirs(os.path.dirname(os.path.abspath(a.real_model)), exist_ok=True)
        w = R.make_weights("real", 1)
        R.write_gguf(a.real_model, w, "f16")
        if a.out and a.speech:
            os.makedirs(a.out, exist_ok=True)
            speech = read_wav(a.speech)
            half = speech[:len(speech) // 2].copy()
            half.astype("<f4").tofile(os.path.join(a.out, "half.f32"))
            rec = reference_outputs(w, "f16", half, os.path.join(a.out, "real-f16-half"), torch.float32)
            print("real f16 half: %d encoder frames, %d ids, min gap %.4f" % (rec["enc_frames"], len(rec["ids"]),
                                                                            rec["min_gap"]))
        with open(stamp, "w") as f:
            f.write(stamp_text)
        return
    os.makedirs(a.out, exist_ok=True)
    stamp_text = tool_digest([a.speech, os.path.join(a.fixtures, "goldens.json")]) + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("medasr fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)
    speech = read_wav(a.speech)
    inputs = {"speech": speech, "half": speech[:len(speech) // 2].copy(), "silence": np.zeros(16000, np.float32)}
    for name, x in inputs.items():
        x.astype("<f4").tofile(os.path.join(a.out, "%s.f32" % name))
    goldens, micro = {}, None
    for case, cfg in CASES.items():
        w = R.make_weights(cfg["geometry"], cfg["seed"])
        micro = micro or w
        R.write_gguf(os.path.join(a.out, case + ".gguf"), w, cfg["wtype"])
        goldens[case] = {}
        for name, x in inputs.items():
            rec = reference_outputs(w, cfg["wtype"], x, os.path.join(a.out, "%s-%s" % (case, name)))
            goldens[case][name] = rec
            print("%s %s: %d mel frames, %d encoder frames, %d ids, min gap %.4f" % (
                case, name, rec["mel_frames"], rec["enc_frames"], len(rec["ids"]), rec["min_gap"]))
    for name, m in MUTATIONS.items():
        R.write_gguf(os.path.join(a.out, "mut-%s.gguf" % name), micro, "f32", m)
    gpath = os.path.join(a.fixtures, "goldens.json")
    if a.update:
        os.makedirs(a.fixtures, exist_ok=True)
        with open(gpath, "w") as f:
            json.dump(goldens, f, indent=1)
    if a.check:
        with open(gpath) as f:
            diffs = list(compare(goldens, json.load(f)))
        for d in diffs[:20]:
            print("drift:", d, file=sys.stderr)
        if diffs:
            sys.exit(1)
    with open(stamp, "w") as f:
        f.write(stamp_text)


if __name__ == "__main__":
    main()
