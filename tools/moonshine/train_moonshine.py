#!/usr/bin/env python3
"""Trains a small Moonshine model of moonshine_ref.py's "words" geometry on the word list's speech,
then writes it as GGUF with the reference transcripts of the held-out clips.

    train_moonshine.py --speech DATA --heldout DATA/heldout --out OUT [--minutes 17 --lr 2e-3]
    train_moonshine.py ... --init OUT/model.gguf --lr 1e-3    # goes on from a run, a fresh schedule

DATA holds the raw speech shards of tools/demo_model/make_speech.py (train-NNNNN.npz: pcm, lens,
texts) and the held-out WAV folder with its texts.tsv. The model is the reference's own arithmetic
(its encode and decode with the gradients on, batched by vmap); clips of similar length are
batched, each padded with silence to the longest at a random place. A CTC head on the encoder,
dropped at the end, teaches the encoder where the words are sooner than the decoder's
cross-attention finds them. One thread a process: on a loaded machine more threads run slower.
OUT gets model.gguf, weights.pt, heldout.json (per clip: the true text, the reference's tokens and
text), heldout.tsv (the table the library's test reads) and train.log. Seeded; a run is bounded
by its time, so the step count and with it the result vary with the machine's load.

The committed model (tests/fixtures/moonshine/trained) is a run of 17 minutes at --lr 2e-3
--ctc 1.0, then one of 17 minutes from it at --lr 1e-3 --ctc 1.0 and one of 17 minutes from that
at --lr 8e-4 --ctc 1.0, then one of 11 minutes at --lr 1e-3 --ctc 1.0.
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
from functorch import vmap

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import moonshine_ref as R  # noqa: E402
from demo_common import read_gguf_tensors  # noqa: E402
import make_moonshine_model as M  # noqa: E402

GEOMETRY = "words"
RATE = 16000
SEED = 5
# Audio a batch, in seconds of its padded length: the clips of a batch are of similar length.
BATCH_SECONDS = 40.0


def read_words():
    with open(os.path.join(HERE, "..", "demo_model", "words.txt"), encoding="utf-8") as f:
        return [w.strip() for w in f if w.strip() and not w.startswith("#")]


def word_vocabulary(words):
    """The special tokens, then one token a word (" word" as "▁word")."""
    tokens = ["<unk>", "<s>", "</s>"] + ["\u2581" + w for w in words]
    return tokens, [3, 3, 3] + [1] * len(words)


def encode_text(index, text):
    return [index[w] for w in text.split()]


def read_shards(d, split):
    clips = []
    for name in sorted(os.listdir(d)):
        if name.startswith(split + "-") and name.endswith(".npz") and ".tmp" not in name:
            z = np.load(os.path.join(d, name))
            pcm = z["pcm"]  # each z[...] reads the file again
            at = 0
            for n, t in zip(z["lens"], json.loads(str(z["texts"]))):
                clips.append((pcm[at: at + n], t))
                at += n
    return clips


def read_tsv(d):
    import wave
    clips = []
    with open(os.path.join(d, "texts.tsv")) as f:
        for line in f:
            name, text = line.rstrip("\n").split("\t")
            with wave.open(os.path.join(d, name), "rb") as w:
                clips.append((name, np.frombuffer(w.readframes(w.getnframes()), "<i2"), text))
    return clips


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
        out[n] = t.clone().requires_grad_(True)
    return out


ENCODE = R.Reference.encode.__wrapped__
CROSS = R.Reference.cross_kv.__wrapped__
DECODE = R.Reference.decode.__wrapped__


def clip_loss(w, audio, inp, tgt, mask):
    ref = R.Reference(w, GEOMETRY)
    enc = ENCODE(ref, audio)
    logits = DECODE(ref, inp, CROSS(ref, enc), {"n": 0, "kv": {}})
    return token_loss(logits, tgt, mask), enc


def token_loss(logits, tgt, mask):
    logp = F.log_softmax(logits, dim=-1)
    nll = -torch.gather(logp, 1, tgt[:, None])[:, 0]
    # Label smoothing of 0.05.
    ce = 0.95 * nll - 0.05 * logp.mean(dim=-1)
    return (ce * mask).sum()


def batches(lengths, rng):
    """Index lists of clips of similar length, about BATCH_SECONDS of padded audio each."""
    order = np.argsort(lengths, kind="stable")
    out, cur = [], []
    for i in order:
        cur.append(int(i))
        if len(cur) * lengths[i] / RATE >= BATCH_SECONDS:
            out.append(cur)
            cur = []
    if cur:
        out.append(cur)
    rng.shuffle(out)
    return out


def make_batch(clips, ids, idx, rng):
    n = max(len(clips[i][0]) for i in idx)
    L = max(len(ids[i]) for i in idx) + 1
    audio = torch.zeros(len(idx), n)
    inp = torch.full((len(idx), L), R.EOS_DEFAULT, dtype=torch.long)
    tgt = torch.full((len(idx), L), R.EOS_DEFAULT, dtype=torch.long)
    mask = torch.zeros(len(idx), L)
    for b, i in enumerate(idx):
        pcm = clips[i][0].astype(np.float32) / 32768.0
        # Where the padding goes is random: silence after, before or around the speech.
        at = int(rng.integers(0, n - len(pcm) + 1))
        audio[b, at: at + len(pcm)] = torch.from_numpy(pcm)
        t = ids[i]
        inp[b, 0] = R.START
        inp[b, 1: len(t) + 1] = torch.tensor(t, dtype=torch.long)
        tgt[b, : len(t)] = torch.tensor(t, dtype=torch.long)
        tgt[b, len(t)] = R.EOS_DEFAULT
        mask[b, : len(t) + 1] = 1.0
    return audio, inp, tgt, mask


def edit_distance(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(b)]


def transcribe(w, tokens, pcm):
    ref = R.Reference({n: t.detach() for n, t in w.items()}, GEOMETRY)
    enc = ref.encode(pcm.astype(np.float32) / 32768.0)
    ids, _, ended, _ = R.greedy(ref, enc, R.EOS_DEFAULT, R.GEOMETRIES[GEOMETRY]["max_pos"])
    text = R.detokenize(tokens, ids).strip()
    return ids, text, ended


def wer(w, tokens, clips):
    errs = words = 0
    for _, pcm, text in clips:
        _, hyp, _ = transcribe(w, tokens, pcm)
        errs += edit_distance(text.split(), hyp.split())
        words += len(text.split())
    return errs / max(1, words)


def write_table(out, rows, columns=("ref_text",)):
    """heldout.tsv, the table the library's test reads: clip, spoken text, then the reference's
    transcripts (the whole clip's first)."""
    with open(os.path.join(out, "heldout.tsv"), "w", encoding="utf-8") as f:
        for r in rows:
            f.write("\t".join([r["wav"], r["text"]] + [r[c] for c in columns]) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--speech", required=True)
    ap.add_argument("--heldout", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, default=17.0)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--init", help="weights.pt or model.gguf of an earlier run to go on from (a fresh schedule)")
    ap.add_argument("--ctc", type=float, default=1.0, help="weight of the encoder's CTC loss")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(SEED)
    os.makedirs(a.out, exist_ok=True)
    logf = open(os.path.join(a.out, "train.log"), "w")

    def log(msg):
        print(msg, flush=True)
        logf.write(msg + "\n")
        logf.flush()

    words = read_words()
    tokens, types = word_vocabulary(words)
    assert len(tokens) == R.GEOMETRIES[GEOMETRY]["vocab"], "the geometry's vocabulary is the word list's"
    index = {w: i + 3 for i, w in enumerate(words)}
    clips = read_shards(a.speech, "train")
    ids = [encode_text(index, t) for _, t in clips]
    held = read_tsv(a.heldout)
    lengths = np.array([len(c[0]) for c in clips])
    log("%d training clips (%.1f h), %d held out" % (len(clips), lengths.sum() / RATE / 3600, len(held)))

    w = init_weights(SEED)
    if a.init:
        saved = read_gguf_tensors(a.init) if a.init.endswith(".gguf") else torch.load(a.init)
        for n in w:
            w[n].data.copy_(saved[n])
    params = list(w.values())
    batched = vmap(clip_loss, in_dims=(None, 0, 0, 0, 0))
    # A CTC head on the encoder for the first part of the run only: it teaches the encoder where
    # the words are long before the decoder's cross-attention finds them. Not part of the model.
    ctc_head = torch.nn.Linear(R.GEOMETRIES[GEOMETRY]["d_model"], len(tokens) + 1)
    params_all = params + list(ctc_head.parameters())
    opt = torch.optim.AdamW(params_all, lr=a.lr, betas=(0.9, 0.98), weight_decay=0.01)
    rng = np.random.default_rng(SEED)
    budget = a.minutes * 60.0
    t0 = time.time()
    step, epoch, plan = 0, 0, []
    warmup = 150
    while True:
        elapsed = time.time() - t0
        if elapsed > budget:
            break
        if not plan:
            plan = batches(lengths, rng)
            epoch += 1
        idx = plan.pop()
        audio, inp, tgt, mask = make_batch(clips, ids, idx, rng)
        # Warm-up, then a cosine over the time budget.
        frac = min(1.0, elapsed / budget)
        lr = a.lr * min(1.0, (step + 1) / warmup) * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr
        ce, enc = batched(w, audio, inp, tgt, mask)
        loss = ce.sum() / mask.sum()
        total, ctc = loss, torch.zeros(())
        if a.ctc > 0:
            lp = F.log_softmax(ctc_head(enc), -1).transpose(0, 1)  # [T, B, V+1]
            n_tgt = (mask.sum(1) - 1).long()
            ctc = F.ctc_loss(lp, tgt, torch.full((len(idx),), lp.shape[0], dtype=torch.long), n_tgt,
                             blank=len(tokens), reduction="mean", zero_infinity=True)
            total = loss + a.ctc * ctc
        opt.zero_grad()
        total.backward()
        torch.nn.utils.clip_grad_norm_(params_all, 1.0)
        opt.step()
        step += 1
        if step % 50 == 0:
            log("step %d epoch %d %.0f s lr %.2e loss %.4f ctc %.4f" % (step, epoch, elapsed, lr, float(loss),
                                                                       float(ctc)))
        if step % 400 == 0:
            log("held-out WER %.2f%%" % (100 * wer(w, tokens, held)))
    train_s = time.time() - t0

    final = {n: t.detach().clone() for n, t in w.items()}
    torch.save(final, os.path.join(a.out, "weights.pt"))
    M.write_gguf(os.path.join(a.out, "model.gguf"), final, GEOMETRY, "f32", vocab=(tokens, types))
    rows, errs, nwords = [], 0, 0
    for name, pcm, text in held:
        got, hyp, ended = transcribe(final, tokens, pcm)
        e = edit_distance(text.split(), hyp.split())
        errs += e
        nwords += len(text.split())
        rows.append(dict(wav=name, text=text, tokens=got, ref_text=hyp, ended=ended, errors=e))
    with open(os.path.join(a.out, "heldout.json"), "w") as f:
        json.dump(dict(train_seconds=round(train_s), steps=step, wer=errs / max(1, nwords), clips=rows), f, indent=1)
    write_table(a.out, rows)
    log("trained %d steps in %.0f s; held-out WER %.2f%% (%d of %d words)" %
        (step, train_s, 100 * errs / max(1, nwords), errs, nwords))


if __name__ == "__main__":
    main()
