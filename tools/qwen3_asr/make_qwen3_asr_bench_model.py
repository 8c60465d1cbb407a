#!/usr/bin/env python3
"""Writes a Qwen3-ASR model at the published 0.6B geometry with random Q8_0 (or F16) matrices, for the
benchmark.

    make_qwen3_asr_bench_model.py --out real-q8.gguf [--geometry real] [--type q8_0|f16]

The keys and tensor names are those of the test models (make_qwen3_asr_fixtures.py); the tensors are
generated and written piece by piece, so the file never has to fit in memory at once (the embedding
alone is 150 million values). No reference output: the benchmark measures speed only.
"""

import argparse
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import qwen3_asr_ref as R  # noqa: E402
import make_qwen3_asr_fixtures as F  # noqa: E402
from gguf_write import GGUFWriter, ALIGN, GGML_F16, GGML_F32, GGML_Q8_0, _str  # noqa: E402
from whisper_ref import q8_0_bytes  # noqa: E402

ROWS_PER_PIECE = 4096
GGML_BF16 = 30
MATRIX_TYPES = {"q8_0": GGML_Q8_0, "f16": GGML_F16, "bf16": GGML_BF16}


def matrix_piece(v, kind):
    """The bytes of rows of a matrix (float32 values) stored as kind."""
    if kind == "f16":
        return v.astype("<f2").tobytes()
    if kind == "bf16":
        # The upper half of each float32, rounded to nearest even.
        u = np.ascontiguousarray(v, dtype="<f4").view("<u4")
        return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype("<u2").tobytes()
    return q8_0_bytes(v)


def matrix_nbytes(rows, cols, kind):
    return rows * cols * 2 if kind in ("f16", "bf16") else rows * cols // 32 * 34


def add_random_tensor(w, name, shape, matrix, std, kind, rng):
    """Adds a tensor of random values (normal with deviation std, or 1 +- 0.1 where std < 0) to a
    StreamingWriter, generated piece by piece when the file is written; matrices are stored as kind."""
    rows, cols = (shape[0], int(np.prod(shape[1:]))) if len(shape) > 1 else (1, shape[0])

    def pieces():
        for r0 in range(0, rows, ROWS_PER_PIECE):
            n = min(ROWS_PER_PIECE, rows - r0)
            if std < 0:
                v = 1.0 + 0.1 * rng.standard_normal((n, cols), dtype=np.float32)
            else:
                v = std * rng.standard_normal((n, cols), dtype=np.float32)
            yield matrix_piece(v, kind) if matrix else v.astype("<f4").tobytes()

    nbytes = matrix_nbytes(rows, cols, kind) if matrix else rows * cols * 4
    w.lazy(name, list(reversed(shape)), MATRIX_TYPES[kind] if matrix else GGML_F32, nbytes, pieces)


class StreamingWriter(GGUFWriter):
    """A GGUF writer whose tensors are (name, extents, type, byte count, maker of byte pieces)."""

    def lazy(self, name, ext, gtype, nbytes, pieces):
        self.tensors.append((name, list(ext), gtype, (nbytes, pieces)))

    def write(self, path):
        with open(path, "wb") as f:
            f.write(b"GGUF")
            f.write(struct.pack("<IQQ", 3, len(self.tensors), len(self.kv)))
            for key, vtype, payload in self.kv:
                f.write(_str(key))
                f.write(struct.pack("<I", vtype))
                f.write(payload)
            offset, offsets = 0, []
            for _, _, _, (nbytes, _) in self.tensors:
                offsets.append(offset)
                offset = (offset + nbytes + ALIGN - 1) // ALIGN * ALIGN
            for (name, ext, gtype, _), off in zip(self.tensors, offsets):
                f.write(_str(name))
                f.write(struct.pack("<I", len(ext)))
                f.write(struct.pack("<%dQ" % len(ext), *ext))
                f.write(struct.pack("<IQ", gtype, off))
            pos = f.tell()
            f.write(b"\0" * ((ALIGN - pos % ALIGN) % ALIGN))
            for _, _, _, (nbytes, pieces) in self.tensors:
                written = 0
                for piece in pieces():
                    f.write(piece)
                    written += len(piece)
                assert written == nbytes
                f.write(b"\0" * ((ALIGN - nbytes % ALIGN) % ALIGN))


def shapes(g):
    """(name, torch shape, matrix?, standard deviation) of every tensor, in the file's order."""
    E, O, H, I, V, dh, hd = g["d_model"], g["hidden"], g["hidden"], g["inter"], g["vocab"], g["dh"], g["head_dim"]
    out = []
    cin = 1
    for i in range(3):
        out.append(("enc.conv.%d.weight" % i, (dh, cin, 3, 3), False, 1.5 / np.sqrt(cin * 9)))
        out.append(("enc.conv.%d.bias" % i, (dh,), False, 0.05))
        cin = dh
    out.append(("enc.conv_out.weight", (E, dh * R.f3(g["mels"])), True, 1.0 / np.sqrt(dh * R.f3(g["mels"]))))
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        out += [(p + "norm_attn.weight", (E,), False, -1), (p + "norm_attn.bias", (E,), False, 0.05)]
        for n in ("q", "k", "v", "out"):
            out += [(p + "attn.%s.weight" % n, (E, E), True, 1.0 / np.sqrt(E)), (p + "attn.%s.bias" % n, (E,), False, 0.05)]
        out += [(p + "norm_ffn.weight", (E,), False, -1), (p + "norm_ffn.bias", (E,), False, 0.05),
                (p + "ffn.fc1.weight", (g["enc_ffn"], E), True, 1.0 / np.sqrt(E)),
                (p + "ffn.fc1.bias", (g["enc_ffn"],), False, 0.05),
                (p + "ffn.fc2.weight", (E, g["enc_ffn"]), True, 0.5 / np.sqrt(g["enc_ffn"])),
                (p + "ffn.fc2.bias", (E,), False, 0.05)]
    out += [("enc.ln_post.weight", (E,), False, -1), ("enc.ln_post.bias", (E,), False, 0.05),
            ("enc.proj1.weight", (E, E), True, 1.0 / np.sqrt(E)), ("enc.proj1.bias", (E,), False, 0.05),
            ("enc.proj2.weight", (O, E), True, 1.0 / np.sqrt(E)), ("enc.proj2.bias", (O,), False, 0.05),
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
    out.append(("dec.output_norm.weight", (H,), False, 1.0))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--geometry", default="real", choices=sorted(R.GEOMETRIES))
    ap.add_argument("--type", default="q8_0", choices=sorted(MATRIX_TYPES), help="the matrices' storage type")
    a = ap.parse_args()
    g = R.GEOMETRIES[a.geometry]
    tokens, _, _ = R.vocabulary(g["vocab"])
    # The key/values of the test models, without their tensors.
    keys = StreamingWriter()
    F.write_keys(keys, a.geometry, R.chat_ids(tokens)["im_end"])
    rng = np.random.default_rng(5)
    for name, shape, matrix, std in shapes(g):
        add_random_tensor(keys, name, shape, matrix, std, a.type, rng)
    keys.write(a.out)


if __name__ == "__main__":
    main()
