#!/usr/bin/env python3
"""Writes a Moonshine test model (random weights from a seed) as GGUF.

    make_moonshine_model.py --geometry micro --seed 3 --wtype f32 --out m.gguf

--mutate writes a deliberately unusual or broken file for the loader's tests.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import moonshine_ref as R  # noqa: E402
from gguf_write import (GGUFWriter, T_STRING, T_INT32, T_UINT32, T_FLOAT32,  # noqa: E402
                        GGML_F32, GGML_F16)

# name: (what it does, whether the loader accepts it)
MUTATIONS = {
    "no_tie_key": ("stt.moonshine.decoder.tie_word_embeddings absent", True),
    "tie_false": ("stt.moonshine.decoder.tie_word_embeddings = false", False),
    "rotary_one": ("partial_rotary_factor 1.0", True),
    "rotary_zero": ("partial_rotary_factor 0.0", False),
    "rotary_big": ("partial_rotary_factor 1.5", False),
    "stem_channels": ("conv stem channels [E, 2E, E + 8]", False),
    "stem_int32": ("conv stem lists stored as int32 arrays", True),
    "stem_two": ("conv stem strides with two entries", False),
    "kv_heads": ("encoder and decoder n_kv_heads 1", True),
    "signed_layers": ("stt.moonshine.encoder.n_layers stored as int32", False),
    "missing_vocab": ("stt.moonshine.decoder.vocab_size left out", False),
    "heads_not_divisor": ("encoder n_heads 5", False),
    "width_mismatch": ("decoder d_model E + 8", False),
    "relu": ("encoder activation relu", False),
    "attn_bias": ("stt.moonshine.attention_bias = true", False),
    "mel_frontend": ("stt.frontend.type = mel", False),
    "rate_8k": ("stt.frontend.sample_rate = 8000", False),
    "groups_two": ("groupnorm_num_groups 2", False),
    "rotary_wrong_type": ("partial_rotary_factor stored as uint32", False),
    "bad_fc1_shape": ("enc.blocks.0.ffn.fc1.weight with its extents swapped", False),
    "missing_tensor": ("dec.final_norm.weight left out", False),
    "norm_f16": ("enc.final_norm.weight stored as F16", False),
    "extra_dim": ("dec.final_norm.weight with a trailing extent of 1", True),
    "no_tensors": ("every key, no tensor", False),
    "huge_layers": ("encoder n_layers 2^30 with the tensors of two layers", False),
}


def write_gguf(path, weights, geometry, wtype, eos=R.EOS_DEFAULT, mutate=None, vocab=None):
    """vocab: (tokens, types) of a trained model; the test vocabulary of the geometry otherwise."""
    g = dict(R.GEOMETRIES[geometry])
    E = g["d_model"]
    w = GGUFWriter()
    w.string("general.architecture", "moonshine")
    w.string("general.name", "moonshine-test-%s" % geometry)
    p = "stt.moonshine."
    w.u32(p + "encoder.n_layers", 1 << 30 if mutate == "huge_layers" else g["enc_layers"])
    w.u32(p + "encoder.d_model", E)
    w.u32(p + "encoder.n_heads", 5 if mutate == "heads_not_divisor" else g["enc_heads"])
    if mutate == "kv_heads":
        w.u32(p + "encoder.n_kv_heads", 1)
    w.u32(p + "encoder.ffn_dim", g["enc_ffn"])
    w.string(p + "encoder.activation", "relu" if mutate == "relu" else "gelu")
    w.u32(p + "decoder.n_layers", g["dec_layers"])
    w.u32(p + "decoder.d_model", E + 8 if mutate == "width_mismatch" else E)
    w.u32(p + "decoder.n_heads", g["dec_heads"])
    if mutate == "kv_heads":
        w.u32(p + "decoder.n_kv_heads", 1)
    w.u32(p + "decoder.ffn_dim", g["dec_ffn"])
    w.u32(p + "decoder.max_position_embeddings", g["max_pos"])
    if mutate != "missing_vocab":
        w.u32(p + "decoder.vocab_size", g["vocab"])
    w.string(p + "decoder.activation", "silu")
    if mutate != "no_tie_key":
        w.bool(p + "decoder.tie_word_embeddings", mutate != "tie_false")
    w.u32(p + "bos_token_id", R.BOS)
    w.u32(p + "eos_token_id", eos)
    w.u32(p + "pad_token_id", R.EOS_DEFAULT)
    w.u32(p + "decoder_start_token_id", R.START)
    rotary = {"rotary_one": 1.0, "rotary_zero": 0.0, "rotary_big": 1.5}.get(mutate, g["rotary"])
    if mutate == "rotary_wrong_type":
        w.u32(p + "partial_rotary_factor", 1)
    else:
        w.f32(p + "partial_rotary_factor", rotary)
    w.f32(p + "rope_theta", g["theta"])
    w.bool(p + "attention_bias", mutate == "attn_bias")
    w.u32(p + "pad_head_dim_to_multiple_of", g["pad_head"])
    if mutate == "signed_layers":
        w.remove(p + "encoder.n_layers")
        w.i32(p + "encoder.n_layers", g["enc_layers"])
    channels = list(g["channels"])
    if mutate == "stem_channels":
        channels[2] = E + 8
    strides = list(g["strides"])
    if mutate == "stem_two":
        strides = strides[:2]
    et = T_INT32 if mutate == "stem_int32" else T_UINT32
    w.array(p + "conv_stem.channels", et, channels)
    w.array(p + "conv_stem.kernel_sizes", et, g["kernels"])
    w.array(p + "conv_stem.strides", et, strides)
    w.u32(p + "conv_stem.groupnorm_num_groups", 2 if mutate == "groups_two" else 1)
    w.f32(p + "conv_stem.groupnorm_eps", R.GN_EPS)
    w.string("stt.frontend.type", "mel" if mutate == "mel_frontend" else "raw")
    w.u32("stt.frontend.sample_rate", 8000 if mutate == "rate_8k" else 16000)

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
        if mutate == "missing_tensor" and name == "dec.final_norm.weight":
            continue
        a = t.detach().numpy()
        ext = list(reversed(a.shape))
        if mutate == "bad_fc1_shape" and name == "enc.blocks.0.ffn.fc1.weight":
            ext = [ext[1], ext[0]]
        if mutate == "extra_dim" and name == "dec.final_norm.weight":
            ext = ext + [1]
        f16 = (wtype == "f16" and R.is_matrix(name)) or (mutate == "norm_f16" and name == "enc.final_norm.weight")
        if f16:
            w.tensor(name, ext, GGML_F16, np.ascontiguousarray(a.astype("<f2")).tobytes())
        else:
            w.tensor(name, ext, GGML_F32, np.ascontiguousarray(a.astype("<f4")).tobytes())
    w.write(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--geometry", default="micro", choices=sorted(R.GEOMETRIES))
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--wtype", default="f32", choices=["f32", "f16"])
    ap.add_argument("--mutate", choices=sorted(MUTATIONS))
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    write_gguf(a.out, R.make_weights(a.geometry, a.seed), a.geometry, a.wtype, mutate=a.mutate)


if __name__ == "__main__":
    main()
