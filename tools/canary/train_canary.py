#!/usr/bin/python3
"""Trains a small canary model (the reference of canary_ref.py, its weights trained) on the raw
speech of tools/demo_model/make_speech.py, writes it with the reference's writer, and writes the
reference's transcripts of a folder of held-out clips (tools/demo_model/encdec_train.py does the
work; this names the family's geometry, prompt and file).

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_canary.py --data DATA --encoder tests/fixtures/trained/parakeet-ctc.gguf \
        --out build/trained/canary --heldout tests/fixtures/speech_heldout --minutes 20

The decoder reads the family's task prompt (start of transcript, source language, transcribe,
target language, punctuation), the one the library writes for English transcription by default.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import canary_ref as R  # noqa: E402
import encdec_train as E  # noqa: E402


class Canary:
    # The parakeet CTC model's encoder geometry, so that its weights start this one's.
    geometry = dict(n_layers=3, d_model=96, n_heads=4, d_ff=192, conv_kernel=9, sub_channels=16, dec_layers=2,
                    dec_d_model=96, dec_heads=4, dec_ff=256, max_position=96)
    eos = R.EOS
    # The decoder's tensors, for the batched trainer's copy of its arithmetic.
    decoder = dict(token="dec.embed.token.weight", pos="dec.embed.pos_enc", embed_norm="dec.embed.norm",
                   layer="dec.layer.%d.", norms=("norm1", "norm2", "norm3"), out="o", ffn=("ffn.up", "ffn.down"),
                   final_norm="dec.norm", head="dec.head", proj="enc.proj")

    @staticmethod
    def prompt():
        return R.prompt("canary", "en", "en", "asr", True)

    @staticmethod
    def project(m, raw):
        return raw @ m.t["enc.proj.weight"].T + m.t["enc.proj.bias"] if m.proj else raw

    @staticmethod
    def greedy(m, enc):
        return m.greedy(enc, Canary.prompt())[0]

    @staticmethod
    def write(m, path):
        m.writer(variant="canary-words").write(path)


if __name__ == "__main__":
    E.run(R, Canary, E.arguments(__doc__))
