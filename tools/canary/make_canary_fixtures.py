#!/usr/bin/python3
"""Writes the canary test models and their reference outputs into one folder.

    make_canary_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/canary/goldens.json --out <build folder>/canary_fixtures --check

Two cases: "relu" (the five-token prompt, English transcription, encoder and decoder of one width)
and "swish" (the canary2 prompt with its leading word marker, German to English translation, a
decoder wider than the encoder joined by the projection). For each: the GGUF (<case>.gguf), the
reference log-mel (mel.f32, mels x frames), encoder output (enc.f32, frames x D), the log-softmax
logits of the last prompt position (logits.f32), the prompt and greedy tokens (prompt.txt,
tokens.txt, one id a line) and the text (text.txt). Also a model that never ends (endless.gguf),
the files the loader must refuse (refuse-*.gguf, listed in refusals.txt) and those it accepts
(accept-*.gguf). The committed goldens.json holds small digests of the same outputs; --check
compares against it, --update rewrites it.

    make_canary_fixtures.py --real-model <file>                  (benchmark model, F16 matrices; --type q8_0 for Q8_0)
    make_canary_fixtures.py --geometry micro --model-out <file>  (the loader fuzzer's seed)
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canary_ref as R  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
from reference_checks import read_wav  # noqa: E402

G = R.G
PAIRS = ["de>en", "en>de", "fr>en"]
# geometry, seed, end-token ramp, activation, prompt format, single_sp, source, target, task
CASES = {
    "relu": ("small", 3, 0.5, "relu", "canary", False, "en", "en", "asr"),
    "swish": ("proj", 9, 0.2, "swish", "canary2", True, "de", "en", "translate"),
}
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


def case_model(name, eos_bias=0.0):
    geo, seed, ramp, act, fmt, single, src, tgt, task = CASES[name]
    return R.Model(geo, seed, ramp=ramp, eos_bias=eos_bias, activation=act)


def case_writer(name, m, variant):
    geo, seed, ramp, act, fmt, single, src, tgt, task = CASES[name]
    return m.writer(variant=variant, fmt=fmt, single_sp=single, pairs=PAIRS)


def case_prompt(name):
    geo, seed, ramp, act, fmt, single, src, tgt, task = CASES[name]
    return R.prompt(fmt, src, tgt, task, True, single)


def run_case(name, samples, out):
    m = case_model(name)
    ids = case_prompt(name)
    mel = R.log_mel(samples)
    enc = m.encode(mel)
    first = m.logits(ids, enc)[-1].numpy()
    tokens, ended, gap = m.greedy(enc, ids)
    rec = dict(tokens=tokens, ended=ended, min_gap=round(gap, 3), mel=digest(mel), enc=digest(enc.numpy()),
               first=digest(first))
    if out:
        stem = os.path.join(out, name)
        case_writer(name, m, "canary-%s-test" % name).write(stem + ".gguf")
        mel.astype("<f4").tofile(stem + ".mel.f32")
        enc.numpy().astype("<f4").tofile(stem + ".enc.f32")
        first.astype("<f4").tofile(stem + ".logits.f32")
        with open(stem + ".prompt.txt", "w") as f:
            f.write("".join("%d\n" % k for k in ids))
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


E = "stt.canary.encoder."
D = "stt.canary.decoder."
S = "stt.canary.special."
F = "stt.frontend."
# name, change to the written file, expected status, part of the expected message
REFUSALS = [
    ("no-n-layers", lambda w: w.remove(E + "n_layers"), 4,
     'canary: required KV "stt.canary.encoder.n_layers" missing or wrong type'),
    ("d-model-string", lambda w: set_kv(w, E + "d_model", G.T_STRING, "32"), 4,
     'required KV "stt.canary.encoder.d_model" missing or wrong type'),
    ("no-activation", lambda w: w.remove(D + "activation"), 4, 'required KV "stt.canary.decoder.activation"'),
    ("no-prompt-format", lambda w: w.remove("stt.canary.tokenizer.prompt_format"), 4,
     'required KV "stt.canary.tokenizer.prompt_format"'),
    ("use-bias-string", lambda w: set_kv(w, E + "use_bias", G.T_STRING, "yes"), 4,
     'canary: optional KV "stt.canary.encoder.use_bias" has wrong type'),
    ("no-dither", lambda w: w.remove(F + "dither"), 4, 'required KV "stt.frontend.dither" missing'),
    ("no-start-token", lambda w: w.remove(S + "startoftranscript_id"), 4,
     "canary: required special-token KV missing: stt.canary.special.startoftranscript_id"),
    ("pad-string", lambda w: set_kv(w, S + "pad_id", G.T_STRING, "1"), 4,
     "canary: special-token KV stt.canary.special.pad_id has wrong type"),
    ("pnc-string", lambda w: set_kv(w, S + "pnc_id", G.T_STRING, "7"), 4,
     "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"),
    ("lang-string", lambda w: set_kv(w, S + "lang.de_id", G.T_STRING, "x"), 4,
     "canary: stt.canary.special.lang.de_id wrong type"),
    # The core's language tables read the pairs first.
    ("pairs-int", lambda w: set_kv(w, "stt.translation.pairs", G.T_UINT32, 3), 4,
     "canary: the tokenizer or capability keys of the model cannot be read"),
    ("enc-heads-0", lambda w: set_kv(w, E + "n_heads", G.T_UINT32, 0), 4, "canary: encoder hparams must be positive"),
    ("enc-heads-5", lambda w: set_kv(w, E + "n_heads", G.T_UINT32, 5), 4,
     "canary: encoder d_model (32) not divisible by n_heads (5)"),
    ("dec-ctx-0", lambda w: set_kv(w, D + "max_position", G.T_UINT32, 0), 4, "canary: decoder hparams must be positive"),
    ("dec-heads-5", lambda w: set_kv(w, D + "n_heads", G.T_UINT32, 5), 4,
     "canary: decoder d_model (32) not divisible by n_heads (5)"),
    ("gelu", lambda w: set_kv(w, D + "activation", G.T_STRING, "gelu"), 4,
     'canary: unsupported decoder activation "gelu" (only relu, silu, swish are implemented)'),
    ("not-mel", lambda w: set_kv(w, F + "type", G.T_STRING, "fbank"), 4,
     'canary: unsupported frontend type "fbank" (only "mel")'),
    ("hann-periodic", lambda w: set_kv(w, F + "window", G.T_STRING, "hann_periodic"), 4,
     'canary: unsupported frontend window "hann_periodic" (only "hann")'),
    ("normalize-none", lambda w: set_kv(w, F + "normalize", G.T_STRING, "none"), 4,
     'canary: unsupported frontend normalize "none"'),
    ("n-fft-400", lambda w: set_kv(w, F + "n_fft", G.T_UINT32, 400), 4, "canary: frontend n_fft (400) must be a power of 2"),
    ("pad-edge", lambda w: set_kv(w, F + "pad_mode", G.T_STRING, "edge"), 4, 'canary: unsupported frontend pad_mode "edge"'),
    ("prompt-whisper", lambda w: set_kv(w, "stt.canary.tokenizer.prompt_format", G.T_STRING, "whisper"), 4,
     'canary: unsupported prompt_format "whisper" (only "canary" and "canary2")'),
    ("n-fft-0", lambda w: set_kv(w, F + "n_fft", G.T_UINT32, 0), 4, "canary: frontend dimensions must be positive"),
    ("huge-fft", lambda w: set_kv(w, F + "n_fft", G.T_UINT32, 1 << 30), 4, "canary: KV stt.frontend.n_fft is 1073741824, above the largest"),
    ("win-long", lambda w: set_kv(w, F + "win_length", G.T_UINT32, 1024), 4, "canary: frontend win_length (1024) > n_fft (512)"),
    ("widths-differ", lambda w: set_kv(w, D + "d_model", G.T_UINT32, 48), 4,
     "canary: encoder d_model (32) != decoder d_model (48)"),
    ("special-outside", lambda w: set_kv(w, S + "translate_id", G.T_UINT32, 100000), 4,
     "canary: stt.canary.special.translate_id (100000) is outside the vocabulary"),
    ("lang-outside", lambda w: set_kv(w, S + "lang.fr_id", G.T_UINT32, 999), 4,
     "canary: stt.canary.special.lang.fr_id (999) is outside the vocabulary"),
    ("vocab-size", lambda w: set_kv(w, D + "vocab_size", G.T_UINT32, 60), 4,
     "canary: tokenizer vocab (57) != stt.canary.decoder.vocab_size (60)"),
    ("no-eos", lambda w: (w.remove("tokenizer.ggml.eos_token_id"), w.remove(S + "endoftext_id")), 4,
     "canary: required special-token KV missing: stt.canary.special.endoftext_id"),
    ("missing-tensor", lambda w: drop_tensor(w, "dec.layer.1.cross_attn.v.bias"), 4,
     'missing tensor "dec.layer.1.cross_attn.v.bias"'),
    ("no-embedding", lambda w: drop_tensor(w, "dec.embed.token.weight"), 4,
     'canary: missing tensor "dec.embed.token.weight"'),
    ("embedding-shape", lambda w: reshape_tensor(w, "dec.embed.token.weight", [32, 50]), 4,
     "canary: dec.embed.token.weight shape [32,50] expected [32,57]"),
    ("head-bias-rows", lambda w: reshape_tensor(w, "dec.head.bias", [51]), 4, 'tensor "dec.head.bias" shape mismatch'),
    ("wrong-shape", lambda w: reshape_tensor(w, "enc.pre_encode.out.weight", [8 * 15, 32]), 4,
     'tensor "enc.pre_encode.out.weight" shape mismatch'),
    ("norm-f16", lambda w: retype_tensor(w, "enc.blocks.0.norm_ff1.weight", G.GGML_F16, 2), 4,
     '"enc.blocks.0.norm_ff1.weight"'),
    ("bn-missing", lambda w: drop_tensor(w, "enc.blocks.1.conv.bn.running_var"), 4,
     '"enc.blocks.1.conv.bn.running_var"'),
    ("window-f16", lambda w: add_tensor(w, "frontend.window", [400], G.GGML_F16), 4, "frontend.window"),
    ("bank-size", lambda w: add_tensor(w, "frontend.mel_filterbank", [257, 127]), 4, "frontend.mel_filterbank"),
    ("huge-layers", lambda w: set_kv(w, E + "n_layers", G.T_UINT32, 2000000000), 4,
     'missing tensor "enc.blocks.2.norm_ff1.weight"'),
]
# Files that load: name, change
ACCEPTS = [
    ("no-variant", lambda w: w.remove("stt.variant")),
    ("defaults", lambda w: [w.remove(k) for k in (E + "use_bias", D + "pre_ln", D + "learn_positional_encodings",
                                                  D + "encoder_decoder_proj", "stt.canary.tokenizer.single_sp",
                                                  F + "pad_mode")]),
    ("no-length-limit", lambda w: set_kv(w, E + "pos_emb_max_len", G.T_UINT32, 0)),
    ("no-languages", lambda w: (w.remove("stt.canary.tokenizer.lang_codes"), w.remove("general.languages"))),
    ("lang-listed-twice", lambda w: (set_kv(w, "stt.canary.tokenizer.lang_codes", G.T_ARRAY, ["de", "en", "de", "xx"],
                                            G.T_STRING))),
    ("eos-from-special", lambda w: w.remove("tokenizer.ggml.eos_token_id")),
    ("embedding-f16", lambda w: retype_tensor(w, "dec.embed.token.weight", G.GGML_F16, 2)),
    ("frontend-tensors", lambda w: (add_tensor(w, "frontend.window", [400]),
                                    add_tensor(w, "frontend.mel_filterbank", [257, 128]))),
    ("geometry-80", lambda w: (set_kv(w, F + "num_mels", G.T_UINT32, 80),
                               reshape_tensor(w, "enc.pre_encode.out.weight", [80, 32]))),
]


def write_variants(out):
    m = case_model("relu")
    with open(os.path.join(out, "refusals.txt"), "w") as f:
        for name, change, status, message in REFUSALS:
            w = case_writer("relu", m, "canary-test")
            change(w)
            w.write(os.path.join(out, "refuse-%s.gguf" % name))
            f.write("%s|%d|%s\n" % (name, status, message))
    with open(os.path.join(out, "accepts.txt"), "w") as f:
        for name, change in ACCEPTS:
            w = case_writer("relu", m, "canary-test")
            change(w)
            w.write(os.path.join(out, "accept-%s.gguf" % name))
            f.write("%s\n" % name)
    # Never ends: the end token is pushed far down.
    case_writer("relu", case_model("relu", eos_bias=-40.0), "canary-endless").write(os.path.join(out, "endless.gguf"))
    # Ends at once: the end token always wins.
    case_writer("relu", case_model("relu", eos_bias=60.0), "canary-silent").write(os.path.join(out, "silent.gguf"))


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
    ap.add_argument("--real-model")
    ap.add_argument("--type", default="f16", choices=["f16", "q8_0"], help="the benchmark model's matrices")
    ap.add_argument("--eos-after", type=int, help="the benchmark model's transcript ends at this position")
    a = ap.parse_args()
    if a.real_model:
        a.geometry, a.model_out = "real", a.real_model
    if a.geometry == "micro":
        R.Model("micro", 1, ramp=0.5).writer(variant="canary-micro").write(a.model_out)
        return 0
    if a.geometry:
        R.Model.bench(a.geometry, eos_after=a.eos_after).writer(variant="canary-%s" % a.geometry,
                                                            matrix_type=a.type).write(a.model_out)
        return 0
    samples = read_wav(a.wav)
    if a.search:
        mel = R.log_mel(samples)
        for name in CASES:
            geo, _, _, act, fmt, single, src, tgt, task = CASES[name]
            for seed in range(1, 10):
                for ramp in (0.2, 0.3, 0.5):
                    m = R.Model(geo, seed, ramp=ramp, activation=act)
                    toks, ended, gap = m.greedy(m.encode(mel), R.prompt(fmt, src, tgt, task, True, single))
                    print(name, seed, ramp, len(toks), ended, round(gap, 3), flush=True)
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
                print("canary reference drifted from the goldens for %s" % name, file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
