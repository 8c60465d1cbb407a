"""Pieces shared by the trainers of the speech families' small models (tools/<family>/train_*.py):
the raw speech of make_speech.py, word pieces of the demo word list, word error rate, and a
lock-free trainer in which a few single-threaded processes update one set of shared weights.

The families' PyTorch references are the models: a trainer hands this module the reference's
weight tensors and a loss over one clip, and reads the reference's own decoder for the measures.
"""

import argparse
import math
import multiprocessing as mp
import os
import struct
import sys
import time
import zipfile

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_common as C  # noqa: E402
import make_speech as S  # noqa: E402

WORD = "\u2581"


def words():
    return C.read_words()


def word_vocabulary(ref_vocabulary, size, filler, specials, space):
    """A vocabulary for a family's writer in place of its reference's: the reference's byte-level
    tokens and merges of `size` (without its fillers, whose names start with `filler`, and its
    special tokens), one token a word of the list not among them, then the special tokens (type 3)."""

    def vocabulary(n_vocab=None):
        base, _, merges = ref_vocabulary(size)
        toks = [t for t in base if not t.startswith(filler) and t not in specials]
        have = set(toks)
        toks += [space + w for w in words() if space + w not in have]
        toks += list(specials)
        assert n_vocab is None or n_vocab == len(toks)
        return toks, [1] * (len(toks) - len(specials)) + [3] * len(specials), merges

    return vocabulary


def edit_distance(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = d[j]
            d[j] = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev = cur
    return d[len(b)]


def wer(pairs):
    """Word error rate of [(hypothesis, truth)] in percent."""
    errors = sum(edit_distance(h.split(), t.split()) for h, t in pairs)
    return 100.0 * errors / max(1, sum(len(t.split()) for _, t in pairs))


def _features(job):
    fn, pcm = job
    return fn(pcm.astype(np.float32) / 32768.0)


def features(clips, fn, procs=3):
    """[(features, text, ...)] of [(int16 samples, text, ...)], computed by `procs` processes."""
    with mp.get_context("fork").Pool(procs) as pool:
        feats = pool.map(_features, [(fn, c[0]) for c in clips], chunksize=16)
    return [(f,) + tuple(c[1:]) for f, c in zip(feats, clips)]


def frame_labels(spans, n_frames, samples_per_frame, ids, blank):
    """A label a frame: each word at the frame that holds its middle (or the next free one), blank
    elsewhere; None without spans. The peaky targets a CTC head settles on, for a warm start."""
    if spans is None:
        return None
    y = np.full(n_frames, blank, np.int64)
    for k, (a, b) in zip(ids, spans):
        f = min(n_frames - 1, int((a + b) / 2) // samples_per_frame)
        while f < n_frames - 1 and y[f] != blank:
            f += 1
        y[f] = k
    return torch.from_numpy(y)


def span_labels(spans, n_frames, samples_per_frame, ids, blank, part=0.35):
    """A label a frame: each word over the middle of its span (+-`part` of its length about its
    middle, at least one frame), blank elsewhere; None without spans. Denser than frame_labels: at
    20 ms a frame a CTC head leaves its all-blank start far later with one labelled frame a word."""
    if spans is None:
        return None
    y = np.full(n_frames, blank, np.int64)
    for k, (a, b) in zip(ids, spans):
        mid, half = (a + b) / 2.0, max((b - a) * part, samples_per_frame / 2.0)
        lo = int(min(n_frames - 1, max(0, (mid - half) // samples_per_frame)))
        hi = int(min(n_frames, max(lo + 1, (mid + half) // samples_per_frame)))
        y[lo:hi] = k
    return torch.from_numpy(y)


def word_ctc_loss(encode, head, ids, word_mark, samples_per_frame, blank, warm):
    """CTC over one piece a word (`word_mark` + word, unknown words as piece 0); for the first
    `warm` of training also cross-entropy towards peaky frame labels from the synthesiser's word
    spans, which gets the encoder out of the all-blank start far sooner than CTC alone (every word
    is as rare as every other). `encode` maps features to frames, `head` frames to logits."""
    def loss(feat, text, spans=None, frac=1.0):
        enc = encode(feat)
        words = [ids.get(word_mark + w, 0) for w in text.split()]
        y = torch.tensor(words)
        if enc.shape[0] < len(y):
            return None
        lp = F.log_softmax(head(enc), -1)
        out = F.ctc_loss(lp[:, None], y[None], torch.tensor([enc.shape[0]]), torch.tensor([len(y)]), blank=blank,
                         reduction="sum", zero_infinity=True) / max(1, len(y))
        labels = frame_labels(spans, enc.shape[0], samples_per_frame, words, blank) if frac < warm else None
        if labels is not None:
            out = out + 3.0 * F.nll_loss(lp, labels)
        return out
    return loss


def row_ctc_loss(lp, ids, spans, row_of, dense, weight):
    """`weight` times a training-only CTC head's loss over a clip's rows (`lp` their log-probabilities,
    the blank 0, `ids` the words') and, with `dense` and the word spans, twice that times the
    cross-entropy towards each word over the middle rows of its span (+-0.35 of its length about its
    middle; `row_of(sample)` is the row that holds a sample), blank elsewhere: a frame classifier's
    start, which an encoder learns far sooner than CTC's alignment."""
    n = lp.shape[0]
    out = 0.0
    if dense and spans is not None:
        lab = torch.zeros(n, dtype=torch.long)
        for k, (a, b) in zip(ids, spans):
            mid, half = (a + b) / 2.0, (b - a) * 0.35
            lab[row_of(mid - half):row_of(mid + half) + 1] = k
        out = out + weight * 2.0 * F.nll_loss(lp, lab)
    if n >= len(ids):
        out = out + weight * F.ctc_loss(lp[:, None], torch.tensor(ids)[None], torch.tensor([n]),
                                        torch.tensor([len(ids)]), blank=0, reduction="sum",
                                        zero_infinity=True) / max(1, len(ids))
    return out


def guided_attention(weights, spans, n_frames, samples_per_frame, first_row):
    """For an attention decoder's cross-attention: -log of the heads' mean weight on the frames of
    the word each step writes (the end token's: the frames after the last word), averaged over
    steps and layers. weights: per layer, log-softmax weights [heads, rows, frames]; the step that
    writes word u is row first_row + u. Only while training: it shows the decoder the monotonic
    alignment it otherwise finds slowly, and sends the encoder its gradient at the word's frames."""
    frames = []
    for a, b in spans:
        lo = max(0, min(n_frames - 1, int(a) // samples_per_frame))
        frames.append((lo, max(lo + 1, min(n_frames, int(b) // samples_per_frame + 1))))
    lo = min(n_frames - 1, frames[-1][1]) if frames else 0
    frames.append((lo, n_frames))
    out = 0.0
    for lsm in weights:
        p = lsm.exp().mean(0)[first_row:first_row + len(frames)]
        mass = torch.stack([p[u, a:b].sum() for u, (a, b) in enumerate(frames)])
        out = out - torch.log(mass + 1e-4).mean()
    return out / max(1, len(weights))


def qwen_decoder(ref, x, want_attn, rms, rope, prefix):
    """A reference's Qwen-style decoder (`ref.lin`, its weights and geometry; its own `rms` and `rope`;
    its layers named `prefix` + index) over a whole sequence x (n, hidden), or a batch of them (B, n,
    hidden) each padded after its end (the causal mask keeps the padding out of a sequence's rows),
    with each layer's attention log-weights ((B,) heads, n, n). A Granite-style decoder (no norms of
    the queries and keys) scales by its geometry's attn_mult, residual_mult and logits_scaling."""
    g, w = ref.g, ref.w
    nh, nkv, hd, eps = g["heads"], g["kv_heads"], g["head_dim"], g["eps"]
    scale = (lambda s: s * g["attn_mult"]) if "attn_mult" in g else (lambda s: s / math.sqrt(hd))
    res = g.get("residual_mult", 1.0)
    qk_norm = lambda t, name: rms(t, w[name], eps) if name in w else t  # noqa: E731
    lead, n = x.shape[:-1], x.shape[-2]
    pos = torch.arange(n)
    mask = torch.arange(n)[None, :] > torch.arange(n)[:, None]
    attn = []
    for i in range(g["dec_layers"]):
        p = "%s%d." % (prefix, i)
        h = rms(x, w[p + "norm_attn.weight"], eps)
        q = qk_norm(ref.lin(h, p + "attn.q", False).reshape(*lead, nh, hd), p + "attn.q_norm.weight")
        k = qk_norm(ref.lin(h, p + "attn.k", False).reshape(*lead, nkv, hd), p + "attn.k_norm.weight")
        v = ref.lin(h, p + "attn.v", False).reshape(*lead, nkv, hd)
        q, k = rope(q, pos, g["theta"]), rope(k, pos, g["theta"])
        rep = nh // nkv
        kk = k.repeat_interleave(rep, dim=-2).transpose(-3, -2)
        vv = v.repeat_interleave(rep, dim=-2).transpose(-3, -2)
        s = scale(q.transpose(-3, -2) @ kk.transpose(-2, -1)).masked_fill(mask, float("-inf"))
        lsm = torch.log_softmax(s, dim=-1)
        if want_attn:
            attn.append(lsm)
        a = (lsm.exp() @ vv).transpose(-3, -2).reshape(*lead, nh * hd)
        x = x + ref.lin(a, p + "attn.o", False) * res
        h = rms(x, w[p + "norm_ffn.weight"], eps)
        f = F.silu(ref.lin(h, p + "ffn.gate", False)) * ref.lin(h, p + "ffn.up", False)
        x = x + ref.lin(f, p + "ffn.down", False) * res
    logits = rms(x, w["dec.output_norm.weight"], eps) @ w["dec.token_embd.weight"].t()
    return logits / g.get("logits_scaling", 1.0), attn


def spec_augment(rng, feat, freq_masks=2, freq_width=8, time_masks=2, time_width=20):
    """Bands of features and runs of frames set to zero (the mean of normalised features)."""
    f = feat.copy()
    n_feat, n_frames = f.shape
    for _ in range(freq_masks):
        w = int(rng.integers(0, freq_width + 1))
        a = int(rng.integers(0, max(1, n_feat - w)))
        f[a:a + w] = 0.0
    for _ in range(time_masks):
        w = int(rng.integers(0, min(time_width, n_frames // 8) + 1))
        a = int(rng.integers(0, max(1, n_frames - w)))
        f[:, a:a + w] = 0.0
    return f


def longer_silence(rng, feat, spans, hop, most, chance=0.5):
    """The silence before a clip's first word and after its last, each by `chance` drawn out to a
    length up to `most` frames of features (bins, frames) with `hop` samples a frame: its own silent
    frames repeated, the word spans moved with it. The held-out clips lead with 0.3 to 1.5 s of
    silence and end with 0.5 to 1.5 s, the training clips with 0 to 0.8 s and 0.1 to 1.0 s; the last
    frame stays last (a front end may hold a frame of its own there)."""
    n = feat.shape[1]
    lead = int(spans[0][0]) // hop - 1  # frames wholly before the first word
    tail = -(-int(spans[-1][1]) // hop) + 1  # the first frame wholly after the last
    front, back = 0, 0
    if lead >= 4 and most > lead and rng.random() < chance:
        front = int(rng.integers(0, most - lead + 1))
    if n - 1 - tail >= 4 and most > n - 1 - tail and rng.random() < chance:
        back = int(rng.integers(0, most - (n - 1 - tail) + 1))
    if not front and not back:
        return feat, spans
    parts = [feat[:, np.arange(front) % lead]] if front else []
    parts.append(feat[:, :n - 1])
    if back:
        parts.append(feat[:, tail + np.arange(back) % (n - 1 - tail)])
    parts.append(feat[:, n - 1:])
    return np.concatenate(parts, 1), [[a + front * hop, b + front * hop] for a, b in spans]


def repeated_word(rng, feat, text, spans, hop, chance, most_pause=80):
    """By `chance` one word of a clip said twice (its frames copied after it, with up to 0.2 s of
    the clip's own silence between), and by as much again a pause of 0.2 s to `most_pause` frames
    after one word that is not the last: a clip says a word twice in a row about once in 70, so a
    transducer's predictor learns neither to write a real repeat nor to hold back a word it has
    just written when the audio goes quiet. Features (bins, frames) with `hop` samples a frame."""
    words = text.split()
    r = rng.random()
    if len(words) != len(spans) or r >= 2 * chance:
        return feat, text, spans
    n = feat.shape[1]
    lead = int(spans[0][0]) // hop - 1
    tail = -(-int(spans[-1][1]) // hop) + 1
    quiet = np.arange(lead) if lead >= 4 else np.arange(tail, n - 1) if n - 1 - tail >= 4 else None
    twice = r < chance
    if not twice and (quiet is None or len(words) < 2):
        return feat, text, spans
    i = int(rng.integers(len(words) - (0 if twice else 1)))
    a, b = int(spans[i][0]) // hop, -(-int(spans[i][1]) // hop)
    if twice:
        gap = int(rng.integers(0, 21)) if quiet is not None else 0
    else:
        gap = int(rng.integers(20, most_pause + 1))
    parts = [feat[:, :b]]
    if gap:
        parts.append(feat[:, quiet[np.arange(gap) % len(quiet)]])
    if twice:
        parts.append(feat[:, a:b])
    parts.append(feat[:, b:])
    moved = (gap + (b - a if twice else 0)) * hop
    out = [list(sp) for sp in spans[:i + 1]]
    if twice:
        out.append([a * hop + moved, b * hop + gap * hop + (b - a) * hop])
        words = words[:i + 1] + words[i:]
    out += [[x + moved, y + moved] for x, y in spans[i + 1:]]
    return np.concatenate(parts, 1), " ".join(words), out


def warp(rng, feat, freq=0.12, speed=0.1):
    """The features of another voice and pace: the feature axis stretched by a factor within
    1 +- freq (a longer or shorter vocal tract moves every formant by one factor) and the frame
    axis by one within 1 +- speed, both by linear interpolation. Unseen voices differ from the
    training voices most in where their formants lie."""
    n_feat, n_frames = feat.shape
    f = feat
    if freq:
        a = float(np.exp(rng.uniform(-np.log1p(freq), np.log1p(freq))))
        src = np.clip(np.arange(n_feat) * a, 0, n_feat - 1)
        lo = np.floor(src).astype(int)
        hi = np.minimum(lo + 1, n_feat - 1)
        w = (src - lo)[:, None]
        f = f[lo] * (1 - w) + f[hi] * w
    if speed:
        r = float(np.exp(rng.uniform(-np.log1p(speed), np.log1p(speed))))
        n = max(2, int(round(n_frames / r)))
        src = np.clip(np.arange(n) * r, 0, n_frames - 1)
        lo = np.floor(src).astype(int)
        hi = np.minimum(lo + 1, n_frames - 1)
        w = (src - lo)[None, :]
        f = f[:, lo] * (1 - w) + f[:, hi] * w
    return np.ascontiguousarray(f, dtype=np.float32)


def joined_clips(rng, clips, most, rate=16000, least=1, join=np.concatenate):
    """Examples of `least` (one unless told) to `most` clips each ([(int16 samples, text, word
    spans)], spans in samples or None), every clip in one of them (the last example may hold fewer):
    each example's clips end to end with up to 0.4 s of silence before, between and after them, its
    texts joined and its spans moved to where the words now are. Trains a model of fixed windows on
    speech that crosses a window's edge and on prompts of several windows, as long clips have
    them. `join` makes an example's samples of its parts (silences and clips) in order."""
    order = [int(i) for i in rng.permutation(len(clips))]
    out = []
    while order:
        group = [clips[i] for i in order[:int(rng.integers(least, most + 1))]]
        del order[:len(group)]
        parts, texts, spans, at = [], [], [], 0
        for pcm, text, sp in group:
            gap = np.zeros(int(rng.uniform(0.02, 0.4) * rate), np.int16)
            parts += [gap, pcm]
            at += len(gap)
            texts.append(text)
            spans = None if sp is None or spans is None else spans + [[a + at, b + at] for a, b in sp]
            at += len(pcm)
        parts.append(np.zeros(int(rng.uniform(0.02, 0.4) * rate), np.int16))
        out.append((join(parts), " ".join(texts), spans))
    return out


class StoredClip:
    """A clip's int16 samples where they lie in its shard (whose arrays are stored uncompressed),
    read when a batch takes the clip: the samples of 24000 clips are some 2.4 GB, which every
    trainer would hold otherwise; the page cache holds them once and may drop them."""
    __slots__ = ("path", "offset", "n")

    def __init__(self, path, offset, n):
        self.path, self.offset, self.n = path, offset, n

    def __len__(self):
        return self.n

    def read(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            return np.frombuffer(f.read(2 * self.n), "<i2")


class JoinedClip:
    """joined_clips' `join` for stored clips: the parts kept as stored clips and silences' lengths,
    read end to end when a batch takes the example."""
    __slots__ = ("parts",)

    def __init__(self, parts):
        self.parts = [p if isinstance(p, StoredClip) else len(p) for p in parts]

    def __len__(self):
        return sum(len(p) if isinstance(p, StoredClip) else p for p in self.parts)

    def read(self):
        return np.concatenate([p.read() if isinstance(p, StoredClip) else np.zeros(p, np.int16) for p in self.parts])


def stored_clips(folder, split, only=None):
    """read_shards(folder, split, with_spans=True, only=only) with each clip's samples a StoredClip."""
    clips = []
    for name in S.shard_names(folder, split):
        if only is not None and name != only:
            continue
        path = os.path.join(folder, name)
        with zipfile.ZipFile(path) as z:
            info = z.getinfo("pcm.npy")
            if info.compress_type != zipfile.ZIP_STORED:
                raise SystemExit("%s: its samples are compressed" % path)
        with open(path, "rb") as f:
            f.seek(info.header_offset + 26)
            n_name, n_extra = struct.unpack("<HH", f.read(4))
            f.seek(info.header_offset + 30 + n_name + n_extra)
            version = np.lib.format.read_magic(f)
            header = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
            shape, fortran, dtype = header(f)
            if dtype != np.dtype("<i2") or len(shape) != 1:
                raise SystemExit("%s: its samples are not one array of int16" % path)
            at = f.tell()
        z = np.load(path)
        texts, spans = S.shard_texts(z, path)
        for n, t, sp in zip(z["lens"], texts, spans):
            clips.append((StoredClip(path, at, int(n)), t, sp))
            at += 2 * int(n)
    return clips


def _worker(rank, params, loss_fn, data, cfg, log):
    torch.set_num_threads(1)
    rng = np.random.default_rng([cfg["seed"], rank])
    torch.manual_seed(cfg["seed"] * 100 + rank)
    # cfg["scaled"]: (tensors, factor), a part of params that learns at factor times the rate (a fresh
    # head on a trained encoder, say, which would take thousands of steps at the encoder's rate).
    scaled, factor = cfg.get("scaled") or ((), 1.0)
    fast = {id(p) for p in scaled}
    groups = [{"params": [p for p in params if id(p) not in fast], "scale": 1.0},
              {"params": [p for p in params if id(p) in fast], "scale": factor}]
    opt = torch.optim.AdamW([g for g in groups if g["params"]], lr=cfg["lr"], betas=(0.9, 0.98),
                            weight_decay=cfg.get("weight_decay", 1e-3))
    steps, warm, accum = cfg["steps"], cfg["warmup"], cfg["accum"]
    t0, seen, total = time.time(), 0, 0.0
    batched = cfg.get("batched", False)
    length = cfg.get("length", lambda f: f.shape[1])  # a clip's frames (features are (bins, frames) unless told)
    order = np.argsort([length(d[0]) for d in data], kind="stable") if batched else None

    def augmented(item):
        feat, rest = item[0], tuple(item[1:])
        if cfg.get("repeat") and len(rest) > 1 and rest[1]:
            feat, text, spans = repeated_word(rng, feat, rest[0], rest[1], *cfg["repeat"])
            rest = (text, spans) + rest[2:]
        if cfg.get("silence") and len(rest) > 1 and rest[1]:
            feat, spans = longer_silence(rng, feat, rest[1], *cfg["silence"])
            rest = (rest[0], spans) + rest[2:]
        if cfg.get("warp"):
            feat = warp(rng, feat, *cfg["warp"])
        return (spec_augment(rng, feat, *cfg.get("masks", ())) if cfg.get("augment", True) else feat,) + rest
    # With cfg["seconds"] the run is bounded by its time as well: the schedule follows whichever
    # of steps and time runs out first.
    seconds = cfg.get("seconds")
    for step in range(steps):
        frac = step / max(1, steps - 1)
        if seconds:
            spent = (time.time() - t0) / seconds
            if spent >= 1.0:
                break
            frac = max(frac, spent)
        lr = cfg["lr"] * min(1.0, (step + 1) / warm) * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr * g["scale"]
        opt.zero_grad(set_to_none=True)
        if batched:
            # One batch of clips of about one length (little padding), each augmented on its own.
            at = int(rng.integers(len(order)))
            near = order[max(0, at - 2 * accum):at + 2 * accum]
            items = [data[int(i)] for i in rng.choice(near, size=min(accum, len(near)), replace=False)]
            items = [augmented(it) for it in items]
            loss = loss_fn(items, frac=frac)
            if loss is not None and torch.isfinite(loss):
                loss.backward()
                total += float(loss)
                seen += 1
        for _ in range(0 if batched else accum):
            item = augmented(data[int(rng.integers(len(data)))])
            loss = loss_fn(*item, frac=frac)
            if loss is None or not torch.isfinite(loss):
                continue
            (loss / accum).backward()
            total += float(loss)
            seen += 1
        torch.nn.utils.clip_grad_norm_(params, cfg.get("clip", 5.0))
        opt.step()
        if rank == 0 and (step + 1) % cfg.get("log_every", 50) == 0:
            print("step %d/%d loss %.3f lr %.2e %.0f s" % (step + 1, steps, total / max(1, seen), lr, time.time() - t0),
                  file=log, flush=True)
            total, seen = 0.0, 0
        if rank == 0 and cfg.get("measure") and (step + 1) % cfg.get("measure_every", 500) == 0:
            with torch.no_grad():
                print("step %d: validation WER %.1f%%" % (step + 1, cfg["measure"]()), file=log, flush=True)


def train(params, loss_fn, data, cfg, log=sys.stdout):
    """Trains the shared tensors `params` in cfg["procs"] processes (fork: the tensors are in shared
    memory and every process steps its own optimiser on them). A step is cfg["accum"] clips, one at
    a time through loss_fn(features, text, ..., frac=), or with cfg["batched"] all at once through
    loss_fn([(features, text, ...)], frac=) (the mean loss of clips of about one length).
    cfg["masks"]: spec_augment's (freq_masks, freq_width, time_masks, time_width); cfg["silence"]:
    longer_silence's (hop, most) for clips with word spans (the second item after the features);
    cfg["repeat"]: repeated_word's (hop, chance) for such clips."""
    for p in params:
        p.share_memory_()
    ctx = mp.get_context("fork")
    procs = [ctx.Process(target=_worker, args=(r, params, loss_fn, data, cfg, log)) for r in range(cfg["procs"])]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
        if p.exitcode != 0:
            raise SystemExit("a training process failed")


def heldout_clips(folder, features):
    """The held-out clips of `folder` (its texts.tsv and WAV files): their names, and each clip's
    features (`features` of the samples scaled to [-1, 1)) with its text."""
    names = [ln.split("\t")[0] for ln in open(os.path.join(folder, "texts.tsv"))]
    clips = [(features(x.astype(np.float32) / 32768.0), t) for x, t in S.read_tsv(folder)]
    return names, clips


def write_heldout(out, names, pairs, error_rate, show_misses=True, note=""):
    """Writes the reference's transcript of each held-out clip to <out>.refs.tsv (clip, transcript),
    the fixture the C++ is held to, and prints the clips it got wrong and its word error rate."""
    with open(out + ".refs.tsv", "w") as f:
        for name, (hyp, _) in zip(names, pairs):
            f.write("%s\t%s\n" % (name, hyp))
    if show_misses:
        for name, (hyp, truth) in zip(names, pairs):
            if hyp != truth:
                print("  %s: %r (truth %r)" % (name, hyp, truth))
    print("held-out WER %.2f%% over %d clips%s" % (error_rate, len(pairs), note), flush=True)


def save_and_measure(a, w, dropped, reference, write, measure, valid, features, train_s, convert=lambda v: v):
    """The end of a training run: the weights with their training-only tensors to <out>.pt, the model
    without the tensors whose names start with `dropped` (as `reference` and `write` take it) to
    <out>.gguf, the validation word error rate, and the reference's transcripts of the held-out clips."""
    w = {k: v.detach().clone() for k, v in w.items()}
    torch.save(w, a.out + ".pt")
    w = {k: convert(v) for k, v in w.items() if not k.startswith(dropped)}
    ref = reference(w)
    write(a.out + ".gguf", w)
    print("training %.0f s; validation WER %.2f%%" % (train_s, measure(ref, valid)[0]), flush=True)
    if a.heldout:
        names, held = heldout_clips(a.heldout, features)
        h_wer, pairs = measure(ref, held)
        write_heldout(a.out, names, pairs, h_wer)


def run_options(ap, batched=None, measure_every=500, festival="a second folder of clips to measure (voices far from the training voices)"):
    """The options of a batched trainer's runs: more clips, a second set only measured, one clip at a
    time instead of batches (`batched` names the batched module in its help), how often a run is
    measured and whether each measure keeps its weights."""
    ap.add_argument("--more-data", nargs="*", default=[], metavar="DIR",
                    help="more folders of training shards (more clips of the same split)")
    ap.add_argument("--festival", help=festival)
    ap.add_argument("--per-clip", action="store_true",
                    help="train one clip at a time on the float64 reference (the first recipes) instead of\n"
                    "a batch of --accum clips of about one length in float32" + (" (%s)" % batched if batched else ""))
    ap.add_argument("--measure-every", type=int, default=measure_every)
    ap.add_argument("--keep", action="store_true",
                    help="also write the weights at every measure (OUT-step-N.pt): a run is chosen by its\n"
                    "measures, and a later step need not be the better one")


def measure_and_keep(a, measure, save, report=None):
    """train()'s cfg["measure"] for the options of run_options: `measure()` (the validation word
    error rate) every --measure-every steps and, with --keep, `save(path)` of the weights then, at
    OUT-step-N.pt, and `report(step)` (the kept weights' other measures), if given."""
    measured = [0]

    def hook():
        wer = measure()
        measured[0] += 1
        if a.keep:
            step = measured[0] * a.measure_every
            save("%s-step-%d.pt" % (a.out, step))
            if report:
                report(step)
        return wer
    return hook


def rates_report(sets, rate):
    """A `report` for measure_and_keep: each kept step's word error rate on each named set of clips
    that is not empty, `rate(clips, step)` measuring it, so that a step is chosen on all of them."""
    def report(step):
        for name, clips in sets:
            if clips:
                print("step %d: %s WER %.1f%% over %d clips" % (step, name, rate(clips, step), len(clips)), flush=True)
    return report


def trainer_arguments(doc, procs, warmup=100, lr=2e-3, warm=None):
    """The command line every trainer takes (data, output, held-out clips, starting weights and the
    schedule), with the trainer's own defaults; `warm` adds --warm, the part of training with the
    frame-label warm start. A trainer adds its own options to the parser it is given."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True, help="stem of the written files")
    ap.add_argument("--heldout", help="folder of WAV files with texts.tsv")
    ap.add_argument("--init", help="weights of a run (.pt) or a model (.gguf) to start from")
    if warm is not None:
        ap.add_argument("--warm", type=float, default=warm, help="part of training with the frame-label warm start")
    ap.add_argument("--steps", type=int, default=100000, help="0: only write and measure the --init model")
    ap.add_argument("--minutes", type=float, default=20, help="stop after this much training (the schedule follows it)")
    ap.add_argument("--accum", type=int, default=8)
    ap.add_argument("--lr", type=float, default=lr)
    ap.add_argument("--warmup", type=int, default=warmup)
    ap.add_argument("--procs", type=int, default=procs)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--clips", type=int, default=0, help="train on the first N clips only (0: all)")
    return ap


def training_clips(a, fn, valid_procs, train_procs):
    """The features (`fn` of each clip) of the first 100 validation clips and, when the command line asks for training
    steps, those of the training clips with their word spans (the first --clips of them, if set)."""
    t0 = time.time()
    valid = features(S.read_shards(a.data, "valid")[:100], fn, valid_procs)
    data = []
    if a.steps:
        clips = S.read_shards(a.data, "train", with_spans=True)
        data = features(clips[: a.clips] if a.clips else clips, fn, train_procs)
        print("features of %d clips in %.0f s" % (len(data), time.time() - t0), flush=True)
    return valid, data


def load_matching(weights, path):
    """Starts `weights` from the tensors of a run's .pt file, or of a model's .gguf, that match in name
    and shape (a model's file holds no training-only tensors: those keep their start)."""
    saved = C.read_gguf_tensors(path) if path.endswith(".gguf") else torch.load(path)
    for k, v in saved.items():
        if k in weights and weights[k].shape == v.shape:
            weights[k].copy_(v)


def load_mean(weights, paths):
    """Starts `weights` from the mean of several runs' .pt files (the steps a run kept, say): each
    tensor that every file holds in the same name and shape."""
    kept = [torch.load(path) for path in paths]
    for k, v in weights.items():
        if all(k in s and s[k].shape == v.shape for s in kept):
            v.copy_(sum(s[k].double() for s in kept) / len(kept))
