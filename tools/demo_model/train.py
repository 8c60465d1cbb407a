#!/usr/bin/env python3
"""Trains the demo model on the shards of make_data.py. Deterministic and resumable: the batch
order and the timestamp choice are functions of (seed, step), and a checkpoint holds the model,
the optimiser and the step, so a run stopped anywhere continues where its checkpoint left off.

    train.py --data DIR --ckpt DIR --steps 2000 --procs 8 [--check] [--minutes 65] [--keep]

Training runs as --procs single-threaded processes that split each batch and sum their gradients
(gloo over the loopback): on a loaded machine one thread per process is far faster than one
process with many threads, whose hand-offs stall. --check computes the gradient of one batch
twice and stops: both norms must be finite and equal.
Besides the decoder's token loss two aids use the word spans of the data (neither is part of the
model file): a classifier naming the word under each encoder frame (--frame), and a guide that
asks each decoder layer's head-averaged cross-attention, at the position that predicts a word, to
rest on that word's frames (--guide). Without them the decoder stayed at the word prior for
thousands of steps.
--minutes stops a run early (at a checkpoint) when the wall-clock budget is spent; the learning
rate schedule follows --steps, so a continued run ends exactly as an uninterrupted one would.
Run with OpenMP OpenBLAS for speed (LD_LIBRARY_PATH=/usr/lib/<triplet>/openblas-openmp).
"""

import argparse
import glob
import json
import math
import os
import sys
import time

import numpy as np
import torch
import torch.distributed as dist
import torch.multiprocessing as tmp_mp
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_common as C  # noqa: E402

TS_FRACTION = 0.2  # share of clips trained in the timestamped form


class Data:
    """Clips of one split: their log-mels (cut to the window) in one shared half-precision
    tensor, so that every training process reads the same memory."""

    def __init__(self, mel, offs, meta):
        self.mel, self.offs, self.meta = mel, offs, meta

    @classmethod
    def load(cls, data_dir, split, n_clips=None):
        paths = sorted(glob.glob(os.path.join(data_dir, "%s-*.npz" % split)))
        parts, lens, meta = [], [], []
        for p in paths:
            d = np.load(p)
            ln = d["lens"]
            offs = np.concatenate([[0], np.cumsum(ln)])
            mel = d["mel"]
            for i in range(len(ln)):
                k = min(int(ln[i]), C.N_FRAMES)
                parts.append(mel[:, offs[i]:offs[i] + k])
                lens.append(k)
            meta += json.loads(str(d["meta"]))
            if n_clips is not None and len(meta) >= n_clips:
                break
        if n_clips is not None:
            if len(meta) < n_clips:
                raise SystemExit("only %d %s clips in %s, %d asked for" % (len(meta), split, data_dir, n_clips))
            parts, lens, meta = parts[:n_clips], lens[:n_clips], meta[:n_clips]
        mel = torch.from_numpy(np.concatenate(parts, axis=1)).share_memory_()
        return cls(mel, np.concatenate([[0], np.cumsum(lens)]), meta)

    @classmethod
    def load_many(cls, data_dir, spec, default_clips):
        """Clips of several splits, "mix:24000,train:8000" (a split without a count takes
        default_clips), one after the other."""
        parts = []
        for item in spec.split(","):
            name, _, count = item.partition(":")
            parts.append(cls.load(data_dir, name, int(count) if count else default_clips))
        if len(parts) == 1:
            return parts[0]
        mel = torch.cat([d.mel for d in parts], dim=1).share_memory_()
        offs, meta, base = [np.zeros(1, np.int64)], [], 0
        for d in parts:
            offs.append(np.asarray(d.offs[1:], np.int64) + base)
            base += int(d.offs[-1])
            meta += d.meta
        return cls(mel, np.concatenate(offs), meta)

    def subset(self, lo, hi):
        return Data(self.mel, self.offs[lo:hi + 1], self.meta[lo:hi])

    def __len__(self):
        return len(self.meta)

    def batch(self, idx, ids, word_ids, ts_flags, word_class=None):
        """Log-mels, decoder input and target, and (with word_class) the frame labels
        [B, N_AUDIO_CTX] (word class, 0 for none) and the guide mask [B, n, N_AUDIO_CTX]
        marking, for each target position that is a word, the frames of that word."""
        mel = np.stack([C.window_mel(self.mel[:, self.offs[i]:self.offs[i + 1]].float().numpy(),
                                     self.meta[i]["fill"]) for i in idx])
        seqs = []
        for i, ts in zip(idx, ts_flags):
            m = self.meta[i]
            # A clip the window cuts has its target only in the timestamped form.
            cut = m.get("next") is not None or m.get("kind") == "cut"
            seqs.append(C.target_tokens(ids, word_ids, m["text"], ts or cut, m["start"], min(m["end"], C.WINDOW_S),
                                        m.get("next") if (ts or cut) else None))
        n = max(len(s[0]) for s in seqs)
        inp = np.full((len(idx), n), ids["eot"], np.int64)
        tgt = np.full((len(idx), n), -100, np.int64)
        for b, (a, t) in enumerate(seqs):
            inp[b, : len(a)] = a
            tgt[b, : len(t)] = t
        out = [torch.from_numpy(mel), torch.from_numpy(inp), torch.from_numpy(tgt)]
        if word_class is None:
            return out
        frames = np.zeros((len(idx), C.N_AUDIO_CTX), np.int64)
        guide = np.zeros((len(idx), n, C.N_AUDIO_CTX), bool)
        centre = (np.arange(C.N_AUDIO_CTX) + 0.5) * C.FRAME_S
        for b, i in enumerate(idx):
            m = self.meta[i]
            if m.get("words") is None:
                frames[b] = -100  # no word positions: neither aid applies
                continue
            for k, (w, (t0, t1)) in enumerate(zip(m["text"].split(), m["words"])):
                frames[b, (centre >= t0) & (centre < t1)] = word_class[w]
                # Word k is the target at position k + 1 in both prompt forms.
                span = (centre >= t0 - C.FRAME_S) & (centre < t1 + C.FRAME_S)
                if k + 1 < n and span.any():
                    guide[b, k + 1] = span
        return out + [torch.from_numpy(frames), torch.from_numpy(guide)]


def batch_plan(seed, step, n, bs, ts_fraction=TS_FRACTION):
    """Clip indices and timestamp flags of a step: epoch-wise permutations of (seed, epoch)."""
    per_epoch = n // bs
    epoch, k = divmod(step, per_epoch)
    perm = np.random.default_rng([seed, epoch]).permutation(n)
    idx = perm[k * bs:(k + 1) * bs]
    ts = np.random.default_rng([seed, 1000003, step]).random(bs) < ts_fraction
    return idx, ts


def lr_at(step, total, peak, warmup):
    if step < warmup:
        return peak * (step + 1) / warmup
    t = (step - warmup) / max(1, total - warmup)
    return peak * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * min(1.0, t))))


def loss_of(model, mel, inp, tgt):
    logits = model(mel, inp)
    return F.cross_entropy(logits.reshape(-1, logits.shape[-1]), tgt.reshape(-1), ignore_index=-100)


def grad_norm(model):
    return math.sqrt(sum(float((p.grad.double() ** 2).sum()) for p in model.parameters() if p.grad is not None))


def evaluate(model, data, ids, word_ids, rank, world, n=256, bs=8):
    model.eval()
    acc = torch.zeros(2, dtype=torch.float64)
    with torch.no_grad():
        mine = list(range(rank, min(n, len(data)), world))
        for s in range(0, len(mine), bs):
            idx = mine[s:s + bs]
            mel, inp, tgt = data.batch(idx, ids, word_ids, [False] * len(idx))
            acc[0] += float(loss_of(model, mel, inp, tgt)) * len(idx)
            acc[1] += len(idx)
    dist.all_reduce(acc)
    model.train()
    return float(acc[0] / max(1.0, float(acc[1])))


def save(path, model, opt, step, best, history):
    tmp = path + ".tmp"
    torch.save(dict(model=model.state_dict(), opt=opt.state_dict(), step=step, best=best, history=history), tmp)
    os.replace(tmp, path)


def worker(rank, a, data, valid_data):
    dist.init_process_group("gloo", init_method="file://" + os.path.abspath(a.store), rank=rank,
                            world_size=a.procs)
    try:
        run(rank, a, data, valid_data)
    finally:
        dist.destroy_process_group()


def log(rank, msg):
    if rank == 0:
        print(msg, flush=True)


def run(rank, a, data, valid_data=None):
    world = a.procs
    torch.set_num_threads(1)
    torch.manual_seed(a.seed)
    words = C.read_words()
    tokens, _, _, word_ids, ids = C.build_vocab(words)
    model = C.DemoWhisper(len(tokens), seed=a.seed, frame_classes=len(words) + 1)
    word_class = {w: k + 1 for k, w in enumerate(words)}  # 0: no word under the frame
    if a.init:
        # A checkpoint to resume from replaces these below.
        if a.init.endswith(".pt"):
            # A checkpoint of this trainer: its weights (and the frame classifier's) only, with
            # a fresh optimiser and step.
            model.load_state_dict(torch.load(a.init)["model"])
        else:
            C.load_model_file(model, a.init)
        log(rank, "weights of %s" % a.init)
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, betas=(0.9, 0.98), eps=1e-8, weight_decay=0.01)

    if valid_data is not None:
        n_train, valid = len(data), valid_data
    else:
        n_train = len(data) - a.valid_clips
        valid = data.subset(n_train, len(data))

    def step_grad(step):
        idx, ts = batch_plan(a.seed, step, n_train, a.batch, a.ts_fraction)
        mine = list(range(rank, len(idx), world))
        mel, inp, tgt, frames, guide = data.batch(idx[mine], ids, word_ids, ts[mine], word_class)
        opt.zero_grad()
        enc = model.encode(mel)
        model.keep_cross = a.guide > 0
        logits = model.decode(inp, enc)
        model.keep_cross = False
        # Every term is summed here and divided by the whole batch's count, so the summed
        # gradient equals that of one process holding the whole batch.
        counts = torch.tensor([float((tgt != -100).sum()), float((frames != -100).sum()), float(guide.any(-1).sum())],
                              dtype=torch.float64)
        dist.all_reduce(counts)
        n_tok, n_frames, n_guided = (max(1.0, float(c)) for c in counts)
        loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), tgt.reshape(-1), ignore_index=-100,
                               reduction="sum") / n_tok
        parts = [float(loss), 0.0, 0.0]
        if a.frame > 0:
            fl = model.aux(enc)
            f = F.cross_entropy(fl.reshape(-1, fl.shape[-1]), frames.reshape(-1), ignore_index=-100,
                                reduction="sum") / n_frames
            parts[1] = float(f)
            loss = loss + a.frame * f
        if a.guide > 0:
            # Each layer's head-averaged cross-attention of a word's position should rest on
            # that word's frames: minus the log of the weight it puts there.
            rows = guide.any(-1)
            g = 0.0
            for w in model.cross:
                mass = (w.mean(1) * guide).sum(-1)[rows]
                g = g - torch.log(mass + 1e-4).sum()
            g = g / (n_guided * len(model.cross))
            parts[2] = float(g)
            loss = loss + a.guide * g
        loss.backward()
        flat = torch.cat([p.grad.reshape(-1) for p in model.parameters()])
        dist.all_reduce(flat)
        o = 0
        for p in model.parameters():
            k = p.numel()
            p.grad.copy_(flat[o:o + k].view_as(p))
            o += k
        lsum = torch.tensor([float(loss)] + parts, dtype=torch.float64)
        dist.all_reduce(lsum)
        return lsum.numpy(), len(idx)

    if a.check:
        norms = []
        for _ in range(2):
            t = time.time()
            loss, _ = step_grad(0)
            norms.append(grad_norm(model))
            log(rank, "loss %.6f grad norm %.9f (%.1f s)" % (loss[0], norms[-1], time.time() - t))
        ok = all(math.isfinite(x) for x in norms) and norms[0] == norms[1]
        log(rank, "stable" if ok else "UNSTABLE")
        return

    os.makedirs(a.ckpt, exist_ok=True)
    last = os.path.join(a.ckpt, "last.pt")
    best_path = os.path.join(a.ckpt, "best.pt")
    step, best, history = 0, float("inf"), []
    if os.path.exists(last):
        ck = torch.load(last)
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        step, best, history = ck["step"], ck["best"], ck["history"]
        log(rank, "resumed at step %d (best validation loss %.4f)" % (step, best))

    t_start = time.time()
    seen, t_win, run_loss = 0, time.time(), []
    model.train()
    while step < a.steps:
        for g in opt.param_groups:
            g["lr"] = lr_at(step, a.steps, a.lr, a.warmup)
        loss, n = step_grad(step)
        gn = torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        if not torch.isfinite(gn):
            # A non-finite gradient is skipped rather than applied; the step still counts so
            # that the batch order stays a function of the step.
            log(rank, "step %d: non-finite gradient, skipped" % step)
        else:
            opt.step()
        step += 1
        seen += n
        run_loss.append(loss)
        if step % 20 == 0:
            dt = time.time() - t_win
            m = np.mean(run_loss, axis=0)
            log(rank, "step %d loss %.4f (text %.4f frames %.4f guide %.4f) lr %.2e gn %.2f %.1f clips/s %.1f min" % (
                step, m[0], m[1], m[2], m[3], opt.param_groups[0]["lr"], float(gn), seen / dt,
                (time.time() - t_start) / 60))
            seen, t_win, run_loss = 0, time.time(), []
        flag = torch.tensor([1.0 if (a.minutes is not None and time.time() - t_start > a.minutes * 60) else 0.0])
        if step % 20 == 0:
            dist.all_reduce(flag)  # every process stops at the same step
        out_of_time = step % 20 == 0 and float(flag) > 0
        if step % a.every == 0 or step == a.steps or out_of_time:
            v = evaluate(model, valid, ids, word_ids, rank, world)
            history.append((step, v))
            log(rank, "step %d validation loss %.4f" % (step, v))
            if rank == 0:
                if v < best:
                    best = v
                    torch.save(dict(model=model.state_dict(), step=step, valid=v), best_path + ".tmp")
                    os.replace(best_path + ".tmp", best_path)
                save(last, model, opt, step, best, history)
                if a.keep:
                    # Every checkpoint's weights, for candidates that are picked by measures
                    # other than the validation loss.
                    torch.save(dict(model=model.state_dict(), step=step, valid=v), os.path.join(a.ckpt, "step-%05d.pt" % step))
            dist.barrier()
            if out_of_time:
                log(rank, "time budget spent at step %d" % step)
                break
    log(rank, "done: step %d, best validation loss %.4f, %.1f min" % (step, best, (time.time() - t_start) / 60))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True)
    ap.add_argument("--ckpt", required=True)
    ap.add_argument("--train-clips", type=int, default=40000)
    ap.add_argument("--valid-clips", type=int, default=500, help="last clips of the training set held out")
    ap.add_argument("--split", default="train",
                    help="the shards that train (make_data.py's splits, as mix:24000,train:8000)")
    ap.add_argument("--valid-split", default=None,
                    help="a split of its own for validation (then no training clip is held out)")
    ap.add_argument("--ts-fraction", type=float, default=TS_FRACTION,
                    help="share of clips trained in the timestamped form (the program's)")
    ap.add_argument("--init", default=None,
                    help="a model file (.gguf) or a checkpoint (.pt) to start from instead of random weights")
    ap.add_argument("--steps", type=int, default=2000)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=300)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--procs", type=int, default=8)
    ap.add_argument("--frame", type=float, default=0.5, help="weight of the encoder's word-per-frame aid (0: none)")
    ap.add_argument("--guide", type=float, default=0.5, help="weight of the cross-attention guide (0: none)")
    ap.add_argument("--every", type=int, default=100, help="checkpoint and validation interval, steps")
    ap.add_argument("--minutes", type=float, default=None)
    ap.add_argument("--keep", action="store_true", help="also keep each checkpoint's weights as step-N.pt")
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    a.store = os.path.join(a.ckpt, ".store-%d" % os.getpid())
    os.makedirs(a.ckpt, exist_ok=True)
    if a.procs > 16:
        ap.error("at most 16 processes")
    t0 = time.time()
    data = Data.load_many(a.data, a.split, a.train_clips)
    valid_data = Data.load(a.data, a.valid_split) if a.valid_split else None
    held = len(valid_data) if valid_data is not None else a.valid_clips
    print("loaded %d clips (%d for validation) in %.0f s" % (len(data), held, time.time() - t0), flush=True)
    try:
        tmp_mp.spawn(worker, args=(a, data, valid_data), nprocs=a.procs, join=True)
    finally:
        if os.path.exists(a.store):
            os.remove(a.store)

if __name__ == "__main__":
    main()
