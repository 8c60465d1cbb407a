#!/usr/bin/env python3
"""Writes a streaming Moonshine test model (random weights from a seed) as GGUF.

    make_moonshine_streaming_model.py --geometry micro --seed 5 --wtype f32 --out m.gguf

--wtype q8_0 writes the matrices whose rows hold whole blocks of 32 as Q8_0 (the rest as F16), for
the benchmark only: the reference keeps no Q8_0 round trip.

--mutate writes a deliberately unusual or broken file for the loader's tests.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import moonshine_streaming_ref as R  # noqa: E402
from gguf_write import (GGUFWriter, T_STRING, T_INT32, T_UINT32, T_FLOAT32,  # noqa: E402
                        GGML_F32, GGML_F16, GGML_Q8_0)
from whisper_ref import quantize_q8_0  # noqa: E402

# name: (what it does, whether the loader accepts it)
MUTATIONS = {
    "no_kv_heads": ("neither n_kv_heads key", True),
    "tie_true": ("tie_word_embeddings = true (the head is still there)", False),
    "rotary_one": ("partial_rotary_factor 1.0", True),
    "rotary_zero": ("partial_rotary_factor 0.0", False),
    "rotary_big": ("partial_rotary_factor 1.01", False),
    "windows_int32": ("sliding windows stored as int32", True),
    "windows_f32": ("sliding windows stored as float32", False),
    "windows_short": ("three sliding-window values for two layers", False),
    "windows_missing": ("no sliding-window key", False),
    "proj_unused": ("adapter_has_proj false, adapter.proj.weight still in the file", True),
    "eos_all_ones": ("eos token id 4294967295", False),
    "eos_past_vocab": ("eos token id equal to vocab_size", False),
    "enc_narrow": ("encoder d_model below n_heads * head_dim", False),
    "dec_width": ("decoder d_model not n_heads * head_dim", False),
    "hidden_size": ("encoder_hidden_size different from encoder d_model", False),
    "relu": ("encoder activation relu", False),
    "gelu_dec": ("decoder activation gelu", False),
    "attn_bias": ("attention_bias = true", False),
    "mel_frontend": ("stt.frontend.type = mel", False),
    "rate_8k": ("stt.frontend.sample_rate = 8000", False),
    "frame_zero": ("frame_len 0", False),
    "signed_layers": ("encoder n_layers stored as int32", False),
    "missing_vocab": ("decoder vocab_size left out", False),
    "rope_wrong_type": ("rope_theta stored as uint32", False),
    "bool_wrong_type": ("attention_bias stored as uint32", False),
    "missing_head": ("dec.lm_head.weight left out", False),
    "bad_linear": ("enc.embedder.linear.weight with its extents swapped", False),
    "log_k_f16": ("enc.embedder.comp.log_k stored as F16", False),
    "extra_dim": ("dec.final_norm.weight with a trailing extent of 1", True),
    "no_tensors": ("every key, no tensor", False),
    "huge_layers": ("decoder n_layers 2^30 with the tensors of two layers", False),
    "with_variant": ("stt.variant = streaming-test", True),
}


def write_gguf(path, weights, geometry, wtype, eos=R.EOS_DEFAULT, mutate=None, vocab=None):
    """vocab: (tokens, token types) of a trained model; the reference's made-up one otherwise."""
    g = dict(R.GEOMETRIES[geometry])
    w = GGUFWriter()
    w.string("general.architecture", "moonshine_streaming")
    w.string("general.name", "moonshine-streaming-test-%s" % geometry)
    if mutate == "with_variant":
        w.string("stt.variant", "streaming-test")
    p = "stt.moonshine_streaming."
    if mutate == "signed_layers":
        w.i32(p + "encoder.n_layers", g["enc_layers"])
    else:
        w.u32(p + "encoder.n_layers", g["enc_layers"])
    w.u32(p + "encoder.d_model", 30 if mutate == "enc_narrow" else g["enc_d"])
    w.u32(p + "encoder.n_heads", g["enc_heads"])
    if mutate != "no_kv_heads":
        w.u32(p + "encoder.n_kv_heads", g["enc_heads"])
    w.u32(p + "encoder.head_dim", g["enc_hd"])
    w.u32(p + "encoder.ffn_dim", g["enc_ffn"])
    w.string(p + "encoder.activation", "relu" if mutate == "relu" else "gelu")
    w.f32(p + "encoder.frame_ms", 1000.0 * g["frame_len"] / 16000)
    w.u32(p + "encoder.frame_len", 0 if mutate == "frame_zero" else g["frame_len"])
    windows = list(g["windows"])
    if mutate == "windows_short":
        windows = windows[:3]
    if mutate == "windows_f32":
        w.array(p + "encoder.sliding_windows", T_FLOAT32, [float(x) for x in windows])
    elif mutate != "windows_missing":
        w.array(p + "encoder.sliding_windows", T_INT32 if mutate == "windows_int32" else T_UINT32, windows)
    w.u32(p + "decoder.n_layers", 1 << 30 if mutate == "huge_layers" else g["dec_layers"])
    w.u32(p + "decoder.d_model", g["dec_d"] + 2 if mutate == "dec_width" else g["dec_d"])
    w.u32(p + "decoder.n_heads", g["dec_heads"])
    if mutate != "no_kv_heads":
        w.u32(p + "decoder.n_kv_heads", g["dec_heads"])
    w.u32(p + "decoder.head_dim", g["dec_hd"])
    w.u32(p + "decoder.ffn_dim", g["dec_ffn"])
    w.string(p + "decoder.activation", "gelu" if mutate == "gelu_dec" else "silu")
    if mutate != "missing_vocab":
        w.u32(p + "decoder.vocab_size", g["vocab"])
    w.u32(p + "decoder.max_position_embeddings", g["max_pos"])
    w.bool(p + "decoder.tie_word_embeddings", mutate == "tie_true")
    w.u32(p + "bos_token_id", R.BOS)
    eos_id = {"eos_all_ones": 0xFFFFFFFF, "eos_past_vocab": g["vocab"]}.get(mutate, eos)
    w.u32(p + "eos_token_id", eos_id)
    w.u32(p + "pad_token_id", R.EOS_DEFAULT)
    w.u32(p + "decoder_start_token_id", R.START)
    rotary = {"rotary_one": 1.0, "rotary_zero": 0.0, "rotary_big": 1.01}.get(mutate, g["rotary"])
    w.f32(p + "partial_rotary_factor", rotary)
    if mutate == "rope_wrong_type":
        w.u32(p + "rope_theta", 10000)
    else:
        w.f32(p + "rope_theta", g["theta"])
    if mutate == "bool_wrong_type":
        w.u32(p + "attention_bias", 0)
    else:
        w.bool(p + "attention_bias", mutate == "attn_bias")
    w.u32(p + "pad_head_dim_to_multiple_of", g["pad_head"])
    w.f32(p + "cmvn_eps", R.CMVN_EPS)
    w.u32(p + "encoder_hidden_size", g["enc_d"] + 1 if mutate == "hidden_size" else g["enc_d"])
    has_proj = g["proj"] and mutate != "proj_unused"
    w.bool(p + "adapter_has_proj", has_proj)
    w.string("stt.frontend.type", "mel" if mutate == "mel_frontend" else "raw")
    w.u32("stt.frontend.sample_rate", 8000 if mutate == "rate_8k" else 16000)
    w.bool("stt.capability.streaming", True)

    tokens, types = vocab if vocab is not None else R.vocabulary(g["vocab"])
    w.string("tokenizer.ggml.model", "bpe")
    w.array("tokenizer.ggml.tokens", T_STRING, tokens)
    w.array("tokenizer.ggml.scores", T_FLOAT32, [0.0] * len(tokens))
    w.array("tokenizer.ggml.token_type", T_INT32, types)
    w.u32("tokenizer.ggml.unknown_token_id", R.UNK)
    w.u32("tokenizer.ggml.bos_token_id", R.BOS)
    w.u32("tokenizer.ggml.eos_token_id", R.EOS_DEFAULT)

    for name, t in weights.items():
        if mutate == "no_tensors":
            break
        if mutate == "missing_head" and name == "dec.lm_head.weight":
            continue
        a = t.detach().numpy()
        ext = list(reversed(a.shape))
        if mutate == "bad_linear" and name == "enc.embedder.linear.weight":
            ext = [ext[1], ext[0]]
        if mutate == "extra_dim" and name == "dec.final_norm.weight":
            ext = ext + [1]
        q8 = wtype == "q8_0" and R.is_matrix(name) and ext[0] % 32 == 0
        f16 = (wtype in ("f16", "q8_0") and R.is_matrix(name)) or (mutate == "log_k_f16" and "log_k" in name)
        if q8:
            d, q = quantize_q8_0(a)
            blocks = np.empty(d.shape[0], dtype=[("d", "<f2"), ("q", "i1", 32)])
            blocks["d"], blocks["q"] = d, q
            w.tensor(name, ext, GGML_Q8_0, blocks.tobytes())
        elif f16:
            w.tensor(name, ext, GGML_F16, np.ascontiguousarray(a.astype("<f2")).tobytes())
        else:
            w.tensor(name, ext, GGML_F32, np.ascontiguousarray(a.astype("<f4")).tobytes())
    w.write(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--geometry", default="micro", choices=sorted(R.GEOMETRIES))
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--wtype", default="f32", choices=["f32", "f16", "q8_0"])
    ap.add_argument("--mutate", choices=sorted(MUTATIONS))
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    write_gguf(a.out, R.make_weights(a.geometry, a.seed), a.geometry, a.wtype, mutate=a.mutate)


if __name__ == "__main__":
    main()
