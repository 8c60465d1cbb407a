#!/usr/bin/python3
"""Trains a small one-pass Granite speech model (the reference of granite_nar_ref.py, its weights
trained) on the raw speech of tools/demo_model/make_speech.py, writes it with the family's writer,
and writes the reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_granite_nar.py --data DATA --minutes 20 --out build/trained/granite-nar \
        --heldout tests/fixtures/speech_heldout

The family's front end (per-utterance log-mels stacked in pairs). Vocabulary: the family's 256
byte-level tokens, then one token a word of the list ("\u0120word", a space and the word), then the
family's special tokens; the byte-pair CTC head is one wider (its blank first). The character CTC
head after the middle layer writes a blank, a space, an apostrophe and the letters.

Three losses: CTC of the characters at the middle layer; CTC of the word tokens over the byte-pair
logits pooled as the hypothesis pools them (windows of frames weighted by how likely each frame is
not blank); for the first --warm of training also a label a frame for both heads, over the middle of
each word's span in the synthesiser's word spans (dense_labels);
and the decoder's slots, given a hypothesis of the right length (the model's own when it has one,
else the spoken words with some of them swapped for others), trained to write the spoken words.
The convolution module's batch norm keeps running statistics of 0 and 1 (an affine map, as
inference reads it). Writes OUT.gguf, OUT.pt (the weights) and OUT.refs.tsv (clip, the reference's
transcript).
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
import granite_nar_ref as R  # noqa: E402
import make_granite_nar_fixtures as M  # noqa: E402
import speech_train as T  # noqa: E402

S = T.S
GEOMETRY = "trained"
SPACE = "\u0120"  # the byte-level alphabet's space
CHARS = ["_", " ", "'"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
MELS = 64
# One pooled step of the hypothesis: 4 frames, each two 10 ms mel frames.
SAMPLES_PER_STEP = 160 * 2 * 4


def tokens():
    alpha = R.G.byte_alphabet()
    toks = [alpha[b] for b in range(256)] + [SPACE + w for w in T.words()]
    return toks + list(R.G.SPECIALS)


def merges():
    """Byte-pair merges that build each word token from its letters."""
    out, seen = [], set()
    for w in T.words():
        piece = SPACE
        for ch in w:
            rule = piece + " " + ch
            if rule not in seen:
                seen.add(rule)
                out.append(rule)
            piece += ch
    return out


def geometry():
    v = len(tokens())
    return dict(enc_layers=4, hidden=96, enc_heads=4, enc_head_dim=24, mels=MELS, ctc=len(CHARS), bpe=v + 1, pool=4,
                blank=0, ff_mult=2, kernel=15, expansion=2, max_pos=50, context=50, layers=[-1, 2], prj_layers=1,
                prj_hidden=96, mlp_ratio=2, prj_heads=4, block=10, downsample=5, dec_layers=2, dec_hidden=96,
                dec_inter=192, heads=4, kv_heads=2, head_dim=24, vocab=v, max_positions=4096, theta=10000.0,
                eps=1e-5, emb_mult=2.0, logits_scaling=2.0, attn_mult=1.0 / np.sqrt(24.0), residual_mult=0.5,
                prj_eps=1e-5)


R.GEOMETRIES[GEOMETRY] = geometry()
G = R.GEOMETRIES[GEOMETRY]
TOKENS = tokens()
IDS = {t: i for i, t in enumerate(TOKENS)}
EOS = IDS[R.EOS]
CHAR_IDS = {c: i for i, c in enumerate(CHARS)}


def vocabulary(n_vocab):
    assert n_vocab == len(TOKENS)
    return TOKENS, [1] * (len(TOKENS) - len(R.G.SPECIALS)) + [3] * len(R.G.SPECIALS), merges()


# The family's writer, with this vocabulary and this model's character set.
R.vocabulary = vocabulary


def write_keys(w, g, name, mutate=None):
    real_array = w.array

    def array(key, kind, values):
        if key == "stt.granite_nar.ctc_chars":
            values = CHARS
        return real_array(key, kind, values)
    w.array = array
    M_write_keys(w, g, name, mutate)


M_write_keys = M.write_keys
M.write_keys = write_keys


def feat(samples):
    return R.features(samples, MELS)[1]


def make_weights(seed):
    w = R.make_weights(GEOMETRY, seed)
    for k in w:
        if "norm" in k and k.endswith(".weight"):
            w[k][:] = 1.0
        elif "norm" in k and k.endswith(".bias"):
            w[k][:] = 0.0
        elif k.endswith("conv_bn.running_mean") or k.endswith("conv_bn.bias"):
            w[k][:] = 0.0
        elif k.endswith("conv_bn.running_var") or k.endswith("conv_bn.weight"):
            w[k][:] = 1.0
        elif k.endswith(".bias"):
            w[k][:] = 0.0
    w["enc.ctc_proj.weight"] *= 0.1
    w["enc.ctc_bypass.weight"] *= 0.1
    w["enc.ctc_bpe.weight"] *= 0.02
    w["prj.out_linear.weight"] *= 0.5
    for k in w:
        if k.startswith("dec.") and (k.endswith("attn.o.weight") or k.endswith("ffn.down.weight")):
            w[k] *= 0.5
    return w


def trainable(w):
    return {k: v for k, v in w.items() if "running" not in k}


def pooled(imp, bpe):
    """The hypothesis's pooled byte-pair logits [steps, V + 1], differentiable in the logits."""
    T_, win = bpe.shape[0], G["pool"]
    n = (T_ + win - 1) // win
    pad = n * win - T_
    wts = torch.cat([imp, torch.zeros(pad)]).reshape(n, win) + 1e-6
    lg = torch.cat([bpe, torch.zeros(pad, bpe.shape[1])]).reshape(n, win, -1)
    return (wts[:, :, None] * lg).sum(1) / wts.sum(1, keepdim=True)


def dense_labels(spans, n, samples_per_frame, pieces, blank):
    """A label a frame for the first part of training: each word's pieces spread evenly over the
    middle of its span (a word piece: the whole word; letters: one after another), blank
    elsewhere. A frame classifier learns these far sooner than CTC finds its alignment."""
    y = np.full(n, blank, np.int64)
    for piece, (a, b) in zip(pieces, spans):
        mid, half = (a + b) / 2.0, max((b - a) * 0.35, samples_per_frame / 2.0)
        lo = int(max(0, (mid - half) // samples_per_frame))
        hi = int(min(n, max(lo + 1, (mid + half) // samples_per_frame)))
        for f in range(lo, hi):
            y[f] = piece[min(len(piece) - 1, (f - lo) * len(piece) // (hi - lo))]
    return torch.from_numpy(y)


def make_loss(ref, warm, dec_weight):
    rng = np.random.default_rng()
    n_words = len(T.words())

    def loss(stacked, text, spans=None, frac=1.0):
        f = T.spec_augment(rng, stacked.T).T
        words = [IDS.get(SPACE + w) for w in text.split()]
        if any(k is None for k in words):
            return None
        cat, ctc, blank, bpe = ref.encode(np.ascontiguousarray(f))
        chars = [CHAR_IDS[c] for c in " ".join(text.split()) if c in CHAR_IDS]
        lp_c = F.log_softmax(ctc, -1)
        if lp_c.shape[0] < 2 * len(chars) + 1:
            return None
        out = 0.5 * F.ctc_loss(lp_c[:, None], torch.tensor(chars)[None], torch.tensor([lp_c.shape[0]]),
                               torch.tensor([len(chars)]), blank=0, reduction="sum", zero_infinity=True) / len(chars)
        pool = pooled((1.0 - blank).detach(), bpe)
        lp = F.log_softmax(pool, -1)
        y = torch.tensor(words) + 1
        if lp.shape[0] < len(y):
            return None
        out = out + F.ctc_loss(lp[:, None], y[None], torch.tensor([lp.shape[0]]), torch.tensor([len(y)]), blank=0,
                               reduction="sum", zero_infinity=True) / len(y)
        if spans is not None and frac < warm:
            out = out + 2.0 * F.nll_loss(lp, dense_labels(spans, lp.shape[0], SAMPLES_PER_STEP,
                                                          [[k + 1] for k in words], 0))
            letters = [[CHAR_IDS[c] for c in w if c in CHAR_IDS] or [0] for w in text.split()]
            out = out + F.nll_loss(lp_c, dense_labels(spans, lp_c.shape[0], SAMPLES_PER_STEP // G["pool"], letters, 0))
        # The decoder: the model's own hypothesis when it is as long as the words, else the words
        # with some swapped, each slot trained towards the spoken words.
        with torch.no_grad():
            hyp, _ = ref.hypothesis(blank, bpe)
        if len(hyp) != len(words) or rng.random() < 0.3:
            hyp = [w if rng.random() > 0.2 else 256 + int(rng.integers(n_words)) for w in words]
        slots = R.slot_sequence(hyp, EOS)
        target = R.slot_sequence(words, EOS)
        logits = ref.decode(ref.project(cat), slots)
        out = out + dec_weight * F.cross_entropy(logits, torch.tensor(target))
        return out
    return loss


def text_of(ids):
    out = bytearray()
    inv = {ch: b for b, ch in R.G.byte_alphabet().items()}
    for i in ids:
        for ch in TOKENS[i]:
            out += bytes([inv[ch]]) if ch in inv else ch.encode()
    return " ".join(out.decode("utf-8", errors="replace").split())


def transcribe(ref, stacked):
    cat, _, blank, bpe = ref.encode(stacked)
    hyp, _ = ref.hypothesis(blank, bpe)
    if not hyp:
        return "", ""
    final, _ = R.collapse(ref.decode(ref.project(cat), R.slot_sequence(hyp, EOS)), EOS)
    return text_of(final), text_of(hyp)


def measure(ref, data, limit=None, hypothesis=False):
    pairs, hpairs = [], []
    with torch.no_grad():
        for f, text in [d[:2] for d in data[:limit]]:
            t, h = transcribe(ref, f)
            pairs.append((t, text))
            hpairs.append((h, text))
    return T.wer(pairs), pairs, T.wer(hpairs)


def main():
    ap = T.trainer_arguments(__doc__, procs=2, warm=0.5)
    ap.add_argument("--dec-weight", type=float, default=0.5)
    a = ap.parse_args()
    torch.set_num_threads(1)
    valid, data = T.training_clips(a, feat, a.procs, 3)
    w = make_weights(a.seed)
    if a.init:
        T.load_matching(w, a.init)
    ref = R.Reference(w, GEOMETRY)
    train_s = 0.0
    if a.steps:
        params = [v.requires_grad_(True) for v in trainable(w).values()]
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, augment=False, measure=lambda: measure(ref, valid, 40)[0],
                   log_every=20, measure_every=300)
        t1 = time.time()
        T.train(params, make_loss(ref, a.warm, a.dec_weight), data, cfg)
        train_s = time.time() - t1
    w = {k: v.detach().clone().float() for k, v in w.items()}
    ref = R.Reference(w, GEOMETRY)
    torch.save(w, a.out + ".pt")
    M.write_gguf(a.out + ".gguf", w, G, "trained", "f32")
    v_wer, _, v_hyp = measure(ref, valid)
    print("training %.0f s; validation WER %.2f%% (hypothesis %.2f%%)" % (train_s, v_wer, v_hyp), flush=True)
    if a.heldout:
        names, held = T.heldout_clips(a.heldout, feat)
        h_wer, pairs, h_hyp = measure(ref, held)
        T.write_heldout(a.out, names, pairs, h_wer, note=" (hypothesis %.2f%%)" % h_hyp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
