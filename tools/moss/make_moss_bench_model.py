#!/usr/bin/env python3
"""Writes a moss model at the benchmark geometry with random Q8_0 matrices.

    make_moss_bench_model.py --out bench-q8.gguf [--geometry bench]

The keys and tensor names are those of the test models (make_moss_fixtures.py); the tensors are
generated and written piece by piece, so the file never has to fit in memory at once (the embedding
alone is 300 million values). No reference output: the benchmark measures speed only.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import moss_ref as R  # noqa: E402
import make_moss_fixtures as F  # noqa: E402
from make_qwen3_asr_bench_model import ROWS_PER_PIECE, StreamingWriter  # noqa: E402
from gguf_write import GGML_F32, GGML_Q8_0  # noqa: E402
from whisper_ref import quantize_q8_0  # noqa: E402


def shapes(g):
    """(name, torch shape, matrix?, standard deviation; -1 for a scale near one) of every tensor."""
    D, Fd, M, H, I, V, hd = g["d_model"], g["enc_ffn"], g["mels"], g["hidden"], g["inter"], g["vocab"], g["head_dim"]
    out = [("enc.conv.0.weight", (D, M, 3), False, 1.5 / np.sqrt(3 * M)), ("enc.conv.0.bias", (D,), False, 0.05),
           ("enc.conv.1.weight", (D, D, 3), False, 1.5 / np.sqrt(3 * D)), ("enc.conv.1.bias", (D,), False, 0.05),
           ("enc.pos_emb.weight", (g["positions"], D), False, 0.5)]
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        out += [(p + "norm_attn.weight", (D,), False, -1), (p + "norm_attn.bias", (D,), False, 0.05),
                (p + "attn.q.weight", (D, D), True, 1.0 / np.sqrt(D)), (p + "attn.q.bias", (D,), False, 0.05),
                (p + "attn.k.weight", (D, D), True, 1.0 / np.sqrt(D)),
                (p + "attn.v.weight", (D, D), True, 1.0 / np.sqrt(D)), (p + "attn.v.bias", (D,), False, 0.05),
                (p + "attn.out.weight", (D, D), True, 0.5 / np.sqrt(D)), (p + "attn.out.bias", (D,), False, 0.05),
                (p + "norm_ffn.weight", (D,), False, -1), (p + "norm_ffn.bias", (D,), False, 0.05),
                (p + "ffn.fc1.weight", (Fd, D), True, 1.0 / np.sqrt(D)), (p + "ffn.fc1.bias", (Fd,), False, 0.05),
                (p + "ffn.fc2.weight", (D, Fd), True, 0.5 / np.sqrt(Fd)), (p + "ffn.fc2.bias", (D,), False, 0.05)]
    out += [("enc.final_norm.weight", (D,), False, -1), ("enc.final_norm.bias", (D,), False, 0.05),
            ("adaptor.fc1.weight", (H, D * g["merge"]), True, 1.0 / np.sqrt(D * g["merge"])),
            ("adaptor.fc1.bias", (H,), False, 0.05), ("adaptor.fc2.weight", (H, H), True, 1.0 / np.sqrt(H)),
            ("adaptor.fc2.bias", (H,), False, 0.05), ("adaptor.norm_out.weight", (H,), False, -1),
            ("adaptor.norm_out.bias", (H,), False, 0.05), ("dec.token_embd.weight", (V, H), True, 1.0)]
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
    out.append(("dec.output_norm.weight", (H,), False, 1.0))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--geometry", default="bench", choices=sorted(R.GEOMETRIES))
    a = ap.parse_args()
    g = R.GEOMETRIES[a.geometry]
    tokens, _ = R.vocabulary(g["vocab"])
    writer = StreamingWriter()
    # The key/values of the test models; the front end computes its own filter bank and window.
    F.write_keys(writer, a.geometry, R.ids(tokens)["endoftext"])
    rng = np.random.default_rng(5)
    for name, shape, matrix, std in shapes(g):
        ext = list(reversed(shape))
        rows, cols = (shape[0], int(np.prod(shape[1:]))) if len(shape) > 1 else (1, shape[0])

        def pieces(rows=rows, cols=cols, matrix=matrix, std=std):
            for r0 in range(0, rows, ROWS_PER_PIECE):
                n = min(ROWS_PER_PIECE, rows - r0)
                if std < 0:
                    v = 1.0 + 0.1 * rng.standard_normal((n, cols), dtype=np.float32)
                else:
                    v = std * rng.standard_normal((n, cols), dtype=np.float32)
                if matrix:
                    d, q = quantize_q8_0(v)
                    blocks = np.empty(d.shape[0], dtype=[("d", "<f2"), ("q", "i1", 32)])
                    blocks["d"], blocks["q"] = d, q
                    yield blocks.tobytes()
                else:
                    yield v.astype("<f4").tobytes()

        nbytes = rows * cols // 32 * 34 if matrix else rows * cols * 4
        writer.lazy(name, ext, GGML_Q8_0 if matrix else GGML_F32, nbytes, pieces)
    writer.write(a.out)


if __name__ == "__main__":
    main()
