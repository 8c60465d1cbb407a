#!/usr/bin/python3
"""Trains a small one-pass Granite speech model (the reference of granite_nar_ref.py, its weights
trained) on the raw speech of tools/demo_model/make_speech.py, writes it with the family's writer,
and writes the reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_granite_nar.py --data DATA --minutes 20 --out build/trained/granite-nar \
        --heldout tests/fixtures/speech_heldout
    train_granite_nar.py --data DATA --more-data MORE --init tests/fixtures/trained/granite-nar.gguf \
        --warm 0 --procs 1 --measure-every 1000 --keep --out gn --heldout ... --festival ...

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
inference reads it). A step is a batch of --accum clips of about one length through
granite_nar_batched.py in float32 (its numbers and loss checked against the reference's before
training; --check only checks); --per-clip trains one clip at a time on the reference, as the first
recipe was trained. The measures and the file are the reference's. --init takes a .pt of this
trainer or a model file it wrote. Writes OUT.gguf, OUT.pt (the weights) and OUT.refs.tsv (clip, the
reference's transcript).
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
import granite_nar_batched as NB  # noqa: E402
import granite_nar_ref as R  # noqa: E402
import make_granite_nar_fixtures as M  # noqa: E402
import speech_train as T  # noqa: E402
from demo_common import read_gguf_tensors  # noqa: E402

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


def decoder_hypothesis(rng, n_words):
    """The decoder's hypothesis of a clip: the model's own when it is as long as the words, else the
    words with some swapped; rng None: the model's own when it is as long, else the words (the check)."""
    def choose(hyp, words):
        if rng is None:
            return hyp if len(hyp) == len(words) else list(words)
        if len(hyp) != len(words) or rng.random() < 0.3:
            hyp = [w if rng.random() > 0.2 else 256 + int(rng.integers(n_words)) for w in words]
        return hyp
    return choose


def clip_targets(text, n_frames):
    """A clip's word tokens and characters, or None for a clip the losses skip: an unknown word, or
    fewer frames than the character CTC or pooled steps than the word CTC needs."""
    words = [IDS.get(SPACE + w) for w in text.split()]
    if any(k is None for k in words):
        return None
    chars = [CHAR_IDS[c] for c in " ".join(text.split()) if c in CHAR_IDS]
    if n_frames < 2 * len(chars) + 1 or (n_frames + G["pool"] - 1) // G["pool"] < len(words):
        return None
    return words, chars


def warm_terms(lp, lp_c, text, words, spans):
    """The frame labels of both heads for the first part of training, over the middle of each word's
    span: the word for the byte-pair head, its letters spread evenly for the character head."""
    out = 2.0 * F.nll_loss(lp, dense_labels(spans, lp.shape[0], SAMPLES_PER_STEP, [[k + 1] for k in words], 0))
    letters = [[CHAR_IDS[c] for c in w if c in CHAR_IDS] or [0] for w in text.split()]
    return out + F.nll_loss(lp_c, dense_labels(spans, lp_c.shape[0], SAMPLES_PER_STEP // G["pool"], letters, 0))


def make_loss(ref, warm, dec_weight, augment=True, choose=None):
    rng = np.random.default_rng()
    choose = choose or decoder_hypothesis(rng, len(T.words()))

    def loss(stacked, text, spans=None, frac=1.0):
        f = T.spec_augment(rng, stacked.T).T if augment else stacked
        targets = clip_targets(text, f.shape[0])
        if targets is None:
            return None
        words, chars = targets
        cat, ctc, blank, bpe = ref.encode(np.ascontiguousarray(f))
        lp_c = F.log_softmax(ctc, -1)
        out = 0.5 * F.ctc_loss(lp_c[:, None], torch.tensor(chars)[None], torch.tensor([lp_c.shape[0]]),
                               torch.tensor([len(chars)]), blank=0, reduction="sum", zero_infinity=True) / len(chars)
        pool = pooled((1.0 - blank).detach(), bpe)
        lp = F.log_softmax(pool, -1)
        y = torch.tensor(words) + 1
        out = out + F.ctc_loss(lp[:, None], y[None], torch.tensor([lp.shape[0]]), torch.tensor([len(y)]), blank=0,
                               reduction="sum", zero_infinity=True) / len(y)
        if spans is not None and frac < warm:
            out = out + warm_terms(lp, lp_c, text, words, spans)
        # The decoder: each slot trained towards the spoken words.
        with torch.no_grad():
            hyp, _ = ref.hypothesis(blank, bpe)
        slots = R.slot_sequence(choose(hyp, words), EOS)
        target = R.slot_sequence(words, EOS)
        logits = ref.decode(ref.project(cat), slots)
        out = out + dec_weight * F.cross_entropy(logits, torch.tensor(target))
        return out
    return loss


def batched_loss(w, warm, dec_weight, choose=None):
    """The loss of make_loss, a batch of clips of about one length at a time (the mean of the clips'
    losses), through granite_nar_batched.py. The clips' features are stored frame pairs x frames."""
    choose = choose or decoder_hypothesis(np.random.default_rng(), len(T.words()))

    def loss(items, frac=1.0):
        kept = [(it, clip_targets(it[1], it[0].shape[1])) for it in items]
        kept = [(it, t) for it, t in kept if t is not None]
        if not kept:
            return None
        X, L = NB.pad_features([it[0] for it, _ in kept])
        cat, ctc, blank, bpe = NB.encode(w, G, X, L)
        lp_c = F.log_softmax(ctc, -1)
        Yc, Uc = NB.PB.labels([chars for _, (_, chars) in kept])
        per = 0.5 * F.ctc_loss(lp_c.transpose(0, 1), Yc, L, Uc, blank=0, reduction="none", zero_infinity=True) / Uc
        pool, steps = NB.pooled(G, (1.0 - blank).detach(), bpe, L)
        lp = F.log_softmax(pool, -1)
        Y, U = NB.PB.labels([[k + 1 for k in words] for _, (words, _) in kept])
        per = per + F.ctc_loss(lp.transpose(0, 1), Y, steps, U, blank=0, reduction="none", zero_infinity=True) / U
        out = per.mean()
        if frac < warm:
            extra = [warm_terms(lp[i, :int(steps[i])], lp_c[i, :int(L[i])], it[1], words, it[2])
                     for i, (it, (words, _)) in enumerate(kept) if len(it) > 2 and it[2] is not None]
            if extra:
                out = out + torch.stack(extra).sum() / len(kept)
        hyps = NB.hypotheses(G, pool.detach(), steps)
        slots = [R.slot_sequence(choose(h, words), EOS) for h, (_, (words, _)) in zip(hyps, kept)]
        audio, rows = NB.project(w, G, cat, L)
        logits = NB.decode(w, G, audio, rows, slots)
        ce = [F.cross_entropy(lg, torch.tensor(R.slot_sequence(words, EOS)))
              for lg, (_, (words, _)) in zip(logits, kept)]
        return out + dec_weight * torch.stack(ce).mean()
    return loss


def check_batched(ref, clips, dec_weight):
    """The batched trainer computes the reference's numbers: granite_nar_batched.check's encoder,
    heads, hypotheses, projector and decoder on padding of large values, then the loss of a padded
    batch of training clips (kept as training keeps them, in float16; the frame labels on) against
    the reference's mean over the clips one at a time. Stops on a mismatch."""
    try:
        NB.check(ref)
    except AssertionError as e:
        raise SystemExit("batched model: %s" % e)
    choose = decoder_hypothesis(None, 0)
    items = [(f.astype(np.float16),) + tuple(rest) for f, *rest in clips]
    with torch.no_grad():
        got = float(batched_loss(ref.w, 1.0, dec_weight, choose)(items, frac=0.0))
        one = make_loss(ref, 1.0, dec_weight, augment=False, choose=choose)
        want = [one(np.ascontiguousarray(f.astype(np.float32).T), *rest, frac=0.0) for f, *rest in items]
        want = float(torch.stack([v for v in want if v is not None]).mean())
    if abs(got - want) > 1e-4 * max(1.0, abs(want)):
        raise SystemExit("batched loss %.6f, the reference's %.6f" % (got, want))
    print("batched trainer: the reference's numbers and loss (%.6f against %.6f over clips of %s words)"
          % (got, want, ", ".join(str(len(c[1].split())) for c in clips)), flush=True)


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


def weights_of(path):
    """The tensors of a .pt of this trainer or of a model file it wrote (the file's names are the
    reference's)."""
    return read_gguf_tensors(path) if path.endswith(".gguf") else torch.load(path)


def stored(samples):
    # The batched trainer keeps its many clips frame pairs x frames, in float16 (it computes in float32).
    return np.ascontiguousarray(feat(samples).T.astype(np.float16))


def main():
    ap = T.trainer_arguments(__doc__, procs=2, warm=0.5)
    ap.add_argument("--dec-weight", type=float, default=0.5)
    T.run_options(ap, "granite_nar_batched.py", measure_every=300)
    ap.add_argument("--check", action="store_true", help="compare the batched loss with the reference's and stop")
    a = ap.parse_args()
    torch.set_num_threads(1)
    t0 = time.time()
    valid = T.features(S.read_shards(a.data, "valid")[:100], feat, a.procs)
    data = []
    if a.steps and not a.check:
        # A folder at a time, its samples dropped once they are features.
        for d in [a.data] + a.more_data:
            clips = S.read_shards(d, "train", with_spans=True)
            if a.clips:
                clips = clips[: a.clips - len(data)]
            data += T.features(clips, feat if a.per_clip else stored, 3)
            del clips
        print("features of %d clips in %.0f s" % (len(data), time.time() - t0), flush=True)
    w = make_weights(a.seed)
    if a.init:
        for k, v in weights_of(a.init).items():
            if k in w and w[k].shape == v.shape:
                w[k].copy_(v)
    ref = R.Reference(w, GEOMETRY)  # computes with the tensors of w, which training updates
    if a.check or (a.steps and not a.per_clip):
        clips = S.read_shards(a.data, "train", with_spans=True)[:400]
        clips = sorted(T.features(clips, stored, 3), key=lambda c: c[0].shape[1])[::80][:5]
        check_batched(ref, clips, a.dec_weight)
        if a.check:
            return 0
    train_s = 0.0
    if a.steps:
        params = [v.requires_grad_(True) for v in trainable(w).values()]
        measure_and_keep = T.measure_and_keep(
            a, lambda: measure(ref, valid, 40)[0],
            lambda path: torch.save({k: v.detach().clone() for k, v in w.items()}, path))
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, measure=measure_and_keep, log_every=20, measure_every=a.measure_every)
        if a.per_clip:
            loss_fn = make_loss(ref, a.warm, a.dec_weight)
            cfg["augment"] = False  # make_loss masks on its own
        else:
            loss_fn = batched_loss(w, a.warm, a.dec_weight)
            cfg.update(batched=True, log_every=100)
        t1 = time.time()
        T.train(params, loss_fn, data, cfg)
        train_s = time.time() - t1
        del data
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
    if a.festival:
        fest = [(feat(x.astype(np.float32) / 32768.0), t) for x, t in S.read_tsv(a.festival)]
        f_wer, _, f_hyp = measure(ref, fest)
        print("festival WER %.2f%% over %d clips (hypothesis %.2f%%)" % (f_wer, len(fest), f_hyp), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
