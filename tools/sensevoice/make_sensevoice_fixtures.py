#!/usr/bin/env python3
"""Writes the SenseVoice test models and their reference outputs into one folder.

    make_sensevoice_fixtures.py --fixtures tests/fixtures/sensevoice --out <build>/sensevoice_fixtures

For each model case (micro F32 and F16, narrow F32) and input (an espeak-ng sentence, its first
half, one second of silence): the reference's features, tp-norm output, CTC log-probabilities
and greedy CTC ids, for the default prefix (auto language, no ITN) and, for the sentence, the
"en" + ITN prefix. Also small files the loader must refuse. The committed goldens.json holds
digests of the same outputs; --check fails on drift, --update rewrites it. A stamp of the tool
and its inputs skips the work when nothing changed.

    make_sensevoice_fixtures.py --real-model OUT.gguf   writes a model at the released geometry
    (F16 matrices, random weights) for the benchmark; with --speech and --out also the reference's
    outputs for the first half of the sentence ("real-f16-half.*" in --out), for the test at that
    geometry.
"""

import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sensevoice_ref as R  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
import reference_checks as RC  # noqa: E402
from reference_checks import compare, read_wav  # noqa: E402

CASES = {
    "micro-f32": dict(geometry="micro", seed=21, wtype="f32"),
    "micro-f16": dict(geometry="micro", seed=21, wtype="f16"),
    "narrow-f32": dict(geometry="narrow", seed=44, wtype="f32"),
}
N_SAMPLE = 48

# name: mutation of the micro model that the loader must refuse (or, for the variants, accept)
MUTATIONS = {
    "one-block": {"stt.sensevoice.encoder.n_blocks": 1},
    "even-kernel": {"stt.sensevoice.encoder.kernel_size": 10},
    "d-input": {"stt.sensevoice.encoder.d_input": 512},
    "heads": {"stt.sensevoice.encoder.n_heads": 5},
    "attention": {"stt.sensevoice.encoder.attention_type": "mha"},
    "frontend": {"stt.frontend.type": "mel"},
    "window": {"stt.frontend.window": "hann"},
    "special-row": {"stt.sensevoice.special.lang_en": 16},
    "missing-key": {"remove": ["stt.sensevoice.encoder.d_ff"]},
    "missing-tensor": {"drop": ["enc.encoders.1.ffn.fc2.bias"]},
    "embed-15": {"reshape": {"enc.embed.weight": lambda a: (a[:15], [a.shape[1], 15])}},
    "embed-17": {"reshape": {"enc.embed.weight": lambda a: (np.vstack([a, a[:1]]), [a.shape[1], 17])}},
    "vocab": {"n_tokens": 119},
    "variant-empty": {"variant": ""},
    "variant-named": {"variant": "sensevoice-test"},
}


def digest(a):
    return RC.digest(a, N_SAMPLE)


def case_outputs(out, case, cfg, inputs):
    w = R.make_weights(cfg["geometry"], cfg["seed"])
    R.write_gguf(os.path.join(out, case + ".gguf"), w, cfg["wtype"])
    g = R.GEOMETRIES[cfg["geometry"]]
    ref = R.Reference(R.storage_roundtrip(w, cfg["wtype"]))
    result = {}
    runs = [(name, None, False) for name in inputs] + [("speech", "en", True)]
    for name, language, itn in runs:
        feats = R.fbank_lfr(inputs[name], g["num_mels"], g["lfr_m"], g["lfr_n"], w["cmvn.shift"].astype(np.float64),
                            w["cmvn.scale"].astype(np.float64))
        with torch.no_grad():
            enc, lp = ref.encode(feats.astype(np.float32), language, itn)
        enc, lp = enc[0].numpy(), lp[0].numpy()
        ids, gap = R.greedy_ctc(lp)
        tag = name if language is None else "%s-%s-itn" % (name, language)
        stem = os.path.join(out, "%s-%s" % (case, tag))
        feats.astype("<f4").tofile(stem + ".feats.f32")
        enc.astype("<f4").tofile(stem + ".enc.f32")
        lp.astype("<f4").tofile(stem + ".logprobs.f32")
        rec = dict(frames=int(feats.shape[0]), ids=ids, min_gap=gap)
        with open(stem + ".json", "w") as f:
            json.dump(rec, f)
        rec = dict(rec, enc=digest(enc), logprobs=digest(lp))
        result[tag] = rec
        print("%s %s: %d frames, %d ids, min gap %.4f" % (case, tag, feats.shape[0], len(ids), gap))
    return w, result


def tool_digest(inputs):
    return RC.tool_digest(os.path.dirname(os.path.abspath(__file__)), inputs)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fixtures", help="folder with goldens.json (and the speech WAV path below)")
    ap.add_argument("--speech", help="16 kHz mono WAV of the test sentence")
    ap.add_argument("--out")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--real-model", help="write a model at the released geometry to this path and stop")
    a = ap.parse_args()
    if a.real_model:
        stamp = a.real_model + ".stamp"
        stamp_text = tool_digest([a.speech]) + "\n"
        if os.path.exists(stamp) and open(stamp).read() == stamp_text and os.path.exists(a.real_model):
            print("sensevoice released-geometry fixtures are up to date")
            return
        os.makedirs(os.path.dirname(os.path.abspath(a.real_model)), exist_ok=True)
        if a.out:
            os.makedirs(a.out, exist_ok=True)
        w = R.make_weights("small", 1)
        R.write_gguf(a.real_model, w, "f16")
        if a.out and a.speech:
            speech = read_wav(a.speech)
            inputs = {"half": speech[:len(speech) // 2].copy()}
            w = R.storage_roundtrip(w, "f16")
            g = R.GEOMETRIES["small"]
            feats = R.fbank_lfr(inputs["half"], g["num_mels"], g["lfr_m"], g["lfr_n"],
                                w["cmvn.shift"].astype(np.float64), w["cmvn.scale"].astype(np.float64))
            with torch.no_grad():
                enc, lp = R.Reference(w).encode(feats.astype(np.float32))
            ids, gap = R.greedy_ctc(lp[0])
            stem = os.path.join(a.out, "real-f16-half")
            feats.astype("<f4").tofile(stem + ".feats.f32")
            enc[0].numpy().astype("<f4").tofile(stem + ".enc.f32")
            lp[0].numpy().astype("<f4").tofile(stem + ".logprobs.f32")
            inputs["half"].astype("<f4").tofile(os.path.join(a.out, "half.f32"))
            with open(stem + ".json", "w") as f:
                json.dump(dict(frames=int(feats.shape[0]), ids=ids, min_gap=gap), f)
            print("small f16 half: %d frames, %d ids, min gap %.4f" % (feats.shape[0], len(ids), gap))
        with open(stamp, "w") as f:
            f.write(stamp_text)
        return
    os.makedirs(a.out, exist_ok=True)
    stamp_text = tool_digest([a.speech, os.path.join(a.fixtures, "goldens.json")]) + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("sensevoice fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = read_wav(a.speech)
    inputs = {"speech": speech, "half": speech[:len(speech) // 2].copy(), "silence": np.zeros(16000, np.float32)}
    for name, x in inputs.items():
        x.astype("<f4").tofile(os.path.join(a.out, "%s.f32" % name))

    goldens = {}
    micro = None
    for case, cfg in CASES.items():
        w, goldens[case] = case_outputs(a.out, case, cfg, inputs)
        if case == "micro-f32":
            micro = w
    for name, m in MUTATIONS.items():
        R.write_gguf(os.path.join(a.out, "bad-%s.gguf" % name), micro, "f32", m)

    gpath = os.path.join(a.fixtures, "goldens.json")
    if a.update:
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
