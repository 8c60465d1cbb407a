#!/usr/bin/python3
"""Trains a small Fun-ASR-Nano model (the reference of funasr_nano_ref.py, its weights trained) on
the raw speech of tools/demo_model/make_speech.py, writes it with the family's writer, and writes
the reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_funasr_nano.py --data DATA --encoder tests/fixtures/trained/sensevoice.gguf --minutes 20 \
        --out build/trained/funasr-nano --heldout tests/fixtures/speech_heldout

The family's front end (Kaldi filter banks of 80 bands stacked seven frames every six, no CMVN),
its SAN-M encoder in the geometry of the trained SenseVoice model (5 blocks and 1 "tp" block of
128), so that --encoder can start it from that model's file, the linear adaptor with its blocks,
and a causal decoder of 2 layers of 96 after the family's chat prompt (the Chinese instruction for
a transcript without text normalisation), every adaptor row an audio position. The answer is the
words, ended by "<|im_end|>". Vocabulary: the reference's byte-level tokens and merges, one token
a word of the list (" word") that is not one already, then the family's special tokens.

Teacher-forced cross-entropy over the answer; while training only, a CTC head of one piece a word
over the encoder frames (started from the SenseVoice model's head, so the encoder keeps what it
knows while its first layer learns features without CMVN) and, for the first --guide-part of
training, the decoder's attention from the step that writes each word drawn to that word's audio
rows (from the synthesiser's word spans). Writes OUT.gguf, OUT.pt (the weights) and OUT.refs.tsv
(clip, the reference's transcript).
"""
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
sys.path.insert(0, os.path.join(HERE, "..", "sensevoice"))
import funasr_nano_ref as R  # noqa: E402
import make_funasr_nano_fixtures as M  # noqa: E402
import speech_train as T  # noqa: E402
import demo_common as C  # noqa: E402
import sensevoice_ref as SV  # noqa: E402
from train_sensevoice import fbank_lfr  # noqa: E402

GEOMETRY = "trained"
SPACE = "\u0120"
SAMPLES_PER_ROW = R.HOP * 6

vocabulary = T.word_vocabulary(R.vocabulary, 2048, "<|filler_", R.SPECIALS, SPACE)

TOKENS, _, MERGES = vocabulary()
IDS = {t: i for i, t in enumerate(TOKENS)}
EOS = IDS["<|im_end|>"]
WORD_IDS = [IDS[SPACE + w] for w in T.words()]
R.GEOMETRIES[GEOMETRY] = dict(n_blocks=5, tp_blocks=1, d_model=128, enc_heads=4, d_ff=256, kernel=11, num_mels=80,
                              lfr_m=7, lfr_n=6, ad_blocks=1, pre_ffn=192, ad_heads=4, ad_ffn=192, dec_layers=2,
                              hidden=96, inter=192, heads=4, kv_heads=2, head_dim=24, vocab=len(TOKENS), max_pos=4096,
                              theta=10000.0, eps=1e-6)
G = R.GEOMETRIES[GEOMETRY]
R.vocabulary = vocabulary  # the family's writer, with this vocabulary
HEAD, PREFIX_LEN = R.prompt(TOKENS, MERGES, 0)
SUFFIX = HEAD[PREFIX_LEN:]
HEAD = HEAD[:PREFIX_LEN]


def prompt(n_audio):
    return HEAD + [0] * n_audio + SUFFIX


def reference_features(samples):
    return R.fbank_lfr(samples, G["num_mels"], G["lfr_m"], G["lfr_n"]).astype(np.float32)


def make_weights(seed):
    w = {k: torch.from_numpy(v.copy()) for k, v in R.make_weights(GEOMETRY, seed).items()}
    for k in w:
        if "norm" in k and k.endswith(".weight"):
            w[k][:] = 1.0
        elif k.endswith(".bias"):
            w[k][:] = 0.0
    w["dec.token_embd.weight"] *= 0.3
    w["ctc.weight"] = torch.randn(len(WORD_IDS) + 1, G["d_model"]) * 0.02
    w["ctc.bias"] = torch.zeros(len(WORD_IDS) + 1)
    return w


def load_encoder(w, path):
    """The SAN-M encoder and CTC head of a trained SenseVoice model file (the same tensor names; its
    head's rows of the blank and of the words become this head's)."""
    src = C.read_gguf_tensors(path)
    n = 0
    for k, v in src.items():
        if k.startswith("enc.") and k in w and w[k].shape == v.shape:
            w[k].copy_(v)
            n += 1
    first_word = 3 + len(SV.CONTROL)
    rows = [0] + list(range(first_word, first_word + len(WORD_IDS)))
    w["ctc.weight"].copy_(src["ctc.head.weight"][rows])
    w["ctc.bias"].copy_(src["ctc.head.bias"][rows])
    print("encoder: %d tensors from %s" % (n, path), flush=True)


def make_loss(ref, guide_part, ctc_weight, mean):
    rng = np.random.default_rng()
    word_piece = {w: i + 1 for i, w in enumerate(T.words())}

    def loss(feat, text, spans=None, frac=1.0):
        words = text.split()
        if any(w not in word_piece for w in words):
            return None
        feat = T.spec_augment(rng, (feat - mean).T).T + mean
        enc = ref.encode(feat)
        n_audio = enc.shape[0]
        out = 0.0
        y = torch.tensor([word_piece[w] for w in words])
        if ctc_weight and n_audio >= len(y):
            lp = F.log_softmax(enc @ ref.w["ctc.weight"].t() + ref.w["ctc.bias"], -1)
            out = out + ctc_weight * F.ctc_loss(lp[:, None], y[None], torch.tensor([n_audio]), torch.tensor([len(y)]),
                                                blank=0, reduction="sum", zero_infinity=True) / max(1, len(y))
        rows = ref.adapt(enc)
        target = [IDS[SPACE + w] for w in words] + [EOS]
        ids = prompt(n_audio) + target[:-1]
        emb = ref.w["dec.token_embd.weight"][torch.tensor(ids)]
        x = torch.cat([emb[:PREFIX_LEN], rows, emb[PREFIX_LEN + n_audio:]])
        guide = spans is not None and frac < guide_part
        logits, attn = T.qwen_decoder(ref, x, guide, R.rms, R.rope, "dec.layers.")
        P = len(ids) - len(target) + 1
        out = out + F.cross_entropy(logits[P - 1:], torch.tensor(target), reduction="sum") / len(target)
        if guide:
            g = 0.0
            for lsm in attn:
                g = g + T.guided_attention([lsm[:, :, PREFIX_LEN:PREFIX_LEN + n_audio]], spans, n_audio,
                                           SAMPLES_PER_ROW, P - 1)
            out = out + 0.5 * g / len(attn)
        return out
    return loss


def text_of(ids):
    return " ".join(R.detokenize(TOKENS, ids).split())


def transcribe(ref, feat, max_new=R.MAX_NEW):
    with torch.no_grad():
        rows = ref.adapt(ref.encode(feat))
        toks, _, ended, _ = ref.greedy(rows, prompt(rows.shape[0]), PREFIX_LEN, EOS, max_new=max_new)
    return text_of(toks[:-1] if ended else toks)


def measure(ref, data, limit=None, max_new=R.MAX_NEW):
    pairs = [(transcribe(ref, f, max_new), t) for f, t in [d[:2] for d in data[:limit]]]
    return T.wer(pairs), pairs


def main():
    ap = T.trainer_arguments(__doc__, procs=2, lr=1.5e-3)
    ap.add_argument("--encoder", help="a trained SenseVoice model file to start the encoder from")
    ap.add_argument("--guide-part", type=float, default=0.5)
    ap.add_argument("--ctc", type=float, default=0.5, help="weight of the training-only CTC head")
    a = ap.parse_args()
    torch.set_num_threads(1)
    valid, data = T.training_clips(a, fbank_lfr, 2, 2)
    w = make_weights(a.seed)
    if a.encoder:
        load_encoder(w, a.encoder)
    if a.init:
        T.load_matching(w, a.init)
    ref = R.Reference({k: v.numpy() for k, v in w.items()}, GEOMETRY)
    ref.w = w  # the reference computes with the trained tensors themselves
    train_s = 0.0
    if a.steps:
        mean = np.mean(np.concatenate([d[0] for d in data[:500]]), axis=0).astype(np.float32)
        params = [v.requires_grad_(True) for v in w.values()]
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, augment=False, measure=lambda: measure(ref, valid, 40, 60)[0], log_every=20,
                   measure_every=200)
        t1 = time.time()
        T.train(params, make_loss(ref, a.guide_part, a.ctc, mean), data, cfg)
        train_s = time.time() - t1
    T.save_and_measure(a, w, "ctc.", lambda w: R.Reference(w, GEOMETRY),
                       lambda path, w: M.write_gguf(path, w, GEOMETRY, "f32", EOS), measure, valid, reference_features, train_s, convert=lambda v: v.numpy())
    return 0


if __name__ == "__main__":
    sys.exit(main())
