#!/usr/bin/env python3
"""Writes a Fun-ASR-Nano model at the published geometry with random Q8_0 matrices, for the benchmark.

    make_funasr_nano_bench_model.py --out real-q8.gguf [--geometry real]

The keys and tensor names are those of the test models (make_funasr_nano_fixtures.py); the tensors
are generated and written piece by piece, so the file never has to fit in memory at once (the
embedding alone is 150 million values). A matrix whose rows are not whole Q8_0 blocks is stored as
F16. No reference output: the benchmark measures speed only.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
import funasr_nano_ref as R  # noqa: E402
import make_funasr_nano_fixtures as F  # noqa: E402
from make_qwen3_asr_bench_model import StreamingWriter, ROWS_PER_PIECE  # noqa: E402
from gguf_write import GGML_F16, GGML_F32, GGML_Q8_0  # noqa: E402
from whisper_ref import quantize_q8_0  # noqa: E402


def shapes(g):
    """(name, torch shape, matrix?, standard deviation; -1 for a scale near one) in the file's order."""
    Di, D, Fd, K = R.d_input(g), g["d_model"], g["d_ff"], g["kernel"]
    L, H, I, V, hd = g["hidden"], g["hidden"], g["inter"], g["vocab"], g["head_dim"]
    out = []

    def sanm(p, d_in):
        out.extend([(p + "norm_attn.weight", (d_in,), False, -1), (p + "norm_attn.bias", (d_in,), False, 0.1),
                    (p + "attn.qkv.weight", (3 * D, d_in), True, 1 / np.sqrt(d_in)),
                    (p + "attn.qkv.bias", (3 * D,), False, 0.02),
                    (p + "attn.out.weight", (D, D), True, 0.5 / np.sqrt(D)), (p + "attn.out.bias", (D,), False, 0.02),
                    (p + "attn.fsmn.weight", (D, 1, K), False, 0.15),
                    (p + "norm_ffn.weight", (D,), False, -1), (p + "norm_ffn.bias", (D,), False, 0.1),
                    (p + "ffn.fc1.weight", (Fd, D), True, 1 / np.sqrt(D)), (p + "ffn.fc1.bias", (Fd,), False, 0.02),
                    (p + "ffn.fc2.weight", (D, Fd), True, 0.5 / np.sqrt(Fd)), (p + "ffn.fc2.bias", (D,), False, 0.02)])

    sanm("enc.encoders0.0.", Di)
    for i in range(g["n_blocks"] - 1):
        sanm("enc.encoders.%d." % i, D)
    out += [("enc.after_norm.weight", (D,), False, -1), ("enc.after_norm.bias", (D,), False, 0.1)]
    for i in range(g["tp_blocks"]):
        sanm("enc.tp_encoders.%d." % i, D)
    out += [("enc.tp_norm.weight", (D,), False, -1), ("enc.tp_norm.bias", (D,), False, 0.1),
            ("adaptor.linear1.weight", (g["pre_ffn"], D), True, 1 / np.sqrt(D)),
            ("adaptor.linear1.bias", (g["pre_ffn"],), False, 0.02),
            ("adaptor.linear2.weight", (L, g["pre_ffn"]), True, 1 / np.sqrt(g["pre_ffn"])),
            ("adaptor.linear2.bias", (L,), False, 0.02)]
    for i in range(g["ad_blocks"]):
        p = "adaptor.blocks.%d." % i
        out += [(p + "norm_attn.weight", (L,), False, -1), (p + "norm_attn.bias", (L,), False, 0.1)]
        for n in ("q", "k", "v", "out"):
            out += [(p + "attn.%s.weight" % n, (L, L), True, 1 / np.sqrt(L)), (p + "attn.%s.bias" % n, (L,), False, 0.02)]
        out += [(p + "norm_ffn.weight", (L,), False, -1), (p + "norm_ffn.bias", (L,), False, 0.1),
                (p + "ffn.fc1.weight", (g["ad_ffn"], L), True, 1 / np.sqrt(L)),
                (p + "ffn.fc1.bias", (g["ad_ffn"],), False, 0.02),
                (p + "ffn.fc2.weight", (L, g["ad_ffn"]), True, 0.5 / np.sqrt(g["ad_ffn"])),
                (p + "ffn.fc2.bias", (L,), False, 0.02)]
    out.append(("dec.token_embd.weight", (V, H), True, 1.0))
    for i in range(g["dec_layers"]):
        p = "dec.layers.%d." % i
        out += [(p + "norm_attn.weight", (H,), False, -1), (p + "norm_ffn.weight", (H,), False, -1),
                (p + "attn.q.weight", (g["heads"] * hd, H), True, 1 / np.sqrt(H)),
                (p + "attn.k.weight", (g["kv_heads"] * hd, H), True, 1 / np.sqrt(H)),
                (p + "attn.v.weight", (g["kv_heads"] * hd, H), True, 1 / np.sqrt(H)),
                (p + "attn.o.weight", (H, g["heads"] * hd), True, 1 / np.sqrt(g["heads"] * hd)),
                (p + "attn.q_norm.weight", (hd,), False, -1), (p + "attn.k_norm.weight", (hd,), False, -1),
                (p + "ffn.gate.weight", (I, H), True, 1 / np.sqrt(H)),
                (p + "ffn.up.weight", (I, H), True, 1 / np.sqrt(H)),
                (p + "ffn.down.weight", (H, I), True, 1 / np.sqrt(I))]
    out.append(("dec.output_norm.weight", (H,), False, 1.0))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--geometry", default="real", choices=sorted(R.GEOMETRIES))
    a = ap.parse_args()
    g = R.GEOMETRIES[a.geometry]
    tokens, _, _ = R.vocabulary(g["vocab"])
    keys = StreamingWriter()
    F.write_keys(keys, a.geometry, tokens.index("<|im_end|>"))
    rng = np.random.default_rng(5)
    for name, shape, matrix, std in shapes(g):
        ext = list(reversed(shape))
        rows, cols = (shape[0], int(np.prod(shape[1:]))) if len(shape) > 1 else (1, shape[0])
        q8 = matrix and cols % 32 == 0
        f16 = matrix and not q8

        def pieces(rows=rows, cols=cols, q8=q8, f16=f16, std=std):
            for r0 in range(0, rows, ROWS_PER_PIECE):
                n = min(ROWS_PER_PIECE, rows - r0)
                if std < 0:
                    v = 1.0 + 0.1 * rng.standard_normal((n, cols), dtype=np.float32)
                else:
                    v = std * rng.standard_normal((n, cols), dtype=np.float32)
                if q8:
                    d, q = quantize_q8_0(v)
                    blocks = np.empty(d.shape[0], dtype=[("d", "<f2"), ("q", "i1", 32)])
                    blocks["d"], blocks["q"] = d, q
                    yield blocks.tobytes()
                elif f16:
                    yield v.astype("<f2").tobytes()
                else:
                    yield v.astype("<f4").tobytes()

        nbytes = rows * cols // 32 * 34 if q8 else rows * cols * (2 if f16 else 4)
        keys.lazy(name, ext, GGML_Q8_0 if q8 else (GGML_F16 if f16 else GGML_F32), nbytes, pieces)
    keys.write(a.out)


if __name__ == "__main__":
    main()
