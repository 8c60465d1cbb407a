#!/usr/bin/env python3
"""Writes a Voxtral model with random Q8_0 (or F16) matrices for the benchmark.

    make_voxtral_bench_model.py --out bench-q8.gguf [--geometry bench|real] [--type q8_0|f16]

The "bench" geometry has the released model's widths and vocabulary with two encoder and two decoder
layers (the released 32 + 30 layers are about 5 GB at eight bits, more than a shared test machine
holds beside other work); "real" writes the whole released geometry. Keys and tensor names are those of the test models (make_voxtral_fixtures.py); tensors are
generated and written piece by piece, so the file never has to fit in memory at once. No reference
output: the benchmark measures speed only.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import voxtral_ref as R  # noqa: E402
import make_voxtral_fixtures as F  # noqa: E402
import qwen3_asr_ref as Q  # noqa: E402
from make_qwen3_asr_bench_model import MATRIX_TYPES, StreamingWriter, add_random_tensor  # noqa: E402
from gguf_write import GGML_F32  # noqa: E402


def shapes(g):
    """(name, torch shape, standard deviation; -1 for a norm scale) in the order of the test models."""
    D, M, P, Fd = g["d_model"], g["mels"], g["positions"], g["enc_ffn"]
    H, I, V, hd, k = g["hidden"], g["inter"], g["vocab"], g["head_dim"], g["downsample"]
    out = [("enc.conv.0.weight", (D, M, 3), 1.0 / np.sqrt(3 * M)), ("enc.conv.0.bias", (D,), 0.05),
           ("enc.conv.1.weight", (D, D, 3), 1.0 / np.sqrt(3 * D)), ("enc.conv.1.bias", (D,), 0.05),
           ("enc.pos_emb.weight", (P, D), 0.5), ("enc.ln_post.weight", (D,), -1), ("enc.ln_post.bias", (D,), 0.05)]
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        out += [(p + "norm_attn.weight", (D,), -1), (p + "norm_attn.bias", (D,), 0.05),
                (p + "attn.q.weight", (D, D), 1 / np.sqrt(D)), (p + "attn.q.bias", (D,), 0.05),
                (p + "attn.k.weight", (D, D), 1 / np.sqrt(D)), (p + "attn.v.weight", (D, D), 1 / np.sqrt(D)),
                (p + "attn.v.bias", (D,), 0.05), (p + "attn.out.weight", (D, D), 0.5 / np.sqrt(D)),
                (p + "attn.out.bias", (D,), 0.05), (p + "norm_ffn.weight", (D,), -1),
                (p + "norm_ffn.bias", (D,), 0.05), (p + "ffn.fc1.weight", (Fd, D), 1 / np.sqrt(D)),
                (p + "ffn.fc1.bias", (Fd,), 0.05), (p + "ffn.fc2.weight", (D, Fd), 0.5 / np.sqrt(Fd)),
                (p + "ffn.fc2.bias", (D,), 0.05)]
    out += [("proj.linear_1.weight", (H, D * k), 1 / np.sqrt(D * k)), ("proj.linear_2.weight", (H, H), 1 / np.sqrt(H)),
            ("dec.token_embd.weight", (V, H), 1.0), ("dec.output.weight", (V, H), 1.0)]
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        out += [(p + "norm_attn.weight", (H,), -1), (p + "norm_ffn.weight", (H,), -1),
                (p + "attn.q.weight", (g["heads"] * hd, H), 1 / np.sqrt(H)),
                (p + "attn.k.weight", (g["kv_heads"] * hd, H), 1 / np.sqrt(H)),
                (p + "attn.v.weight", (g["kv_heads"] * hd, H), 1 / np.sqrt(H)),
                (p + "attn.o.weight", (H, g["heads"] * hd), 2 / np.sqrt(g["heads"] * hd)),
                (p + "ffn.gate.weight", (I, H), 1 / np.sqrt(H)), (p + "ffn.up.weight", (I, H), 1 / np.sqrt(H)),
                (p + "ffn.down.weight", (H, I), 2 / np.sqrt(I))]
    out.append(("dec.output_norm.weight", (H,), -1))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--geometry", default="bench", choices=["bench", "real"])
    ap.add_argument("--type", default="q8_0", choices=sorted(MATRIX_TYPES), help="the matrices' storage type")
    a = ap.parse_args()
    g = R.GEOMETRIES[a.geometry]
    tokens, _, _ = R.vocabulary(g["vocab"])
    w = StreamingWriter()
    F.write_keys(w, a.geometry, R.control_ids(tokens)["eos"])
    fb = Q.filterbank(g["mels"])
    fb_bytes = fb.astype("<f4").tobytes()
    win = Q.window().astype("<f4").tobytes()
    w.lazy("frontend.mel_filterbank", [fb.shape[1], fb.shape[0]], GGML_F32, len(fb_bytes), lambda: [fb_bytes])
    w.lazy("frontend.window", [len(win) // 4], GGML_F32, len(win), lambda: [win])
    rng = np.random.default_rng(5)
    for name, shape, std in shapes(g):
        add_random_tensor(w, name, shape, R.is_matrix(name), std, a.type, rng)
    w.write(a.out)


if __name__ == "__main__":
    main()
