#!/usr/bin/env python3
"""Writes a canary_qwen model at the released widths with random Q8_0 (or F16, BF16) matrices, for
the benchmark.

    make_canary_qwen_bench_model.py --out bench-q8.gguf [--enc-layers 4] [--dec-layers 4] [--type q8_0]

The released model joins a FastConformer of 1024 x 32 blocks to a 28-layer decoder of 2048 with a
151936-token vocabulary (about 2.5 B parameters); this one keeps every width and the vocabulary
with fewer layers, so it fits a test machine. Keys and tensor names are those of the test models
(canary_qwen_ref.py); tensors are generated and written piece by piece. No reference output: the
benchmark measures speed only.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import canary_qwen_ref as R  # noqa: E402
from make_qwen3_asr_bench_model import MATRIX_TYPES, StreamingWriter, add_random_tensor  # noqa: E402

VOCAB = 151936


def shapes(g, V):
    """(name, torch shape, matrix?, standard deviation; negative: around one) in the file's order."""
    D, C, Fd, K, NH = g["d_model"], g["sub_channels"], g["d_ff"], g["conv_kernel"], g["enc_heads"]
    H, I, hd = g["hidden"], g["inter"], g["head_dim"]
    out = []
    for i in (0, 2, 5):
        out += [("enc.pre_encode.conv.%d.weight" % i, (C, 1, 3, 3), False, 0.5),
                ("enc.pre_encode.conv.%d.bias" % i, (C,), False, 0.1)]
        if i != 0:
            j = i + 1
            out += [("enc.pre_encode.conv.%d.weight" % j, (C, C, 1, 1), False, 1.0 / np.sqrt(C)),
                    ("enc.pre_encode.conv.%d.bias" % j, (C,), False, 0.1)]
    out += [("enc.pre_encode.out.weight", (D, C * 16), True, 1.0 / np.sqrt(C * 16)),
            ("enc.pre_encode.out.bias", (D,), False, 0.1)]
    for i in range(g["enc_layers"]):
        b = "enc.blocks.%d." % i
        for nm in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"):
            out += [(b + nm + ".weight", (D,), False, -1), (b + nm + ".bias", (D,), False, 0.1)]
        for ff in ("ff1", "ff2"):
            out += [(b + ff + ".linear1.weight", (Fd, D), True, 1.0 / np.sqrt(D)),
                    (b + ff + ".linear1.bias", (Fd,), False, 0.1),
                    (b + ff + ".linear2.weight", (D, Fd), True, 1.0 / np.sqrt(Fd)),
                    (b + ff + ".linear2.bias", (D,), False, 0.1)]
        for nm in ("linear_q", "linear_k", "linear_v", "linear_out"):
            out += [(b + "attn." + nm + ".weight", (D, D), True, 1.0 / np.sqrt(D)),
                    (b + "attn." + nm + ".bias", (D,), False, 0.1)]
        out += [(b + "attn.linear_pos.weight", (D, D), True, 1.0 / np.sqrt(D)),
                (b + "attn.pos_bias_u", (NH, D // NH), False, 0.2), (b + "attn.pos_bias_v", (NH, D // NH), False, 0.2),
                (b + "conv.pointwise1.weight", (2 * D, D, 1), False, 1.0 / np.sqrt(D)),
                (b + "conv.pointwise1.bias", (2 * D,), False, 0.1),
                (b + "conv.depthwise.weight", (D, 1, K), False, 1.0 / np.sqrt(K)),
                (b + "conv.depthwise.bias", (D,), False, 0.1),
                (b + "conv.pointwise2.weight", (D, D, 1), False, 1.0 / np.sqrt(D)),
                (b + "conv.pointwise2.bias", (D,), False, 0.1),
                (b + "conv.bn.weight", (D,), False, -1), (b + "conv.bn.bias", (D,), False, 0.1),
                (b + "conv.bn.running_mean", (D,), False, 0.1), (b + "conv.bn.running_var", (D,), False, -1)]
    out += [("enc.proj.weight", (H, D), True, 1.0 / np.sqrt(D)), ("enc.proj.bias", (H,), False, 0.05),
            ("dec.token_embd.weight", (V, H), True, 1.0)]
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        out += [(p + "norm_attn.weight", (H,), False, -1), (p + "norm_ffn.weight", (H,), False, -1),
                (p + "attn.q.weight", (g["heads"] * hd, H), True, 1.0 / np.sqrt(H)),
                (p + "attn.k.weight", (g["kv_heads"] * hd, H), True, 1.0 / np.sqrt(H)),
                (p + "attn.v.weight", (g["kv_heads"] * hd, H), True, 1.0 / np.sqrt(H)),
                (p + "attn.o.weight", (H, g["heads"] * hd), True, 1.0 / np.sqrt(g["heads"] * hd)),
                (p + "attn.q_norm.weight", (hd,), False, -1), (p + "attn.k_norm.weight", (hd,), False, -1),
                (p + "ffn.gate.weight", (I, H), True, 1.0 / np.sqrt(H)),
                (p + "ffn.up.weight", (I, H), True, 1.0 / np.sqrt(H)),
                (p + "ffn.down.weight", (H, I), True, 1.0 / np.sqrt(I))]
    out.append(("dec.output_norm.weight", (H,), False, 3.0))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--enc-layers", type=int, default=4)
    ap.add_argument("--dec-layers", type=int, default=4)
    ap.add_argument("--type", default="q8_0", choices=sorted(MATRIX_TYPES), help="the matrices' storage type")
    a = ap.parse_args()
    g = dict(R.GEOMETRIES["bench"], enc_layers=a.enc_layers, dec_layers=a.dec_layers)
    tokens, types, merges = R.vocabulary(VOCAB - 256 - len(R.MERGES) - len(R.WORDS) - len(R.SPECIALS))
    assert len(tokens) == VOCAB
    w = StreamingWriter()
    R.write_keys(w, g, tokens, types, merges, tokens.index("<|im_end|>"), variant="canary-qwen-bench")
    rng = np.random.default_rng(5)
    for name, shape, matrix, std in shapes(g, VOCAB):
        add_random_tensor(w, name, shape, matrix, std, a.type, rng)
    w.write(a.out)


if __name__ == "__main__":
    main()
