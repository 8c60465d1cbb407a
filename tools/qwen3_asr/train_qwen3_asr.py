#!/usr/bin/python3
"""Trains a small Qwen3-ASR model (the reference of qwen3_asr_ref.py, its weights trained) on the
raw speech of tools/demo_model/make_speech.py, writes it with the family's writer, and writes the
reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_qwen3_asr.py --data DATA --minutes 20 --out build/trained/qwen3-asr \
        --heldout tests/fixtures/speech_heldout

The family's front end (per-utterance log-mels, chunks of 2 x n_window frames through the
convolution stem), its chat prompt with one placeholder an audio row, and its answer: "language
English", the "<asr_text>" marker, the words, "<|im_end|>". Vocabulary: the reference's byte-level
tokens and merges (so that the prompt's words and the language names are single tokens), then one
token a word of the list (" word") that is not one already, then the family's special tokens.

Teacher-forced cross-entropy over the answer; while training only, a CTC head of one piece a word
over the audio rows (it gets the encoder out of its random start sooner; for the first
--dense-part of training also a label a row, each word over the middle of its span) and, for the first
--guide-part of training, the decoder's attention from the step that writes each word drawn to
that word's audio rows (from the synthesiser's word spans). Writes OUT.gguf, OUT.pt (the weights)
and OUT.refs.tsv (clip, the reference's transcript).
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
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import qwen3_asr_ref as R  # noqa: E402
import make_qwen3_asr_fixtures as M  # noqa: E402
import speech_train as T  # noqa: E402

S = T.S
GEOMETRY = "trained"
SPACE = "\u0120"
MELS = 64
N_WINDOW = 50


vocabulary = T.word_vocabulary(R.vocabulary, 2048, "<|filler_", R.SPECIALS, SPACE)

TOKENS = vocabulary()[0]
IDS = {t: i for i, t in enumerate(TOKENS)}
CHAT = R.chat_ids(TOKENS)
EOS = CHAT["im_end"]
ANSWER = [IDS["language"], IDS[SPACE + "English"], CHAT["marker"]]
WORD_IDS = [IDS[SPACE + w] for w in T.words()]
R.GEOMETRIES[GEOMETRY] = dict(enc_layers=3, d_model=96, enc_heads=4, enc_ffn=192, mels=MELS, dh=32,
                              n_window=N_WINDOW, dec_layers=2, hidden=96, inter=192, heads=4, kv_heads=2,
                              head_dim=24, sections=(4, 4, 4), max_pos=4096, vocab=len(TOKENS), theta=10000.0,
                              eps=1e-6)
G = R.GEOMETRIES[GEOMETRY]
R.vocabulary = vocabulary  # the family's writer, with this vocabulary
FB = R.filterbank(MELS)
WIN = R.window()


def mel(samples):
    return R.log_mel(samples, FB, WIN)


def make_weights(seed):
    w = R.make_weights(GEOMETRY, seed)
    for k in w:
        if "norm" in k and k.endswith(".weight") or k == "enc.ln_post.weight":
            w[k][:] = 1.0
        elif k.endswith(".bias"):
            w[k][:] = 0.0
    w["dec.token_embd.weight"] *= 0.3
    w["ctc.weight"] = torch.randn(len(WORD_IDS) + 1, G["hidden"]) * 0.02
    w["ctc.bias"] = torch.zeros(len(WORD_IDS) + 1)
    return w


def audio_row(sample, n_audio):
    """The audio row that holds a sample: chunks of 2 x n_window frames, each its own rows."""
    cf = 2 * N_WINDOW
    tpc = ((N_WINDOW + 1) // 2 + 1) // 2
    frame = int(sample) // R.HOP
    return min(n_audio - 1, (frame // cf) * tpc + (frame % cf) * tpc // cf)


def decoder(ref, x, want_attn):
    """The reference's decoder over a whole sequence, with each layer's attention log-weights."""
    attn = [] if want_attn else None
    return ref.decoder(x, torch.arange(x.shape[0]), attn=attn), attn or []


def make_loss(ref, guide_part, ctc_weight, dense_part):
    rng = np.random.default_rng()
    word_piece = {w: i + 1 for i, w in enumerate(T.words())}

    def loss(m, text, spans=None, frac=1.0):
        words = text.split()
        if any(w not in word_piece for w in words):
            return None
        m = T.spec_augment(rng, m - m.mean()) + m.mean()
        enc = ref.encode(m)
        n_audio = enc.shape[0]
        out = 0.0
        if ctc_weight:
            lp = F.log_softmax(enc @ ref.w["ctc.weight"].t() + ref.w["ctc.bias"], -1)
            y = torch.tensor([word_piece[w] for w in words])
            if spans is not None and frac < dense_part:
                # Each word's middle rows labelled with it, blank elsewhere: a frame classifier's
                # start, which the encoder learns far sooner than CTC's alignment.
                lab = torch.zeros(n_audio, dtype=torch.long)
                for k, (a, b) in zip(y.tolist(), spans):
                    mid, half = (a + b) / 2.0, (b - a) * 0.35
                    lo, hi = audio_row(mid - half, n_audio), audio_row(mid + half, n_audio)
                    lab[lo:hi + 1] = k
                out = out + ctc_weight * 2.0 * F.nll_loss(lp, lab)
            if n_audio >= len(y):
                out = out + ctc_weight * F.ctc_loss(lp[:, None], y[None], torch.tensor([n_audio]), torch.tensor([len(y)]),
                                              blank=0, reduction="sum", zero_infinity=True) / max(1, len(y))
        prompt = R.prompt(CHAT, n_audio)
        target = ANSWER + [IDS[SPACE + w] for w in words] + [EOS]
        ids = prompt + target[:-1]
        emb = ref.w["dec.token_embd.weight"][torch.tensor(ids)]
        x = torch.cat([emb[:R.FIRST_AUDIO], enc, emb[R.FIRST_AUDIO + n_audio:]])
        guide = spans is not None and frac < guide_part
        logits, attn = decoder(ref, x, guide)
        P = len(prompt)
        out = out + F.cross_entropy(logits[P - 1:], torch.tensor(target), reduction="sum") / len(target)
        if guide:
            rows = [(audio_row(a, n_audio), audio_row(b, n_audio) + 1) for a, b in spans]
            rows.append((min(n_audio - 1, rows[-1][1]) if rows else 0, n_audio))
            first = P - 1 + len(ANSWER)  # the step that writes the first word
            g = 0.0
            for lsm in attn:
                p = lsm.exp().mean(0)[first:first + len(rows), R.FIRST_AUDIO:R.FIRST_AUDIO + n_audio]
                mass = torch.stack([p[u, a:b].sum() for u, (a, b) in enumerate(rows)])
                g = g - torch.log(mass + 1e-4).mean()
            out = out + 0.5 * g / len(attn)
        return out
    return loss


def text_of(ids):
    raw = R.detokenize(TOKENS, ids)
    p = raw.find("<asr_text>")
    return " ".join((raw[p + len("<asr_text>"):] if p >= 0 else raw).split())


def transcribe(ref, m, max_new=R.MAX_NEW):
    enc = ref.encode(m)
    toks, _, ended, _ = ref.greedy(enc, R.prompt(CHAT, enc.shape[0]), EOS, max_new=max_new)
    return text_of(toks[:-1] if ended else toks)


def measure(ref, data, limit=None, max_new=R.MAX_NEW):
    """The library's generation budget, unless a quicker look while training."""
    pairs = []
    with torch.no_grad():
        for m, text in [d[:2] for d in data[:limit]]:
            pairs.append((transcribe(ref, m, max_new), text))
    return T.wer(pairs), pairs


def main():
    ap = T.trainer_arguments(__doc__, procs=1)
    ap.add_argument("--guide-part", type=float, default=0.6)
    ap.add_argument("--dense-part", type=float, default=0.5,
                    help="part of training with frame labels for the CTC head")
    ap.add_argument("--ctc", type=float, default=0.5, help="weight of the training-only CTC head")
    a = ap.parse_args()
    torch.set_num_threads(1)
    valid, data = T.training_clips(a, mel, 2, 2)
    w = make_weights(a.seed)
    if a.init:
        T.load_matching(w, a.init)
    ref = R.Reference(w, GEOMETRY)
    train_s = 0.0
    if a.steps:
        params = [v.requires_grad_(True) for v in w.values()]
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, augment=False, measure=lambda: measure(ref, valid, 40, 80)[0], log_every=20,
                   measure_every=300)
        t1 = time.time()
        T.train(params, make_loss(ref, a.guide_part, a.ctc, a.dense_part), data, cfg)
        train_s = time.time() - t1
    T.save_and_measure(a, w, "ctc.", lambda w: R.Reference(w, GEOMETRY),
                       lambda path, w: M.write_gguf(path, w, GEOMETRY, "f32", EOS), measure, valid, mel, train_s)
    return 0


if __name__ == "__main__":
    sys.exit(main())
