#!/usr/bin/env python3
"""Writes a realtime Voxtral model with random Q8_0 (or F16) matrices for the benchmark.

    make_voxtral_realtime_bench_model.py --out bench-q8.gguf [--geometry bench] [--type q8_0|f16]

The "bench" geometry has the released model's widths and vocabulary with two encoder and two decoder
layers (the released 32 + 26 layers are about 4.7 GB at eight bits, more than a shared test machine
holds); "real" writes the whole released geometry. Keys and tensor names are those of the test
models (make_voxtral_realtime_fixtures.py); tensors are generated and written piece by piece, so the
file never has to fit in memory at once. No reference output: the benchmark measures speed only.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import voxtral_realtime_ref as R  # noqa: E402
import make_voxtral_realtime_fixtures as F  # noqa: E402
import qwen3_asr_ref as Q  # noqa: E402
from make_qwen3_asr_bench_model import MATRIX_TYPES, StreamingWriter, add_random_tensor  # noqa: E402
from gguf_write import GGML_F32  # noqa: E402


def shapes(g):
    """(name, torch shape, matrix?, standard deviation; -1 for a norm scale) in the file's order."""
    E, M, G, A = g["d_model"], g["mels"], g["enc_ffn"], g["enc_heads"] * g["head_dim"]
    D, I, V, hd, k, H = g["hidden"], g["inter"], g["vocab"], g["dec_head_dim"], g["downsample"], g["ada"]
    out = [("enc.conv.0.weight", (E, M, 3), False, 1.0 / np.sqrt(3 * M)), ("enc.conv.0.bias", (E,), False, 0.05),
           ("enc.conv.1.weight", (E, E, 3), False, 1.0 / np.sqrt(3 * E)), ("enc.conv.1.bias", (E,), False, 0.05),
           ("enc.final_norm.weight", (E,), False, -1)]
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        out += [(p + "norm_attn.weight", (E,), False, -1), (p + "attn.q.weight", (A, E), True, 1 / np.sqrt(E)),
                (p + "attn.q.bias", (A,), False, 0.05), (p + "attn.k.weight", (A, E), True, 1 / np.sqrt(E)),
                (p + "attn.v.weight", (A, E), True, 1 / np.sqrt(E)), (p + "attn.v.bias", (A,), False, 0.05),
                (p + "attn.out.weight", (E, A), True, 0.5 / np.sqrt(A)), (p + "attn.out.bias", (E,), False, 0.05),
                (p + "norm_ffn.weight", (E,), False, -1), (p + "ffn.gate.weight", (G, E), True, 1 / np.sqrt(E)),
                (p + "ffn.up.weight", (G, E), True, 1 / np.sqrt(E)),
                (p + "ffn.down.weight", (E, G), True, 0.5 / np.sqrt(G)), (p + "ffn.down.bias", (E,), False, 0.05)]
    out += [("proj.linear_1.weight", (D, E * k), True, 1 / np.sqrt(E * k)),
            ("proj.linear_2.weight", (D, D), True, 4 / np.sqrt(D)), ("dec.token_embd.weight", (V, D), True, 1.0)]
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        out += [(p + "norm_attn.weight", (D,), False, -1), (p + "norm_ffn.weight", (D,), False, -1),
                (p + "attn.q.weight", (g["heads"] * hd, D), True, 1 / np.sqrt(D)),
                (p + "attn.k.weight", (g["kv_heads"] * hd, D), True, 1 / np.sqrt(D)),
                (p + "attn.v.weight", (g["kv_heads"] * hd, D), True, 1 / np.sqrt(D)),
                (p + "attn.o.weight", (D, g["heads"] * hd), True, 2 / np.sqrt(g["heads"] * hd)),
                (p + "ffn.gate.weight", (I, D), True, 1 / np.sqrt(D)), (p + "ffn.up.weight", (I, D), True, 1 / np.sqrt(D)),
                (p + "ffn.down.weight", (D, I), True, 2 / np.sqrt(I)),
                (p + "ada.linear_1.weight", (H, D), True, 1 / np.sqrt(D)),
                (p + "ada.linear_2.weight", (D, H), True, 0.5 / np.sqrt(H))]
    out.append(("dec.output_norm.weight", (D,), False, -1))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--geometry", default="bench", choices=sorted(R.GEOMETRIES))
    ap.add_argument("--type", default="q8_0", choices=sorted(MATRIX_TYPES), help="the matrices' storage type")
    a = ap.parse_args()
    g = R.GEOMETRIES[a.geometry]
    tokens, _, _ = R.vocabulary(g["vocab"])
    w = StreamingWriter()
    F.write_keys(w, a.geometry, R.control_ids(tokens)["eos"])
    fb = Q.filterbank(g["mels"]).astype("<f4").tobytes()
    win = Q.window().astype("<f4").tobytes()
    w.lazy("frontend.mel_filterbank", [R.N_FFT // 2 + 1, g["mels"]], GGML_F32, len(fb), lambda: [fb])
    w.lazy("frontend.window", [R.WIN], GGML_F32, len(win), lambda: [win])
    rng = np.random.default_rng(5)
    for name, shape, matrix, std in shapes(g):
        add_random_tensor(w, name, shape, matrix, std, a.type, rng)
    w.lazy("dec.time_embed.inv_freq", [g["hidden"] // 2], GGML_F32, g["hidden"] // 2 * 4,
           lambda: [R.inv_freq(g).astype("<f4").tobytes()])
    w.write(a.out)


if __name__ == "__main__":
    main()
