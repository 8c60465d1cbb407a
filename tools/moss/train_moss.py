#!/usr/bin/python3
"""Trains a small moss model (the reference of moss_ref.py, its weights trained) on the raw speech
of tools/demo_model/make_speech.py, writes it with the family's writer, and writes the reference's
transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_moss.py --data DATA --encoder resources/models/pravik-demo-en.gguf --minutes 20 \
        --out build/trained/moss --heldout tests/fixtures/speech_heldout

The family's front end (log-mels of 80 bands through the filter bank and window the file stores,
"global" normalisation), chunks of 4 s through a Whisper-style encoder of 4 layers of 192 (the
stride-2 convolution stem: 20 ms a frame) in the geometry of the demo model, so that --encoder can
start it from that model's file, four frames joined into an audio embedding (80 ms), and
a decoder of 2 layers of 96 after the family's prompt: the fixed prefix ids, one position an audio
embedding with the spoken seconds in digit tokens after every second of them, the fixed suffix ids.
The answer is a transcript of one speaker, "[S1]" and the words, ended by "<|im_end|>".
Vocabulary: the ten digits, the family's special tokens, the prompt's three words, the speaker
tag, then one token a word of the list (" word").

Teacher-forced cross-entropy over the answer; while training only, a CTC head of one piece a word
over the audio embeddings, its word rows the decoder's token embeddings of the words (for the first --dense-part of training also a label an embedding, each
word over the middle of its span) and, for the first --guide-part of training, the decoder's
attention from the step that writes each word drawn to that word's audio positions (from the
synthesiser's word spans). Writes OUT.gguf, OUT.pt (the weights) and OUT.refs.tsv (clip, the
reference's transcript as the family's grammar reads it).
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
import moss_ref as R  # noqa: E402
import make_moss_fixtures as M  # noqa: E402
import speech_train as T  # noqa: E402

Q = R.Q
GEOMETRY = "trained"
SPACE = "\u0120"
MELS = 80
CHUNK = 4 * R.SAMPLE_RATE
MERGE = 4
SAMPLES_PER_ROW = 2 * R.HOP * MERGE
SPEAKER = "[S1]"


def vocabulary(n_vocab=None):
    toks = [str(d) for d in range(10)] + list(R.SPECIALS) + [SPACE + "w0", SPACE + "w1", SPACE + "w2", SPEAKER]
    toks += [SPACE + w for w in T.words()]
    types = [1] * 10 + [3] * len(R.SPECIALS) + [1] * (len(toks) - 10 - len(R.SPECIALS))
    assert n_vocab is None or n_vocab == len(toks)
    return toks, types


TOKENS = vocabulary()[0]
IDS = {t: i for i, t in enumerate(TOKENS)}
EOS = IDS["<|im_end|>"]
CHAT = R.ids(TOKENS)
WORD_IDS = [IDS[SPACE + w] for w in T.words()]
R.GEOMETRIES[GEOMETRY] = dict(enc_layers=4, d_model=192, enc_heads=4, enc_ffn=768, mels=MELS, merge=MERGE,
                              chunk=CHUNK, positions=CHUNK // (2 * R.HOP), dec_layers=2, hidden=96, inter=192,
                              heads=4, kv_heads=2, head_dim=24, max_pos=4096, vocab=len(TOKENS), theta=10000.0,
                              eps=1e-6, rate=12.5, every=1)
G = R.GEOMETRIES[GEOMETRY]
R.vocabulary = vocabulary  # the family's writer, with this vocabulary
FB = Q.filterbank(MELS)
WIN = Q.window()


def chunk_mels(samples):
    """The log-mels of each chunk of the clip (padded with silence) and the clip's length."""
    out = []
    for start in range(0, len(samples), CHUNK):
        chunk = np.zeros(CHUNK, dtype=np.float32)
        real = samples[start:start + CHUNK]
        chunk[:len(real)] = real
        out.append(R.log_mel(chunk, FB, WIN))
    return np.stack(out), len(samples)


def encode(ref, feat):
    """The reference's encode() on chunk_mels() of a clip: the audio embeddings."""
    mels, n = feat
    kept = []
    for i, mel in enumerate(mels):
        real = min(CHUNK, n - i * CHUNK)
        kept.append(ref.encoder(mel)[:R.tokens_for_samples(real, G) * MERGE])
    return ref.adaptor(torch.cat(kept))


def make_weights(seed):
    w = R.make_weights(GEOMETRY, seed)
    for k in w:
        if "norm" in k and k.endswith(".weight"):
            w[k][:] = 1.0
        elif k.endswith(".bias"):
            w[k][:] = 0.0
    w["enc.pos_emb.weight"] *= 0.05
    w["dec.token_embd.weight"] *= 0.3
    w["ctc.weight"] = torch.randn(1, G["hidden"]) * 0.02  # the blank's row; the words' are the embeddings
    w["ctc.bias"] = torch.zeros(len(T.words()) + 1)
    return w


def load_encoder(w, path):
    """The encoder of a trained Whisper-style model file (the demo model's: the same tensor names,
    its positions the learned table's start)."""
    n = 0
    for k, v in T.C.read_gguf_tensors(path).items():
        if k.startswith("enc.") and k in w and w[k].shape == v.shape:
            w[k].copy_(v)
            n += 1
    print("encoder: %d tensors from %s" % (n, path), flush=True)


def make_loss(ref, guide_part, ctc_weight, dense_part):
    rng = np.random.default_rng()
    word_piece = {w: i + 1 for i, w in enumerate(T.words())}

    def loss(feat, text, spans=None, frac=1.0):
        words = text.split()
        if any(w not in word_piece for w in words):
            return None
        mels, n = feat
        mels = np.stack([T.spec_augment(rng, m - m.mean()) + m.mean() for m in mels])
        emb = encode(ref, (mels, n))
        n_audio = emb.shape[0]
        out = 0.0
        y = torch.tensor([word_piece[w] for w in words])
        # The head's word rows are the decoder's embeddings of the words: what teaches the encoder
        # the words also puts each word's audio embeddings near its token, which the decoder then
        # learns to copy far sooner than to read an unrelated code.
        head = torch.cat([ref.w["ctc.weight"][:1], ref.w["dec.token_embd.weight"][WORD_IDS]])
        lp = F.log_softmax(emb @ head.t() + ref.w["ctc.bias"], -1)
        if spans is not None and frac < dense_part:
            # Each word's middle rows labelled with it, blank elsewhere: a frame classifier's start,
            # which the encoder learns far sooner than CTC's alignment.
            lab = torch.zeros(n_audio, dtype=torch.long)
            for k, (a, b) in zip(y.tolist(), spans):
                mid, half = (a + b) / 2.0, (b - a) * 0.35
                lo = min(n_audio - 1, int(mid - half) // SAMPLES_PER_ROW)
                hi = min(n_audio - 1, int(mid + half) // SAMPLES_PER_ROW)
                lab[lo:hi + 1] = k
            out = out + ctc_weight * 2.0 * F.nll_loss(lp, lab)
        if n_audio >= len(y):
            out = out + ctc_weight * F.ctc_loss(lp[:, None], y[None], torch.tensor([n_audio]), torch.tensor([len(y)]),
                                                blank=0, reduction="sum", zero_infinity=True) / max(1, len(y))
        prompt, positions = R.prompt(G, CHAT, n_audio)
        target = [IDS[SPEAKER]] + [IDS[SPACE + w] for w in words] + [EOS]
        ids = prompt + target[:-1]
        x = ref.w["dec.token_embd.weight"][torch.tensor(ids)]
        x = x.index_copy(0, torch.tensor(positions), emb)
        guide = spans is not None and frac < guide_part
        logits, attn = T.qwen_decoder(ref, x, guide, Q.rms, Q.rope, "dec.blocks.")
        P = len(prompt)
        out = out + F.cross_entropy(logits[P - 1:], torch.tensor(target), reduction="sum") / len(target)
        if guide:
            cols = torch.tensor(positions)
            g = T.guided_attention([lsm[:, :, cols] for lsm in attn], spans, n_audio, SAMPLES_PER_ROW, P)
            out = out + 0.5 * g
        return out
    return loss


def text_of(ids, n_samples):
    raw = R.detokenize(TOKENS, ids)
    parsed = R.parse_transcript(raw, n_samples * 1000 // R.SAMPLE_RATE)
    return " ".join((parsed[2] if parsed is not None else raw).split())


def transcribe(ref, feat, max_new=None):
    with torch.no_grad():
        emb = encode(ref, feat)
        ids, positions = R.prompt(G, CHAT, emb.shape[0])
        budget = min(R.budget(emb.shape[0]), G["max_pos"] - len(ids))
        toks, _, ended, _ = ref.greedy(emb, ids, positions, EOS, min(budget, max_new or budget))
    return text_of(toks[:-1] if ended else toks, feat[1])


def measure(ref, data, limit=None, max_new=None):
    pairs = [(transcribe(ref, f, max_new), t) for f, t in [d[:2] for d in data[:limit]]]
    return T.wer(pairs), pairs


def main():
    ap = T.trainer_arguments(__doc__, procs=2)
    ap.add_argument("--encoder", help="a trained Whisper-style model file to start the encoder from")
    ap.add_argument("--guide-part", type=float, default=0.5)
    ap.add_argument("--dense-part", type=float, default=0.5,
                    help="part of training with frame labels for the CTC head")
    ap.add_argument("--ctc", type=float, default=0.5, help="weight of the training-only CTC head")
    a = ap.parse_args()
    torch.set_num_threads(1)
    valid, data = T.training_clips(a, chunk_mels, 2, 2)
    w = make_weights(a.seed)
    if a.encoder:
        load_encoder(w, a.encoder)
    if a.init:
        T.load_matching(w, a.init)
    ref = R.Reference(w, GEOMETRY)
    train_s = 0.0
    if a.steps:
        params = [v.requires_grad_(True) for v in w.values()]
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, augment=False, measure=lambda: measure(ref, valid, 40, 60)[0], log_every=20,
                   measure_every=200)
        t1 = time.time()
        T.train(params, make_loss(ref, a.guide_part, a.ctc, a.dense_part), data, cfg)
        train_s = time.time() - t1
    T.save_and_measure(a, w, "ctc.", lambda w: R.Reference(w, GEOMETRY),
                       lambda path, w: M.write_gguf(path, w, GEOMETRY, "f32", EOS), measure, valid, chunk_mels, train_s)
    return 0


if __name__ == "__main__":
    sys.exit(main())
