#!/usr/bin/python3
"""Writes the cohere test models and their reference outputs into one folder.

    make_cohere_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/cohere/goldens.json --out <build folder>/cohere_fixtures --check

At the small geometry: the GGUF (cohere.gguf), and for the speech input the reference log-mel
(mel.f32, mels x frames), projected encoder output (enc.f32, frames x D), the log-softmax logits of
the last prompt position (logits.f32), the greedy tokens (tokens.txt, one id a line) and their text
(text.txt). A second model with the silu activation and the German prompt (silu.*), a model that
never ends (endless.gguf) for the truncation rules, and the files the loader must refuse
(refuse-*.gguf, listed in refusals.txt) or accept (accept-*.gguf, accepts.txt). The committed
goldens.json holds small digests of the same outputs; --check compares against it, --update
rewrites it.

    make_cohere_fixtures.py --geometry real --model-out <file> [--type f16|q8_0|q5_k]   (benchmark model)
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cohere_ref as R  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
from reference_checks import read_wav  # noqa: E402

G = R.G
# seed, end-token ramp, activation, language: chosen for clear top-two margins and an end token
CASES = {"relu": (5, 0.4, "relu", "en"), "silu": (9, 0.2, "silu", "de")}
N_SAMPLE = 48


def digest(a):
    a = np.asarray(a, dtype=np.float64).ravel()
    idx = np.linspace(0, len(a) - 1, N_SAMPLE).astype(np.int64)
    return dict(n=int(len(a)), sum=round(float(a.sum()), 5), abs_sum=round(float(np.abs(a).sum()), 5),
                samples=[round(float(x), 5) for x in a[idx]])


def text_of(model, tokens):
    pieces = R.vocabulary(model.g["extra_vocab"])
    text = "".join(pieces[k] for k in tokens).replace(R.WORD, " ")
    return text[1:] if text.startswith(" ") else text


def run_case(name, samples, out):
    seed, ramp, act, lang = CASES[name]
    m = R.Model("small", seed, ramp=ramp, activation=act)
    mel = R.log_mel(samples)
    enc = m.encode(mel)
    first = m.logits(R.prompt(lang), enc)[-1].numpy()
    tokens, ended, gap = m.greedy(enc, lang)
    rec = dict(seed=seed, tokens=tokens, ended=ended, min_gap=round(gap, 3), mel=digest(mel), enc=digest(enc.numpy()),
               first=digest(first))
    if out:
        stem = os.path.join(out, name)
        m.writer(variant="cohere-%s-test" % name).write(stem + ".gguf")
        mel.astype("<f4").tofile(stem + ".mel.f32")
        enc.numpy().astype("<f4").tofile(stem + ".enc.f32")
        first.astype("<f4").tofile(stem + ".logits.f32")
        with open(stem + ".tokens.txt", "w") as f:
            f.write("".join("%d\n" % k for k in tokens))
        with open(stem + ".text.txt", "w") as f:
            f.write(text_of(m, tokens) + "\n")
    return rec


def set_kv(w, key, vtype, value, elem_type=None):
    w.remove(key)
    w.add(key, vtype, value, elem_type)


def drop_tensor(w, name):
    w.tensors = [t for t in w.tensors if t[0] != name]


def retype_tensor(w, name, gtype, nbytes_per):
    w.tensors = [(t[0], t[1], gtype, np.zeros(int(np.prod(t[1])) * nbytes_per, "u1").tobytes()) if t[0] == name else t
                 for t in w.tensors]


def reshape_tensor(w, name, extents):
    n = int(np.prod(extents))
    w.tensors = [(t[0], list(extents), t[2], np.zeros(n, "<f4").tobytes()) if t[0] == name else t for t in w.tensors]


def add_tensor(w, name, extents, gtype=G.GGML_F32):
    n = int(np.prod(extents))
    size = 4 if gtype == G.GGML_F32 else 2
    w.tensor(name, list(extents), gtype, np.zeros(n * size, "u1").tobytes())


E = "stt.cohere.encoder."
# name, change to the written file, expected status, part of the expected message
REFUSALS = [
    ("no-n-layers", lambda w: w.remove(E + "n_layers"), 4, 'required KV "stt.cohere.encoder.n_layers" missing or wrong type'),
    ("d-model-string", lambda w: set_kv(w, E + "d_model", G.T_STRING, "32"), 4,
     'required KV "stt.cohere.encoder.d_model" missing or wrong type'),
    ("no-dither", lambda w: w.remove("stt.frontend.dither"), 4, 'required KV "stt.frontend.dither" missing'),
    ("no-start-token", lambda w: w.remove("stt.cohere.decoder_start_token_id"), 4,
     'required KV "stt.cohere.decoder_start_token_id" missing'),
    ("use-bias-string", lambda w: set_kv(w, E + "use_bias", G.T_STRING, "yes"), 4,
     'optional KV "stt.cohere.encoder.use_bias" has wrong type'),
    ("enc-heads-0", lambda w: set_kv(w, E + "n_heads", G.T_UINT32, 0), 4, "encoder hparams must be positive"),
    ("enc-heads-5", lambda w: set_kv(w, E + "n_heads", G.T_UINT32, 5), 4,
     "encoder d_model (32) not divisible by n_heads (5)"),
    ("dec-ctx-0", lambda w: set_kv(w, "stt.cohere.decoder.max_seq_len", G.T_UINT32, 0), 4,
     "decoder hparams must be positive"),
    ("dec-heads-5", lambda w: set_kv(w, "stt.cohere.decoder.n_heads", G.T_UINT32, 5), 4,
     "decoder hidden (32) not divisible by n_heads (5)"),
    ("gelu", lambda w: set_kv(w, "stt.cohere.decoder.activation", G.T_STRING, "gelu"), 4,
     'unsupported decoder activation "gelu"'),
    ("hop-0", lambda w: set_kv(w, "stt.frontend.hop_length", G.T_UINT32, 0), 4, "frontend dimensions must be positive"),
    ("win-long", lambda w: set_kv(w, "stt.frontend.win_length", G.T_UINT32, 1024), 4,
     "frontend win_length (1024) > n_fft (512)"),
    ("band-empty", lambda w: set_kv(w, "stt.frontend.f_min", G.T_FLOAT32, 8000.0), 4, "frontend mel band invalid"),
    ("not-mel", lambda w: set_kv(w, "stt.frontend.type", G.T_STRING, "fbank"), 4, 'unsupported frontend type "fbank"'),
    ("hann-periodic", lambda w: set_kv(w, "stt.frontend.window", G.T_STRING, "hann_periodic"), 4,
     'unsupported frontend window "hann_periodic"'),
    ("normalize-none", lambda w: set_kv(w, "stt.frontend.normalize", G.T_STRING, "none"), 4,
     'unsupported frontend normalize "none"'),
    ("n-fft-400", lambda w: set_kv(w, "stt.frontend.n_fft", G.T_UINT32, 400), 4,
     "frontend n_fft (400) must be a power of 2"),
    ("pad-edge", lambda w: set_kv(w, "stt.frontend.pad_mode", G.T_STRING, "edge"), 4,
     'unsupported frontend pad_mode "edge"'),
    # The front end's filter bank is sized by the band count.
    ("huge-mels", lambda w: set_kv(w, "stt.frontend.num_mels", G.T_UINT32, 1 << 24), 4,
     "cohere: KV stt.frontend.num_mels is 16777216, above the largest"),
    ("huge-fft", lambda w: set_kv(w, "stt.frontend.n_fft", G.T_UINT32, 1 << 30), 4,
     "KV stt.frontend.n_fft is 1073741824, above the largest"),
    ("no-eos", lambda w: w.remove("tokenizer.ggml.eos_token_id"), 4, "GGUF tokenizer has no eos_token_id"),
    ("missing-tensor", lambda w: drop_tensor(w, "dec.blocks.1.cross_attn.v.bias"), 4,
     'missing tensor "dec.blocks.1.cross_attn.v.bias"'),
    ("no-embedding", lambda w: drop_tensor(w, "dec.embed.token.weight"), 4, 'missing tensor "dec.embed.token.weight"'),
    ("embedding-width", lambda w: reshape_tensor(w, "dec.embed.token.weight", [16, 52]), 4,
     "dec.embed.token.weight ne[0]=16, expected 32"),
    ("head-bias-rows", lambda w: reshape_tensor(w, "head.bias", [51]), 4, 'tensor "head.bias" shape mismatch'),
    ("wrong-shape", lambda w: reshape_tensor(w, "enc.pre_encode.out.weight", [8 * 15, 32]), 4,
     'tensor "enc.pre_encode.out.weight" shape mismatch'),
    ("norm-f16", lambda w: retype_tensor(w, "enc.blocks.0.norm_ff1.weight", G.GGML_F16, 2), 4,
     '"enc.blocks.0.norm_ff1.weight"'),
    ("window-f16", lambda w: add_tensor(w, "frontend.window", [400], G.GGML_F16), 4, "frontend.window"),
    ("bank-size", lambda w: add_tensor(w, "frontend.mel_filterbank", [257, 127]), 4, "frontend.mel_filterbank"),
    ("huge-layers", lambda w: set_kv(w, E + "n_layers", G.T_UINT32, 2000000000), 4,
     'missing tensor "enc.blocks.2.norm_ff1.weight"'),
]
# Files that load: name, change
ACCEPTS = [
    ("no-variant", lambda w: w.remove("stt.variant")),
    ("defaults", lambda w: [w.remove(k) for k in (E + "use_bias", "stt.cohere.head.log_softmax",
                                                  "stt.cohere.head.tied_weights", "stt.frontend.pad_mode")]),
    ("no-length-limit", lambda w: set_kv(w, E + "pos_emb_max_len", G.T_UINT32, 0)),
    ("embedding-f16", lambda w: retype_tensor(w, "dec.embed.token.weight", G.GGML_F16, 2)),
    ("frontend-tensors", lambda w: (add_tensor(w, "frontend.window", [400]),
                                    add_tensor(w, "frontend.mel_filterbank", [257, 128]))),
    ("geometry-80", lambda w: (set_kv(w, "stt.frontend.num_mels", G.T_UINT32, 80),
                               reshape_tensor(w, "enc.pre_encode.out.weight", [80, 32]))),
]


def write_variants(out):
    m = R.Model("small", CASES["relu"][0], ramp=CASES["relu"][1])
    with open(os.path.join(out, "refusals.txt"), "w") as f:
        for name, change, status, message in REFUSALS:
            w = m.writer(variant="cohere-test")
            change(w)
            w.write(os.path.join(out, "refuse-%s.gguf" % name))
            f.write("%s|%d|%s\n" % (name, status, message))
    with open(os.path.join(out, "accepts.txt"), "w") as f:
        for name, change in ACCEPTS:
            w = m.writer(variant="cohere-test")
            change(w)
            w.write(os.path.join(out, "accept-%s.gguf" % name))
            f.write("%s\n" % name)
    # Never ends: the end token is pushed far down.
    R.Model("small", CASES["relu"][0], eos_bias=-40.0).writer(variant="cohere-endless").write(
        os.path.join(out, "endless.gguf"))


def close(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and set(a) == set(b) and all(close(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return abs(a - b) <= 1e-4 * max(1.0, abs(a))
    return a == b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wav")
    ap.add_argument("--goldens")
    ap.add_argument("--out")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--search", action="store_true")
    ap.add_argument("--geometry")
    ap.add_argument("--model-out")
    ap.add_argument("--type", default="f16", choices=["f16", "q8_0", "q5_k"],
                    help="the benchmark model's matrices (q5_k: random blocks, as no quantizer writes them)")
    ap.add_argument("--encoder-layers", type=int,
                    help="the benchmark model's encoder depth (the geometry's by default)")
    ap.add_argument("--eos-after", type=int, help="the benchmark model's transcript ends at this position")
    a = ap.parse_args()
    if a.geometry:
        m = R.Model.bench(a.geometry, eos_after=a.eos_after, encoder_layers=a.encoder_layers)
        m.writer(variant="cohere-%s" % a.geometry, matrix_type=a.type).write(a.model_out)
        return 0
    samples = read_wav(a.wav)
    if a.search:
        mel = R.log_mel(samples)
        for act, lang in (("relu", "en"), ("silu", "de")):
            for seed in range(1, 12):
                for bias in (0.1, 0.2, 0.4):
                    m = R.Model("small", seed, ramp=bias, activation=act)
                    toks, ended, gap = m.greedy(m.encode(mel), lang)
                    print(act, seed, bias, len(toks), ended, round(gap, 3), flush=True)
        return 0
    if a.out:
        os.makedirs(a.out, exist_ok=True)
    got = {name: run_case(name, samples, a.out) for name in CASES}
    if a.out:
        write_variants(a.out)
    if a.update:
        with open(a.goldens, "w") as f:
            json.dump(got, f, indent=1)
            f.write("\n")
    elif a.check:
        with open(a.goldens) as f:
            want = json.load(f)
        for name in CASES:
            if not close(want[name], got[name]):
                print("cohere reference drifted from the goldens for %s" % name, file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
