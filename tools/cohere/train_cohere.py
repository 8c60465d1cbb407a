#!/usr/bin/python3
"""Trains a small cohere model (the reference of cohere_ref.py, its weights trained) on the raw
speech of tools/demo_model/make_speech.py, writes it with the reference's writer, and writes the
reference's transcripts of a folder of held-out clips (tools/demo_model/encdec_train.py does the
work; this names the family's geometry, prompt and file).

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_cohere.py --data DATA --encoder tests/fixtures/trained/parakeet-ctc.gguf \
        --out build/trained/cohere --heldout tests/fixtures/speech_heldout --minutes 20

The decoder reads the family's English prompt of ten special tokens; its head is the token
embedding.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import cohere_ref as R  # noqa: E402
import encdec_train as E  # noqa: E402


class Cohere:
    # The parakeet CTC model's encoder geometry, so that its weights start this one's.
    geometry = dict(n_layers=3, d_model=96, n_heads=4, d_ff=192, conv_kernel=9, sub_channels=16, dec_layers=2,
                    dec_hidden=96, dec_heads=4, dec_inner=256, max_seq_len=96)
    eos = R.EOS
    # The decoder's tensors, for the batched trainer's copy of its arithmetic (no head of its own:
    # the token embedding and head.bias).
    decoder = dict(token="dec.embed.token.weight", pos="dec.embed.pos_enc", embed_norm="dec.embed.norm",
                   layer="dec.blocks.%d.", norms=("norm_self", "norm_cross", "norm_ff"), out="out",
                   ffn=("ff.dense_in", "ff.dense_out"), final_norm="dec.final_norm", head=None, proj="enc_dec_proj")

    @staticmethod
    def prompt():
        return R.prompt("en")

    @staticmethod
    def project(m, raw):
        return raw @ m.t["enc_dec_proj.weight"].T + m.t["enc_dec_proj.bias"]

    @staticmethod
    def greedy(m, enc):
        return m.greedy(enc, "en")[0]

    @staticmethod
    def write(m, path):
        m.writer(variant="cohere-words").write(path)


if __name__ == "__main__":
    E.run(R, Cohere, E.arguments(__doc__))
