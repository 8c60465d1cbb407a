#!/usr/bin/env python3
"""Writes a Whisper test model (random weights from a seed) as GGUF or as a legacy single file.

    make_whisper_model.py --geometry tiny --vocab 51865 --wtype f32 --format gguf --out m.gguf

Both formats carry the same weights for the same arguments, so one set of reference outputs
serves both. --mutate writes a deliberately broken file for the loader's refusal tests.
"""

import argparse
import struct
import sys
import os

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whisper_ref as R  # noqa: E402
from gguf_write import (GGUFWriter, T_STRING, T_INT32, GGML_F32, GGML_F16,  # noqa: E402
                        GGML_Q5_1, GGML_Q8_0)

# Micro geometry for refusal tests: valid structure, small file.
R.GEOMETRIES.setdefault("micro", dict(n_audio_layer=1, n_text_layer=1, d_model=64, n_heads=2))
# The published small geometry, for memory and speed figures on a model of a few hundred megabytes.
R.GEOMETRIES.setdefault("small", dict(n_audio_layer=12, n_text_layer=12, d_model=768, n_heads=12))
# The published medium geometry (80 mel bands); the writer holds its F32 weights (about 3 GB).
R.GEOMETRIES.setdefault("medium", dict(n_audio_layer=24, n_text_layer=24, d_model=1024, n_heads=16))
# The published large geometry (80 mel bands), for the real-time factor at the released size; about
# 1.6 GB in Q8_0, and the writer holds the F32 weights (about 6 GB) while it writes.
R.GEOMETRIES.setdefault("large", dict(n_audio_layer=32, n_text_layer=32, d_model=1280, n_heads=20))

GGUF_MUTATIONS = {
    "heads_not_divisor": "encoder n_heads that does not divide d_model",
    "width_mismatch": "decoder d_model different from encoder d_model",
    "signed_layers": "stt.whisper.encoder.n_layers stored as int32",
    "dither": "stt.frontend.dither = 0.001",
    "window_symmetric": "stt.frontend.window = hann_symmetric",
    "no_window_tensor": "frontend.window tensor left out",
    "bad_fc1_shape": "enc.blocks.0.ffn.fc1.weight with its extents swapped",
    "bad_type": "enc.pos_emb.weight stored as F16",
    "missing_lang_token": "a language code without its token (lang-detect on)",
    "relu": "stt.whisper.encoder.activation = relu",
}
LEGACY_MUTATIONS = {
    "vocab_51867": "n_vocab 51867",
    "filter_rows": "mel filter bank of 128 rows with n_mels 80",
    "truncated": "file cut inside the last payload",
    "extra_tensor": "one tensor the loader does not know",
    "missing_tensor": "decoder.ln.bias left out",
    "bad_magic": "wrong magic",
}

LEGACY_GLOBAL = [
    ("encoder.positional_embedding", "enc.pos_emb.weight"),
    ("encoder.conv1.weight", "enc.conv.0.weight"),
    ("encoder.conv1.bias", "enc.conv.0.bias"),
    ("encoder.conv2.weight", "enc.conv.1.weight"),
    ("encoder.conv2.bias", "enc.conv.1.bias"),
    ("encoder.ln_post.weight", "enc.final_norm.weight"),
    ("encoder.ln_post.bias", "enc.final_norm.bias"),
    ("decoder.positional_embedding", "dec.pos_emb.weight"),
    ("decoder.token_embedding.weight", "dec.token_embd.weight"),
    ("decoder.ln.weight", "dec.final_norm.weight"),
    ("decoder.ln.bias", "dec.final_norm.bias"),
]
LEGACY_ENC = [("attn_ln.weight", "norm_attn.weight"), ("attn_ln.bias", "norm_attn.bias"),
              ("attn.query.weight", "attn.q.weight"), ("attn.query.bias", "attn.q.bias"),
              ("attn.key.weight", "attn.k.weight"), ("attn.value.weight", "attn.v.weight"),
              ("attn.value.bias", "attn.v.bias"), ("attn.out.weight", "attn.out.weight"),
              ("attn.out.bias", "attn.out.bias"), ("mlp_ln.weight", "norm_ffn.weight"),
              ("mlp_ln.bias", "norm_ffn.bias"), ("mlp.0.weight", "ffn.fc1.weight"),
              ("mlp.0.bias", "ffn.fc1.bias"), ("mlp.2.weight", "ffn.fc2.weight"),
              ("mlp.2.bias", "ffn.fc2.bias")]
LEGACY_DEC = [("attn_ln.weight", "norm_self.weight"), ("attn_ln.bias", "norm_self.bias"),
              ("attn.query.weight", "self_attn.q.weight"), ("attn.query.bias", "self_attn.q.bias"),
              ("attn.key.weight", "self_attn.k.weight"), ("attn.value.weight", "self_attn.v.weight"),
              ("attn.value.bias", "self_attn.v.bias"), ("attn.out.weight", "self_attn.out.weight"),
              ("attn.out.bias", "self_attn.out.bias"), ("cross_attn_ln.weight", "norm_cross.weight"),
              ("cross_attn_ln.bias", "norm_cross.bias"),
              ("cross_attn.query.weight", "cross_attn.q.weight"),
              ("cross_attn.query.bias", "cross_attn.q.bias"),
              ("cross_attn.key.weight", "cross_attn.k.weight"),
              ("cross_attn.value.weight", "cross_attn.v.weight"),
              ("cross_attn.value.bias", "cross_attn.v.bias"),
              ("cross_attn.out.weight", "cross_attn.out.weight"),
              ("cross_attn.out.bias", "cross_attn.out.bias"), ("mlp_ln.weight", "norm_ffn.weight"),
              ("mlp_ln.bias", "norm_ffn.bias"), ("mlp.0.weight", "ffn.fc1.weight"),
              ("mlp.0.bias", "ffn.fc1.bias"), ("mlp.2.weight", "ffn.fc2.weight"),
              ("mlp.2.bias", "ffn.fc2.bias")]


def write_tokenizer_keys(w, tokens, types, merges, eot):
    """The byte-level BPE tokenizer's keys; the end-of-transcript token opens and ends text."""
    w.string("tokenizer.ggml.model", "gpt2")
    w.string("tokenizer.ggml.pre", "gpt2")
    w.array("tokenizer.ggml.tokens", T_STRING, tokens)
    w.array("tokenizer.ggml.token_type", T_INT32, types)
    w.array("tokenizer.ggml.merges", T_STRING, merges)
    w.u32("tokenizer.ggml.bos_token_id", eot)
    w.u32("tokenizer.ggml.eos_token_id", eot)


def write_frontend_keys(w, chunk_length, n_samples, nb_max_frames, window="hann_periodic", dither=0.0):
    """The log-mel front end's keys; the window length is the model's own choice."""
    f = "stt.frontend."
    w.string(f + "type", "mel")
    w.u32(f + "num_mels", R.N_MELS)
    w.u32(f + "sample_rate", R.SAMPLE_RATE)
    w.u32(f + "n_fft", R.N_FFT)
    w.u32(f + "win_length", R.N_FFT)
    w.u32(f + "hop_length", R.HOP)
    w.string(f + "window", window)
    w.string(f + "normalize", "whisper_logmel")
    w.f32(f + "dither", dither)
    w.f32(f + "pre_emphasis", 0.0)
    w.f32(f + "f_min", 0.0)
    w.f32(f + "f_max", 8000.0)
    w.string(f + "pad_mode", "reflect")
    w.bool(f + "center", True)
    w.string(f + "mel_norm", "slaney")
    w.u32(f + "chunk_length", chunk_length)
    w.u32(f + "n_samples", n_samples)
    w.u32(f + "nb_max_frames", nb_max_frames)


def tensor_type(name, wtype):
    if not R.is_matrix(name) or wtype == "f32":
        return GGML_F32
    if wtype == "f16" or name.startswith("enc.conv"):
        return GGML_F16
    return GGML_Q5_1 if wtype == "q5_1" else GGML_Q8_0


def quantize_q5_1(a):
    """Q5_1 blocks of 32 along the innermost axis: f16 scale and minimum, the fifth bits of the 32
    values as one little-endian u32, then 16 bytes whose low nibble is value j and high nibble value
    j + 16; q = round-half-up((x - min) / d), d = (max - min) / 31, as the engine's quantizer does."""
    a = np.asarray(a, dtype=np.float32).reshape(-1, 32)
    lo, hi = a.min(axis=1), a.max(axis=1)
    d = (hi - lo) / np.float32(31.0)
    inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1.0), 0.0).astype(np.float32)
    q = np.minimum(31, ((a - lo[:, None]) * inv[:, None] + np.float32(0.5)).astype(np.int32))
    bits = (q >> 4) & 1
    qh = (bits.astype(np.uint64) << np.arange(32, dtype=np.uint64)).sum(axis=1).astype("<u4")
    qs = ((q[:, :16] & 0xF) | ((q[:, 16:] & 0xF) << 4)).astype(np.uint8)
    rec = np.zeros(a.shape[0], dtype=[("d", "<f2"), ("m", "<f2"), ("qh", "<u4"), ("qs", "u1", (16,))])
    rec["d"] = d.astype(np.float16)
    rec["m"] = lo.astype(np.float16)
    rec["qh"] = qh
    rec["qs"] = qs
    return rec.tobytes()


def tensor_bytes(t, gtype):
    a = t.numpy().astype(np.float32)
    if gtype == GGML_F32:
        return a.astype("<f4").tobytes()
    if gtype == GGML_F16:
        return a.astype("<f2").tobytes()
    if gtype == GGML_Q5_1:
        return quantize_q5_1(a)
    d, q = R.quantize_q8_0(a)
    rec = np.zeros(d.shape[0], dtype=[("d", "<f2"), ("q", "i1", (32,))])
    rec["d"] = d
    rec["q"] = q
    return rec.tobytes()


def extents(t):
    return list(reversed(t.shape))


def hparams(geometry, n_vocab):
    g = R.GEOMETRIES[geometry]
    return dict(E=g["d_model"], H=g["n_heads"], Le=g["n_audio_layer"], Ld=g["n_text_layer"],
                V=n_vocab)


def write_gguf(path, weights, geometry, n_vocab, wtype, mutate=None):
    hp = hparams(geometry, n_vocab)
    ids = R.special_ids(n_vocab)
    tokens, types, merges = R.build_vocab(n_vocab)
    w = GGUFWriter()
    w.string("general.architecture", "whisper")
    w.string("general.name", "pravik test whisper (%s, random weights)" % geometry)
    w.string("stt.variant", "whisper-%s%s" % (geometry, "" if ids["multilingual"] else ".en"))
    e = "stt.whisper.encoder."
    if mutate == "signed_layers":
        w.i32(e + "n_layers", hp["Le"])
    else:
        w.u32(e + "n_layers", hp["Le"])
    w.u32(e + "d_model", hp["E"])
    w.u32(e + "n_heads", 5 if mutate == "heads_not_divisor" else hp["H"])
    w.u32(e + "ffn_dim", 4 * hp["E"])
    w.u32(e + "num_mel_bins", R.N_MELS)
    w.u32(e + "max_source_positions", R.N_AUDIO_CTX)
    w.string(e + "activation", "relu" if mutate == "relu" else "gelu")
    d = "stt.whisper.decoder."
    w.u32(d + "n_layers", hp["Ld"])
    w.u32(d + "d_model", hp["E"] * 2 if mutate == "width_mismatch" else hp["E"])
    w.u32(d + "n_heads", hp["H"])
    w.u32(d + "ffn_dim", 4 * hp["E"])
    w.u32(d + "max_target_positions", R.N_TEXT_CTX)
    w.u32(d + "vocab_size", n_vocab)
    w.string(d + "activation", "gelu")
    w.bool(d + "tie_word_embeddings", True)
    w.bool(d + "scale_embedding", False)
    s = "stt.whisper."
    w.u32(s + "decoder_start_token_id", ids["sot"])
    w.u32(s + "no_timestamps_token_id", ids["notimestamps"])
    w.u32(s + "sot_token_id", ids["sot"])
    if ids["multilingual"]:
        w.u32(s + "transcribe_token_id", ids["transcribe"])
        w.u32(s + "translate_token_id", ids["translate"])
    w.u32(s + "prev_sot_token_id", ids["prev"])
    w.array(s + "suppress_tokens", T_INT32, ids["suppress"])
    w.array(s + "begin_suppress_tokens", T_INT32, ids["begin_suppress"])
    write_frontend_keys(w, 30, R.N_SAMPLES, R.N_FRAMES,
                        window="hann_symmetric" if mutate == "window_symmetric" else "hann_periodic",
                        dither=0.001 if mutate == "dither" else 0.0)
    w.bool("stt.capability.lang_detect", ids["multilingual"])
    w.bool("stt.capability.translate", ids["multilingual"])
    w.bool("stt.capability.timestamps", True)
    w.bool("stt.capability.streaming", False)
    langs = R.LANGUAGES[: ids["n_langs"]] if ids["multilingual"] else ["en"]
    if mutate == "missing_lang_token":
        langs = list(langs) + ["xx"]
    w.array("general.languages", T_STRING, langs)
    write_tokenizer_keys(w, tokens, types, merges, ids["eot"])

    fb = R.slaney_mel_filterbank()
    w.tensor("frontend.mel_filterbank", [fb.shape[1], fb.shape[0]], GGML_F32, fb.astype("<f4").tobytes())
    if mutate != "no_window_tensor":
        win = R.hann_periodic()
        w.tensor("frontend.window", [len(win)], GGML_F32, win.astype("<f4").tobytes())
    for name, t in weights.items():
        gtype = tensor_type(name, wtype)
        ext = extents(t)
        if mutate == "bad_fc1_shape" and name == "enc.blocks.0.ffn.fc1.weight":
            ext = [ext[1], ext[0]]
        if mutate == "bad_type" and name == "enc.pos_emb.weight":
            gtype = GGML_F16
        w.tensor(name, ext, gtype, tensor_bytes(t, gtype))
    w.write(path)


def write_legacy(path, weights, geometry, n_vocab, wtype, mutate=None):
    hp = hparams(geometry, n_vocab)
    ids = R.special_ids(n_vocab)
    tokens, _, _ = R.build_vocab(n_vocab)
    raw = R.raw_bytes_vocab(tokens[: ids["eot"] + 1])
    ftype = {"f32": 0, "f16": 1, "q8_0": 7}[wtype]
    n_mels = R.N_MELS
    fb = R.slaney_mel_filterbank()
    if mutate == "filter_rows":
        fb = np.concatenate([fb, fb[:48]])
    out = bytearray()
    out += struct.pack("<I", 0x67676D6C if mutate != "bad_magic" else 0x6C6D6767)
    out += struct.pack("<11i", 51867 if mutate == "vocab_51867" else n_vocab, R.N_AUDIO_CTX, hp["E"],
                       hp["H"], hp["Le"], R.N_TEXT_CTX, hp["E"], hp["H"], hp["Ld"], n_mels, ftype)
    out += struct.pack("<ii", fb.shape[0], fb.shape[1])
    out += fb.astype("<f4").tobytes()
    out += struct.pack("<i", len(raw))
    for t in raw:
        out += struct.pack("<I", len(t)) + t

    def put(file_name, ext, gtype, data):
        nm = file_name.encode()
        out.extend(struct.pack("<iii", len(ext), len(nm), gtype))
        out.extend(struct.pack("<%di" % len(ext), *ext))
        out.extend(nm)
        out.extend(data)

    names = list(LEGACY_GLOBAL)
    for i in range(hp["Le"]):
        names += [("encoder.blocks.%d.%s" % (i, a), "enc.blocks.%d.%s" % (i, b)) for a, b in LEGACY_ENC]
    for i in range(hp["Ld"]):
        names += [("decoder.blocks.%d.%s" % (i, a), "dec.blocks.%d.%s" % (i, b)) for a, b in LEGACY_DEC]
    for file_name, model_name in names:
        if mutate == "missing_tensor" and file_name == "decoder.ln.bias":
            continue
        t = weights[model_name]
        gtype = tensor_type(model_name, wtype)
        ext = extents(t)
        if model_name in ("enc.conv.0.bias", "enc.conv.1.bias"):
            ext = [1, ext[0]]
        put(file_name, ext, gtype, tensor_bytes(t, gtype))
    if mutate == "extra_tensor":
        put("decoder.unknown_head", [4], GGML_F32, np.zeros(4, dtype="<f4").tobytes())
    if mutate == "truncated":
        del out[-100:]
    with open(path, "wb") as f:
        f.write(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--geometry", choices=sorted(R.GEOMETRIES), default="tiny")
    ap.add_argument("--vocab", type=int, choices=[51864, 51865], default=51865)
    ap.add_argument("--wtype", choices=["f32", "f16", "q8_0", "q5_1"], default="f32",
                    help="matrix type (q5_1: GGUF only)")
    ap.add_argument("--format", choices=["gguf", "legacy"], default="gguf")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--eot-after", type=int, default=None,
                    help="decoder position from which the model prefers the end token")
    ap.add_argument("--varied-text", action="store_true",
                    help="with --eot-after, the positions before it prefer a different text token each, so "
                    "the greedy text never repeats itself (and never makes a run decode it again, hotter)")
    ap.add_argument("--mutate", default=None,
                    help="write a broken file: " + ", ".join(sorted({**GGUF_MUTATIONS, **LEGACY_MUTATIONS})))
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    muts = GGUF_MUTATIONS if a.format == "gguf" else LEGACY_MUTATIONS
    if a.mutate is not None and a.mutate not in muts:
        ap.error("unknown mutation %r for %s" % (a.mutate, a.format))
    if a.wtype == "q5_1" and a.format != "gguf":
        ap.error("q5_1 is written as GGUF only")
    weights = R.make_weights(a.geometry, a.vocab, a.seed, a.eot_after, a.varied_text)
    # Test set-ups point --out into build folders that may have been cleaned since configuring.
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    if a.format == "gguf":
        write_gguf(a.out, weights, a.geometry, a.vocab, a.wtype, a.mutate)
    else:
        write_legacy(a.out, weights, a.geometry, a.vocab, a.wtype, a.mutate)


if __name__ == "__main__":
    main()
