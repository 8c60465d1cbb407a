#!/usr/bin/env python3
"""Writes the Whisper test models and their reference outputs into one folder.

    make_whisper_fixtures.py --fixtures tests/fixtures/whisper --out <build folder>/whisper_fixtures

For each model case: GGUF and legacy files, and for each input (an espeak-ng sentence and
silence) the reference's log-mel (fed to the encoder as it is), encoder output, first-step raw
logits after the forced prompt, and the greedy token sequence. The committed goldens.json holds
small digests of the same outputs; --check compares against it (a drift of the reference shows up
there), --update rewrites it. The stamp file records a digest of the tool and its inputs; when it
matches, nothing is rewritten, so re-running the test set-up costs nothing.
"""

import argparse
import hashlib
import json
import math
import os
import sys
import wave

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whisper_ref as R  # noqa: E402
import make_whisper_model as M  # noqa: E402

# Seeds were picked for clear margins between the best and second-best logit at every greedy
# step, so that rounding differences cannot change the token sequence.
# name: geometry, vocab, seed, eot_after, weight types with reference outputs, files to write
CASES = {
    "tiny": dict(geometry="tiny", vocab=51865, seed=4, eot_after=40,
                 wtypes=["f32", "f16", "q8_0"],
                 files=[("f32", "gguf"), ("f32", "legacy"), ("f16", "gguf"), ("q8_0", "gguf"),
                        ("q8_0", "legacy")]),
    "tiny_en": dict(geometry="tiny", vocab=51864, seed=4, eot_after=None, wtypes=["f32"],
                    files=[("f32", "gguf"), ("f32", "legacy")]),
    "base": dict(geometry="base", vocab=51865, seed=7, eot_after=60, wtypes=["f32", "q8_0"],
                 files=[("f32", "gguf"), ("f32", "legacy"), ("q8_0", "gguf")]),
}
MICRO = dict(geometry="micro", vocab=51865, seed=4)

N_SAMPLE = 64


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        a = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return a.astype(np.float32) / 32768.0


def file_name(case, wtype, fmt):
    return "%s-%s.%s" % (case, wtype, "gguf" if fmt == "gguf" else "bin")


def digest(a):
    a = np.asarray(a, dtype=np.float64).ravel()
    idx = np.linspace(0, len(a) - 1, N_SAMPLE).astype(np.int64)
    return dict(n=int(len(a)), sum=float(a.sum()), abs_sum=float(np.abs(a).sum()),
                samples=[float(x) for x in a[idx]])


def reference_outputs(out, case, cfg, wtype, weights, mels):
    ref = R.Reference(R.storage_roundtrip(weights, wtype), cfg["geometry"])
    ids = R.special_ids(cfg["vocab"])
    result = {}
    for inp, mel in mels.items():
        stem = os.path.join(out, "%s-%s-%s" % (case, wtype, inp))
        enc = ref.encode(mel)
        enc.numpy().astype("<f4").tofile(stem + ".enc.f32")
        prompt = R.forced_prompt(ids)
        tokens, first, ended, gap = R.greedy(ref, enc, prompt, ids, cfg["vocab"])
        first.numpy().astype("<f4").tofile(stem + ".logits.f32")
        rec = dict(prompt=prompt, tokens=tokens, ended=ended, min_gap=gap,
                   first_argmax=int(torch.argmax(first)))
        # Language detection: logits after the start token alone, best language token.
        cross = ref.cross_kv(enc)
        lg = ref.decode([ids["sot"]], cross, {"n": 0, "kv": {}})[-1]
        if ids["multilingual"]:
            cand = [ids["lang_base"] + i for i in range(ids["n_langs"])]
            best = max(cand, key=lambda t: (float(lg[t]), -t))
            rec["language"] = R.LANGUAGES[best - ids["lang_base"]]
        # No-speech probability from the start token's row of the forced prompt.
        row = ref.decode(prompt, cross, {"n": 0, "kv": {}})[0].double()
        p = torch.softmax(row, dim=0)[ids["notimestamps"] - 1]
        rec["no_speech_prob"] = float(p)
        with open(stem + ".json", "w") as f:
            json.dump(rec, f)
        rec["enc"] = digest(enc.numpy())
        rec["logits"] = digest(first.numpy())
        result[inp] = rec
    return result


def compare(got, want, path=""):
    """Yields differences beyond a small tolerance between two digest trees."""
    if isinstance(want, dict):
        for k, v in want.items():
            if k == "min_gap":
                continue
            if k not in got:
                yield "%s/%s missing" % (path, k)
            else:
                yield from compare(got[k], v, path + "/" + k)
    elif isinstance(want, list):
        if len(got) != len(want):
            yield "%s length %d != %d" % (path, len(got), len(want))
        else:
            for i, (a, b) in enumerate(zip(got, want)):
                yield from compare(a, b, "%s[%d]" % (path, i))
    elif isinstance(want, float):
        tol = 1e-3 * max(1.0, abs(want)) if path.endswith("sum") else 1e-3
        if not (abs(got - want) <= tol or (math.isinf(want) and got == want)):
            yield "%s %r != %r" % (path, got, want)
    elif got != want:
        yield "%s %r != %r" % (path, got, want)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fixtures", required=True, help="folder with speech_en.wav and goldens.json")
    ap.add_argument("--out", required=True)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--update", action="store_true", help="rewrite goldens.json")
    ap.add_argument("--check", action="store_true", help="fail when outputs drift from goldens.json")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    h = hashlib.sha256()
    for p in sorted(os.listdir(here)):
        if p.endswith(".py"):
            with open(os.path.join(here, p), "rb") as f:
                h.update(f.read())
    for p in ("speech_en.wav", "goldens.json"):
        with open(os.path.join(a.fixtures, p), "rb") as f:
            h.update(f.read())
    h.update(a.cases.encode())
    digest_text = h.hexdigest() + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == digest_text:
        print("whisper fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = read_wav(os.path.join(a.fixtures, "speech_en.wav"))
    mels = {"speech": R.log_mel(speech), "silence": R.log_mel(np.zeros(R.N_SAMPLES, dtype=np.float32))}
    for inp, mel in mels.items():
        mel.astype("<f4").tofile(os.path.join(a.out, "mel_%s.f32" % inp))
    speech.astype("<f4").tofile(os.path.join(a.out, "speech_en.f32"))

    goldens = {"mel": {k: digest(v) for k, v in mels.items()}}
    for case in a.cases.split(","):
        cfg = CASES[case]
        weights = R.make_weights(cfg["geometry"], cfg["vocab"], cfg["seed"], cfg["eot_after"])
        for wtype, fmt in cfg["files"]:
            path = os.path.join(a.out, file_name(case, wtype, fmt))
            (M.write_gguf if fmt == "gguf" else M.write_legacy)(path, weights, cfg["geometry"],
                                                                cfg["vocab"], wtype)
        goldens[case] = {w: reference_outputs(a.out, case, cfg, w, weights, mels) for w in cfg["wtypes"]}
        for w, per in goldens[case].items():
            for inp, rec in per.items():
                print("%s %s %s: %d tokens, ended=%s, min gap %.4f" %
                      (case, w, inp, len(rec["tokens"]), rec["ended"], rec["min_gap"]))

    # Small broken and valid files for the loader's checks.
    micro = R.make_weights(MICRO["geometry"], MICRO["vocab"], MICRO["seed"])
    M.write_gguf(os.path.join(a.out, "micro-ok.gguf"), micro, "micro", MICRO["vocab"], "f32")
    M.write_legacy(os.path.join(a.out, "micro-ok.bin"), micro, "micro", MICRO["vocab"], "f32")
    for m in M.GGUF_MUTATIONS:
        M.write_gguf(os.path.join(a.out, "micro-%s.gguf" % m), micro, "micro", MICRO["vocab"], "f32", m)
    for m in M.LEGACY_MUTATIONS:
        M.write_legacy(os.path.join(a.out, "micro-%s.bin" % m), micro, "micro", MICRO["vocab"], "f32", m)

    gpath = os.path.join(a.fixtures, "goldens.json")
    if a.update:
        with open(gpath, "w") as f:
            json.dump(goldens, f, indent=1)
    if a.check:
        with open(gpath) as f:
            want = json.load(f)
        want = {k: v for k, v in want.items() if k == "mel" or k in a.cases.split(",")}
        diffs = list(compare(goldens, want))
        for d in diffs[:20]:
            print("drift:", d, file=sys.stderr)
        if diffs:
            sys.exit(1)
    with open(stamp, "w") as f:
        f.write(digest_text)


if __name__ == "__main__":
    main()
