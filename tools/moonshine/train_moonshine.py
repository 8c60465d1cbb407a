#!/usr/bin/env python3
"""Trains a small Moonshine model of moonshine_ref.py's "words" geometry on the word list's speech,
then writes it as GGUF with the reference transcripts of the held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_moonshine.py --speech DATA --heldout DATA/heldout --out OUT --minutes 20 \
        --teacher tests/fixtures/trained/parakeet-ctc.gguf
    train_moonshine.py ... --init OUT/model.gguf --warm 0   # goes on from a run, a fresh schedule

DATA holds the raw speech shards of tools/demo_model/make_speech.py (train-NNNNN.npz with their word
spans) and the held-out WAV folder with its texts.tsv. The model is the reference's own arithmetic
(its encode and decode with the gradients on), one clip at a time in a few single-threaded
processes that update shared weights without locks (tools/demo_model/speech_train.py). Each clip
is sped up or slowed down, scaled, and given more silence before and after. The loss is the
decoder's cross-entropy with label smoothing plus a CTC head on the encoder, dropped at the end;
for the first part of the run (--warm) the head also learns, frame by frame, the posteriors of a
trained parakeet CTC model (--teacher) or else the word spans' frame labels: the raw-waveform stem
learns next to nothing from CTC alone in the time. OUT gets model.gguf, weights.pt, heldout.json
(per clip: the true text, the reference's tokens and text), refs.tsv (clip, the reference's
transcript: the table the library's test reads) and train.log. Seeded; a run is bounded by its
time, so the step count and with it the result vary with the machine's load.
"""

import argparse
import json
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import moonshine_ref as R  # noqa: E402
import speech_train as T  # noqa: E402
from demo_common import read_gguf_tensors  # noqa: E402
import make_moonshine_model as M  # noqa: E402

GEOMETRY = "words"
RATE = 16000
SEED = 5
# Samples an encoder frame: the product of the stem's strides.
HOP = 64 * 3 * 2


def word_vocabulary(words):
    """The special tokens, then one token a word (" word" as "▁word")."""
    tokens = ["<unk>", "<s>", "</s>"] + [T.WORD + w for w in words]
    return tokens, [3, 3, 3] + [1] * len(words)


def init_weights(seed):
    """The reference's tensors with a training start: unit norm scales, Xavier-like matrices."""
    w = R.make_weights(GEOMETRY, seed)
    gen = torch.Generator().manual_seed(seed + 1)
    out = {}
    for n, t in w.items():
        if "norm" in n and n.endswith(".weight"):
            t = torch.ones_like(t)
        elif n.endswith(".bias"):
            t = torch.zeros_like(t)
        elif n == "dec.token_embd.weight":
            t = torch.randn(t.shape, generator=gen) * 0.05
        elif n.startswith("enc.conv"):
            fan_in = t.shape[1] * t.shape[2]
            t = torch.randn(t.shape, generator=gen) * math.sqrt(2.0 / fan_in)
        else:
            t = torch.randn(t.shape, generator=gen) / math.sqrt(t.shape[1])
        out[n] = t.clone()
    return out


ENCODE = R.Reference.encode.__wrapped__
CROSS = R.Reference.cross_kv.__wrapped__
DECODE = R.Reference.decode.__wrapped__


def augment(rng, pcm, spans):
    """Speed change (0.9-1.1 by resampling), gain, and extra silence before and after; the word
    spans move with the samples."""
    x = pcm.astype(np.float32) / 32768.0
    speed = float(rng.uniform(0.9, 1.1)) if rng.random() < 0.6 else 1.0
    if speed != 1.0:
        n = int(len(x) / speed)
        x = np.interp(np.arange(n) * speed, np.arange(len(x)), x).astype(np.float32)
    x = x * float(np.exp(rng.uniform(-1.0, 0.7)))
    before = int(rng.integers(0, int(0.6 * RATE))) if rng.random() < 0.5 else 0
    after = int(rng.integers(0, int(0.6 * RATE))) if rng.random() < 0.5 else 0
    x = np.concatenate([np.zeros(before, np.float32), x, np.zeros(after, np.float32)])
    if spans is not None:
        spans = [[a / speed + before, b / speed + before] for a, b in spans]
    return x, spans


def load_teacher(path):
    """A trained parakeet CTC model (train_parakeet.py) whose per-frame word posteriors the encoder's
    CTC head learns early on: a dense target a frame, where CTC alone gives the encoder almost
    nothing to go on for a long time."""
    sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
    import train_parakeet as TP
    m = TP.make_model("ctc", 1)
    saved = read_gguf_tensors(path)
    m.t = {k: saved[k].double() if k in saved else v for k, v in m.t.items()}
    for k in m.t:
        m.t[k].requires_grad_(False)
    n_words = len(T.words())
    # Parakeet's pieces are <unk>, the words, the blank; the head's are <unk>, <s>, </s>, the words,
    # the blank.
    order = torch.tensor([0, 0, 0] + list(range(1, 1 + n_words)) + [n_words + 1])

    def posteriors(audio):
        with torch.no_grad():
            enc = m.encode(TP.mel(audio.astype(np.float64)))
            lp = F.log_softmax(enc @ m.t["head.ctc.weight"][:, :, 0].T + m.t["head.ctc.bias"], -1)
            lp = lp[:, order].float()
            lp[:, 1:3] = -1e4
            return lp
    return posteriors, TP.R.HOP * 8


class CrossRecorder:
    """While on, keeps the log-softmax weights of every attention the reference computes without a
    causal mask (in the decoder: the cross-attention) and then runs the reference's own."""

    def __init__(self):
        self.on, self.weights, plain = False, [], R.attend

        def attend(q, k, v, causal_offset=None):
            if self.on and causal_offset is None:
                s = torch.einsum("nhd,mhd->hnm", q, k) / math.sqrt(q.shape[-1])
                self.weights.append(torch.log_softmax(s, -1))
            return plain(q, k, v, causal_offset)
        R.attend = attend


def make_loss(w, head, ctc_weight, warm, smoothing=0.1, teacher=None, guide=0.0, guide_part=0.5):
    blank = head.weight.shape[0] - 1
    rec = CrossRecorder() if guide > 0 else None

    rngs = {}

    def loss(pcm, ids, spans, frac=1.0):
        # Each training process draws its own augmentation.
        rng = rngs.setdefault(os.getpid(), np.random.default_rng([SEED, os.getpid()]))
        audio, spans = augment(rng, pcm, spans)
        ref = R.Reference(w, GEOMETRY)
        enc = ENCODE(ref, torch.from_numpy(audio))
        inp = torch.tensor([R.START] + ids)
        tgt = torch.tensor(ids + [R.EOS_DEFAULT])
        guided = rec is not None and frac < guide_part and spans is not None and len(spans) == len(ids)
        cross = CROSS(ref, enc)
        if guided:
            rec.on, rec.weights = True, []
        logits = DECODE(ref, inp, cross, {"n": 0, "kv": {}})
        out = F.cross_entropy(logits, tgt, label_smoothing=smoothing)
        if guided:
            rec.on = False
            out = out + guide * T.guided_attention(rec.weights, spans, enc.shape[0], HOP, 0)
        if ctc_weight > 0:
            lp = F.log_softmax(head(enc), -1)
            if enc.shape[0] >= len(ids):
                c = F.ctc_loss(lp[:, None], torch.tensor(ids)[None], torch.tensor([enc.shape[0]]),
                               torch.tensor([len(ids)]), blank=blank, reduction="sum", zero_infinity=True)
                out = out + ctc_weight * c / max(1, len(ids))
            if teacher is not None and frac < warm:
                # The teacher's frame that holds this one's middle.
                post, hop = teacher
                t_lp = post(audio)
                at = ((torch.arange(enc.shape[0]) * HOP + HOP // 2) // hop).clamp(max=t_lp.shape[0] - 1)
                p = t_lp[at].exp()
                out = out + 3.0 * ctc_weight * -(p * lp).sum(-1).mean()
            else:
                labels = T.frame_labels(spans, enc.shape[0], HOP, ids, blank) if frac < warm else None
                if labels is not None:
                    out = out + 3.0 * ctc_weight * F.nll_loss(lp, labels)
        return out
    return loss


def transcribe(w, tokens, pcm):
    ref = R.Reference({n: t.detach() for n, t in w.items()}, GEOMETRY)
    enc = ref.encode(pcm.astype(np.float32) / 32768.0)
    ids, _, ended, _ = R.greedy(ref, enc, R.EOS_DEFAULT, R.GEOMETRIES[GEOMETRY]["max_pos"])
    return ids, " ".join(R.detokenize(tokens, ids).split()), ended


def measure(w, tokens, clips):
    return T.wer([(transcribe(w, tokens, c[0])[1], c[1]) for c in clips])


def write_table(out, rows):
    """refs.tsv, the table the library's test reads: clip, the reference's transcript."""
    with open(os.path.join(out, "refs.tsv"), "w", encoding="utf-8") as f:
        for r in rows:
            f.write("%s\t%s\n" % (r["wav"], r["ref_text"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--speech", required=True)
    ap.add_argument("--heldout", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, default=20.0)
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--accum", type=int, default=8)
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--warm", type=float, default=0.3, help="part of the run with the frame-label warm start")
    ap.add_argument("--init", help="weights.pt or model.gguf of an earlier run to go on from (a fresh schedule)")
    ap.add_argument("--ctc", type=float, default=1.0, help="weight of the encoder's CTC loss")
    ap.add_argument("--guide", type=float, default=1.0, help="weight of the guided cross-attention loss")
    ap.add_argument("--guide-part", type=float, default=0.6, help="part of the run with it")
    ap.add_argument("--teacher", help="a trained parakeet CTC model (.gguf) whose frame posteriors the CTC head\n"
                    "learns during the warm start (instead of the word spans' frame labels)")
    a = ap.parse_args()
    torch.set_num_threads(1)
    torch.manual_seed(SEED)
    os.makedirs(a.out, exist_ok=True)
    logf = open(os.path.join(a.out, "train.log"), "w")

    def log(msg):
        print(msg, flush=True)
        logf.write(msg + "\n")
        logf.flush()

    words = T.words()
    tokens, types = word_vocabulary(words)
    assert len(tokens) == R.GEOMETRIES[GEOMETRY]["vocab"], "the geometry's vocabulary is the word list's"
    index = {w: i + 3 for i, w in enumerate(words)}
    clips = T.S.read_shards(a.speech, "train", with_spans=True)
    data = [(pcm, [index[x] for x in text.split()], spans) for pcm, text, spans in clips]
    valid = T.S.read_shards(a.speech, "valid")[:40]
    names = [ln.split("\t")[0] for ln in open(os.path.join(a.heldout, "texts.tsv"))]
    held = [(n,) + c for n, c in zip(names, T.S.read_tsv(a.heldout))]
    log("%d training clips (%.1f h), %d held out" % (len(clips), sum(len(c[0]) for c in clips) / RATE / 3600,
                                                    len(held)))

    w = init_weights(SEED)
    if a.init:
        saved = read_gguf_tensors(a.init) if a.init.endswith(".gguf") else torch.load(a.init)
        for n in w:
            w[n].copy_(torch.as_tensor(saved[n]))
    for t in w.values():
        t.requires_grad_(True)
    # A CTC head on the encoder while training only: with the word spans' frame labels early on, it
    # teaches the encoder where the words are long before the decoder's cross-attention finds them.
    head = torch.nn.Linear(R.GEOMETRIES[GEOMETRY]["d_model"], len(tokens) + 1)
    params = list(w.values()) + list(head.parameters())
    loss = make_loss(w, head, a.ctc, a.warm, teacher=load_teacher(a.teacher) if a.teacher else None,
                     guide=a.guide, guide_part=a.guide_part)
    # The steps that fit the time: a few clips timed first (one process; the others run alike).
    t0 = time.time()
    rng = np.random.default_rng(SEED)
    for i in rng.integers(len(data), size=8):
        loss(*data[int(i)], frac=0.0).backward()
    per_clip = (time.time() - t0) / 8
    for p in params:
        p.grad = None
    # A bound on the steps for the warm-up and the measures; the time ends the run.
    steps = max(10, int(a.minutes * 60 / (per_clip * a.accum)))
    log("%.2f s a clip: at most %d steps of %d clips in %d processes" % (per_clip, steps, a.accum, a.procs))
    cfg = dict(seed=SEED, lr=a.lr, steps=steps, seconds=a.minutes * 60, warmup=max(1, min(150, steps // 10)), accum=a.accum,
               procs=a.procs, augment=False, clip=1.0, weight_decay=0.01, log_every=25,
               measure=lambda: measure(w, tokens, valid), measure_every=max(100, steps // 8))
    t1 = time.time()
    T.train(params, loss, data, cfg, log=logf)
    train_s = time.time() - t1

    final = {n: t.detach().clone() for n, t in w.items()}
    torch.save(final, os.path.join(a.out, "weights.pt"))
    M.write_gguf(os.path.join(a.out, "model.gguf"), final, GEOMETRY, "f32", vocab=(tokens, types))
    rows, errs, nwords = [], 0, 0
    for name, pcm, text in held:
        got, hyp, ended = transcribe(final, tokens, pcm)
        e = T.edit_distance(hyp.split(), text.split())
        errs += e
        nwords += len(text.split())
        rows.append(dict(wav=name, text=text, tokens=got, ref_text=hyp, ended=ended, errors=e))
    with open(os.path.join(a.out, "heldout.json"), "w") as f:
        json.dump(dict(train_seconds=round(train_s), steps=steps, wer=errs / max(1, nwords), clips=rows), f, indent=1)
    write_table(a.out, rows)
    log("trained %d steps in %.0f s; held-out WER %.2f%% (%d of %d words); validation %.2f%%" %
        (steps, train_s, 100 * errs / max(1, nwords), errs, nwords, measure(final, tokens, valid)))


if __name__ == "__main__":
    main()
