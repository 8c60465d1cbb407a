"""The trainer of the attention encoder-decoder families on the FastConformer encoder (canary,
cohere): a family's reference model trained on the word list's raw speech, its encoder started from
the trained parakeet CTC model's (the same encoder, tensor for tensor; only the first projection
differs with the mel count and is widened from it).

A family hands over its reference module and a small adapter (its geometry, prompt, writer and the
way the decoder reads the encoder); the loss is the reference's own decoder over the prompt and the
words, with label smoothing, plus a CTC head on the encoder during training only (started from the
parakeet model's head, dropped at the end). Word pieces: one piece a word of the list ("▁word")
after the family's special tokens. Writes OUT.gguf (the family's writer), OUT.pt and OUT.refs.tsv
(clip, reference transcript) and prints the word error rates.

A step is a padded batch of --accum clips of about one length in float32: the encoder of
tools/parakeet/batched.py and the decoder below, the same numbers as the reference's one clip up to
float32 rounding (--check compares the two losses); --per-clip trains one clip at a time on the
float64 reference, as the first recipes were. The measures and the file are the reference's.
"""
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_train as T  # noqa: E402
from demo_common import read_gguf_tensors  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "parakeet"))
import batched as B  # noqa: E402

NEG = -1e30  # a masked score: finite, so that a masked row's gradient stays a number

def sinusoids(n, d):
    pos = np.arange(n)[:, None]
    inv = np.exp(-math.log(10000.0) * np.arange(0, d, 2) / d)
    pe = np.zeros((n, d))
    pe[:, 0::2] = np.sin(pos * inv)
    pe[:, 1::2] = np.cos(pos * inv)
    return pe.astype(np.float32)


def training_start(m, encoder_file, num_mels):
    """Unit norms, zero biases, a sinusoid position table and smaller embeddings for the decoder;
    the encoder from a trained parakeet file where one is given."""
    for k, v in m.w.items():
        if k.startswith("enc.") and not k.startswith("enc.proj"):
            continue
        if "norm" in k and k.endswith(".weight"):
            v[:] = 1.0
        elif k.endswith(".bias"):
            v[:] = 0.0
        elif k.endswith("pos_enc"):
            m.w[k] = sinusoids(*v.shape) * 0.5
        elif k.endswith("token.weight"):
            m.w[k] = (v * 0.25).astype(np.float32)
    if encoder_file:
        saved = {k: t.numpy() for k, t in read_gguf_tensors(encoder_file).items()}
        for k in m.w:
            if not k.startswith("enc.") or k not in saved:
                continue
            src = saved[k]
            if k == "enc.pre_encode.out.weight" and src.shape != m.w[k].shape:
                # Channel-major rows of frequencies: each of the narrower model's bands covers two
                # of this one's.
                C = m.g["sub_channels"]
                fs, fd = src.shape[1] // C, num_mels // 8
                s = src.reshape(src.shape[0], C, fs)
                src = (np.repeat(s, fd // fs, axis=2) / (fd // fs)).reshape(src.shape[0], C * fd)
            if src.shape == m.w[k].shape:
                m.w[k] = src.astype(np.float32)
        for k in m.w:
            if k.endswith("conv.bn.running_mean") and k not in saved:
                m.w[k][:] = 0.0
    m.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in m.w.items()}
    m.enc.t = m.t  # one set of tensors: the encoder reads the model's
    return saved if encoder_file else None


_log_mel = None


def mel(samples):
    """Features kept in float32: the reference reads them in float64 anyway."""
    return _log_mel(samples).astype(np.float32)


def smoothed_nll(lp, tgt, eps=0.1):
    nll = -lp.gather(1, tgt[:, None])[:, 0]
    return ((1.0 - eps) * nll - eps * lp.mean(-1)).mean()


def record_cross_attention(m):
    """Keeps the heads' weights of every cross-attention of the decoder's last pass in m.cross (the
    reference's own attention runs as it is; the weights are the same softmax over the same
    scores)."""
    plain = m._attn

    def attn(q, k, v, causal):
        if not causal and m.cross is not None:
            H = m.g["dec_heads"]
            n, D = q.shape
            hd = D // H
            s = q.reshape(n, H, hd).transpose(0, 1) @ k.reshape(-1, H, hd).permute(1, 2, 0) / math.sqrt(hd)
            m.cross.append(torch.log_softmax(s, -1))
        return plain(q, k, v, causal)
    m._attn = attn
    m.cross = None


def make_loss(m, fam, head_w, head_b, n_special, ctc_weight, warm, guide=0.0, guide_part=0.5):
    n_words = head_w.shape[0] - 1
    blank = n_words
    if guide > 0:
        record_cross_attention(m)

    def loss(feat, text, spans=None, frac=1.0):
        ids = fam.ids(text)
        raw = m.enc.encode(feat)
        enc = fam.project(m, raw)
        prompt = fam.prompt()
        guided = guide > 0 and frac < guide_part and spans is not None and len(spans) == len(ids)
        if guide > 0:
            m.cross = [] if guided else None
        lp = m.logits(prompt + ids, enc)
        tgt = torch.tensor(ids + [fam.eos])
        out = smoothed_nll(lp[len(prompt) - 1:], tgt)
        if guided:
            out = out + guide * T.guided_attention(m.cross, spans, enc.shape[0], 160 * 8, len(prompt) - 1)
            m.cross = None
        if ctc_weight > 0 and raw.shape[0] >= len(ids):
            clp = F.log_softmax(raw @ head_w.T + head_b, -1)
            y = torch.tensor([k - n_special for k in ids])
            c = F.ctc_loss(clp[:, None], y[None], torch.tensor([raw.shape[0]]), torch.tensor([len(ids)]),
                           blank=blank, reduction="sum", zero_infinity=True) / max(1, len(ids))
            out = out + ctc_weight * c
            labels = T.frame_labels(spans, raw.shape[0], 160 * 8, list(y.tolist()), blank) if frac < warm else None
            if labels is not None:
                out = out + 3.0 * ctc_weight * F.nll_loss(clp, labels)
        return out
    return loss


def decode_batch(t, g, names, tokens, enc, L):
    """The reference's decoder (tensor names from the family's `names`) over a padded batch:
    tokens (B, N), enc (B, T, D) with T lengths L. Returns log-softmax logits (B, N, V) and every
    layer's cross-attention log-weights (B, heads, N, T). Padded tokens come after a row's own, so
    the causal mask keeps them out of its numbers; padded frames are masked out of its keys."""
    Bn, N = tokens.shape
    H = g["dec_heads"]
    tok = t[names["token"]]
    D = tok.shape[1]
    hd = D // H
    ln = lambda v, nm: F.layer_norm(v, (D,), t[nm + ".weight"], t[nm + ".bias"], 1e-5)
    lin = lambda v, nm: v @ t[nm + ".weight"].T + t[nm + ".bias"]
    causal = torch.triu(torch.full((N, N), NEG, dtype=torch.float32), 1)
    keys = (torch.arange(enc.shape[1])[None, :] >= L[:, None]).to(torch.float32) * NEG
    keys = keys[:, None, None, :]

    def attn(q, k, v, mask):
        heads = lambda z: z.reshape(Bn, -1, H, hd).transpose(1, 2)
        lsm = torch.log_softmax(heads(q) @ heads(k).transpose(2, 3) / math.sqrt(hd) + mask, -1)
        return (lsm.exp() @ heads(v)).transpose(1, 2).reshape(Bn, -1, D), lsm

    x = ln(tok[tokens] + t[names["pos"]][:N], names["embed_norm"])
    n_self, n_cross, n_ff = names["norms"]
    up, down = names["ffn"]
    o = names["out"]
    cross = []
    for i in range(g["dec_layers"]):
        b = names["layer"] % i
        h = ln(x, b + n_self)
        a, _ = attn(lin(h, b + "self_attn.q"), lin(h, b + "self_attn.k"), lin(h, b + "self_attn.v"), causal)
        x = x + lin(a, b + "self_attn." + o)
        h = ln(x, b + n_cross)
        a, lsm = attn(lin(h, b + "cross_attn.q"), lin(enc, b + "cross_attn.k"), lin(enc, b + "cross_attn.v"), keys)
        cross.append(lsm)
        x = x + lin(a, b + "cross_attn." + o)
        x = x + lin(F.relu(lin(ln(x, b + n_ff), b + up)), b + down)
    x = ln(x, names["final_norm"])
    raw = lin(x, names["head"]) if names["head"] else x @ tok.T + t["head.bias"]
    return torch.log_softmax(raw, -1), cross


def make_batched_loss(t, m, fam, head_w, head_b, n_special, ctc_weight, warm, guide=0.0, guide_part=0.5):
    """make_loss's loss over a batch [(features, text, spans)]: the mean of each clip's terms."""
    blank = head_w.shape[0] - 1
    names = fam.decoder
    prompt = fam.prompt()
    P = len(prompt)

    def loss(items, frac=1.0):
        feats, lengths = B.pad_features([it[0] for it in items])
        raw, L = B.encode(t, m.g, feats, lengths)
        proj = names["proj"]
        enc = raw @ t[proj + ".weight"].T + t[proj + ".bias"] if proj + ".weight" in t else raw
        ids = [fam.ids(it[1]) for it in items]
        N = P + max(len(y) for y in ids)
        tokens = torch.zeros(len(items), N, dtype=torch.long)
        for i, y in enumerate(ids):
            tokens[i, :P + len(y)] = torch.tensor(prompt + y)
        lp, cross = decode_batch(t, m.g, names, tokens, enc, L)
        terms = []
        for i, y in enumerate(ids):
            n = int(L[i])
            out = smoothed_nll(lp[i, P - 1:P + len(y)], torch.tensor(y + [fam.eos]))
            spans = items[i][2] if len(items[i]) > 2 else None
            if guide > 0 and frac < guide_part and spans is not None and len(spans) == len(y):
                out = out + guide * T.guided_attention([c[i, :, :, :n] for c in cross], spans, n, 160 * 8, P - 1)
            if ctc_weight > 0 and n >= len(y):
                clp = F.log_softmax(raw[i, :n] @ head_w.T + head_b, -1)
                yy = [k - n_special for k in y]
                c = F.ctc_loss(clp[:, None], torch.tensor([yy]), torch.tensor([n]), torch.tensor([len(y)]),
                               blank=blank, reduction="sum", zero_infinity=True) / max(1, len(y))
                out = out + ctc_weight * c
                labels = T.frame_labels(spans, n, 160 * 8, yy, blank) if frac < warm else None
                if labels is not None:
                    out = out + 3.0 * ctc_weight * F.nll_loss(clp, labels)
            terms.append(out)
        return torch.stack(terms).mean()
    return loss


def check(m, fam, head_w, head_b, n_special, clips, a):
    """The batched loss against the mean of the reference's per-clip losses on a few clips of
    different lengths (guided attention and the CTC head's frame labels on)."""
    items = [clips[i] for i in np.linspace(0, len(clips) - 1, 5).astype(int)]
    extra = getattr(fam, "example_extra", None)
    more = extra(items) if extra else [()] * len(items)
    items = [(mel(c[0].astype(np.float32) / 32768.0),) + tuple(c[1:]) + tuple(x) for c, x in zip(items, more)]
    t32 = {k: v.detach().to(torch.float32) for k, v in m.t.items()}
    one = losses(fam)[0](m, fam, head_w, head_b, n_special, a.ctc, 1.0, max(a.guide, 1.0), 1.0)
    many = losses(fam)[1](t32, m, fam, head_w.detach().float(), head_b.detach().float(), n_special, a.ctc, 1.0,
                          max(a.guide, 1.0), 1.0)
    with torch.no_grad():
        want = float(torch.stack([one(*it, frac=0.0) for it in items]).mean())
        got = float(many(items, frac=0.0))
    diff = abs(got - want) / abs(want)
    print("loss of %d clips (%s words): reference %.6f, batched %.6f, relative difference %.1e"
          % (len(items), ", ".join(str(len(it[1].split())) for it in items), want, got, diff), flush=True)
    if diff > 1e-4:
        raise SystemExit("the batched loss is not the reference's")


def losses(fam):
    """The per-clip and batched losses: make_loss and make_batched_loss unless the family brings its
    own of the same arguments (a decoder that reads the audio in its prompt, not by cross-attention)."""
    return getattr(fam, "clip_loss", make_loss), getattr(fam, "batched_loss", make_batched_loss)


def long_examples(rng, clips, n, most=4, join=np.concatenate):
    """About n examples of 2 to `most` clips each, end to end with silence between them (their
    texts joined, their spans moved): runs of several sentences, which the training clips hold few
    of, and on which a decoder trained on short clips stops or repeats itself."""
    pick = rng.choice(len(clips), size=min(len(clips), n * (2 + most) // 2), replace=False)
    return T.joined_clips(rng, [clips[int(i)] for i in pick], most, least=2, join=join)


def text_of(pieces, tokens):
    return " ".join("".join(pieces[k] for k in tokens).replace(T.WORD, " ").split())


def measure(m, fam, pieces, data):
    pairs = []
    with torch.no_grad():
        for feat, text in [d[:2] for d in data]:
            pairs.append((text_of(pieces, fam.greedy(m, m.encode(feat))), text))
    return T.wer(pairs), pairs


def keep(t, head_w, head_b, path):
    """The weights and, beside them, the training-only CTC head, for a run that goes on from these."""
    kept = {k: v.detach().clone() for k, v in t.items()}
    kept.update({"train.ctc_head.weight": head_w.detach().clone(), "train.ctc_head.bias": head_b.detach().clone()})
    torch.save(kept, path)


def mel_half(samples):
    return _log_mel(samples).astype(np.float16)


def _trim():
    """Hands the samples' freed memory back before the training processes fork: pages the parent
    still holds are counted once more in every process that touches them."""
    import ctypes
    import gc
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass


def training_data(a, fn, extra=None):
    """[(features, text, spans)] of the training clips of a.data and a.more_data (`fn` of each
    clip's samples scaled to [-1, 1)) and, with a.long, of that percentage of joined examples (of at
    most a.long_most clips, 4 unless given). A shard at a time, its samples dropped once they are features (the long examples join clips of
    one shard). `extra` of a list of clips [(samples, text, spans)] gives a tuple a clip to add to
    its example (e.g. a teacher's targets). With a.clips, the first that many clips only. With `fn`
    None the samples stay in their shards (speech_train.stored_clips) for the loss to read as a batch
    takes them: a family that changes the samples themselves (voice, noise) makes its own features."""
    t0 = time.time()
    rng = np.random.default_rng(a.seed)
    data = []
    most, taken = getattr(a, "clips", 0), 0

    def add(clips):
        if fn is None:
            return clips
        feats = T.features(clips, fn, a.procs)
        return feats if extra is None else [f + tuple(x) for f, x in zip(feats, extra(clips))]
    for d in [a.data] + a.more_data:
        for shard in T.S.shard_names(d, "train"):
            if most and taken >= most:
                break
            if fn is None:
                clips = T.stored_clips(d, "train", only=shard)
            else:
                clips = T.S.read_shards(d, "train", with_spans=True, only=shard)
            if most:
                clips = clips[: most - taken]
            taken += len(clips)
            data += add(clips)
            if a.long:
                data += add(long_examples(rng, clips, int(a.long * len(clips) / 100), getattr(a, "long_most", 4),
                                          join=np.concatenate if fn else T.JoinedClip))
            del clips
    print("features of %d examples in %.0f s" % (len(data), time.time() - t0), flush=True)
    _trim()
    return data


def train_on(a, m, fam, pieces, valid, head_w, head_b, n_special, report=None):
    """Trains m and the CTC head (head_w, head_b) on a.data and a.more_data; returns the seconds
    it took and the head. `report(step)`, if given, gives a kept step's other measures."""
    # The batched trainer keeps its features in float16 (half the memory of many clips; it computes
    # in float32), or with the family's `stored` the clips' places in their shards: its batched loss
    # then makes each clip's features, augmented, itself.
    stored = getattr(fam, "stored", False) and not a.per_clip
    data = training_data(a, None if stored else mel if a.per_clip else mel_half, getattr(fam, "example_extra", None))
    cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, seconds=a.minutes * 60, warmup=a.warmup, accum=a.accum,
               procs=a.procs, clip=1.0, weight_decay=0.01, log_every=25, measure_every=a.measure_every)
    if stored:
        cfg.update(augment=False, length=len)
    if a.per_clip:
        params = [v.requires_grad_(True) for k, v in m.t.items() if "running" not in k] + [head_w, head_b]
        loss = losses(fam)[0](m, fam, head_w, head_b, n_special, a.ctc, a.warm, a.guide, a.guide_part)

        def weights():
            return m.t, head_w, head_b
    else:
        t32 = {k: v.detach().to(torch.float32) for k, v in m.t.items()}
        w32, b32 = head_w.detach().float().requires_grad_(True), head_b.detach().float().requires_grad_(True)
        params = [v.requires_grad_(True) for k, v in t32.items() if "running" not in k] + [w32, b32]
        loss = losses(fam)[1](t32, m, fam, w32, b32, n_special, a.ctc, a.warm, a.guide, a.guide_part)
        cfg["batched"] = True

        def weights():
            # In place: the reference's encoder and decoder may each hold the model's tensors.
            with torch.no_grad():
                for k, v in t32.items():
                    m.t[k].copy_(v)
            return m.t, w32.detach().double(), b32.detach().double()

    def measure_now():
        weights()
        return measure(m, fam, pieces, valid)[0]

    measure_and_keep = T.measure_and_keep(a, measure_now, lambda path: keep(m.t, *weights()[1:], path), report)
    cfg["measure"] = measure_and_keep
    t1 = time.time()
    T.train(params, loss, data, cfg)
    return (time.time() - t1,) + weights()[1:]


def run(R, fam, a):
    """Trains fam's model on a.data and writes a.out.*; a holds the trainer's arguments."""
    torch.set_num_threads(1)
    words = T.words()
    pieces = list(R.SPECIALS) + [T.WORD + w for w in words]
    # The family's vocabulary is the word list's pieces after its special tokens.
    R.vocabulary = lambda extra: list(pieces[: len(R.SPECIALS) + extra])
    n_special = len(R.SPECIALS)
    index = {w: n_special + i for i, w in enumerate(words)}
    fam.ids = lambda text: [index[w] for w in text.split()]
    R.GEOMETRIES["trained"] = dict(fam.geometry, extra_vocab=len(words))
    m = R.Model("trained", a.seed)
    saved = training_start(m, a.encoder, R.NUM_MELS)
    E = m.g["d_model"]
    head_w = torch.randn(len(words) + 1, E) * (0.3 / math.sqrt(E))
    head_b = torch.zeros(len(words) + 1)
    if saved is not None and "head.ctc.weight" in saved:
        # The parakeet head's rows: <unk>, the words, the blank.
        hw, hb = saved["head.ctc.weight"][:, :, 0], saved["head.ctc.bias"]
        head_w = torch.from_numpy(np.concatenate([hw[1:1 + len(words)], hw[-1:]]).astype(np.float64))
        head_b = torch.from_numpy(np.concatenate([hb[1:1 + len(words)], hb[-1:]]).astype(np.float64))
    head_w, head_b = head_w.double().requires_grad_(True), head_b.double().requires_grad_(True)
    if a.init:
        state = torch.load(a.init)
        for k, v in state.items():
            if k in m.t and m.t[k].shape == v.shape:
                m.t[k].copy_(v)
        if "train.ctc_head.weight" in state:
            head_w.data.copy_(state["train.ctc_head.weight"])
            head_b.data.copy_(state["train.ctc_head.bias"])
    global _log_mel
    _log_mel = R.log_mel
    if a.check:
        check(m, fam, head_w, head_b, n_special, T.S.read_shards(a.data, "train", with_spans=True)[:400], a)
        return
    valid = T.features(T.S.read_shards(a.data, "valid")[:40], mel, a.procs)
    train_s = 0.0
    if a.steps:
        train_s, head_w, head_b = train_on(a, m, fam, pieces, valid, head_w, head_b, n_special)
    # Float32 weights, as the file holds them; the reference computes from those.
    m.w = {k: v.detach().numpy().astype(np.float32) for k, v in m.t.items()}
    m.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in m.w.items()}
    m.enc.t = m.t
    keep(m.t, head_w, head_b, a.out + ".pt")
    fam.write(m, a.out + ".gguf")
    v_wer, _ = measure(m, fam, pieces, valid)
    print("training %.0f s; validation WER %.2f%%" % (train_s, v_wer), flush=True)
    for split, folder in (("held-out", a.heldout), ("festival", a.festival)):
        if not folder:
            continue
        held = [(mel(x.astype(np.float32) / 32768.0), t) for x, t in T.S.read_tsv(folder)]
        names = [ln.split("\t")[0] for ln in open(os.path.join(folder, "texts.tsv"))]
        h_wer, pairs = measure(m, fam, pieces, held)
        if split == "held-out":
            with open(a.out + ".refs.tsv", "w") as f:
                for name, (hyp, _) in zip(names, pairs):
                    f.write("%s\t%s\n" % (name, hyp))
        for name, (hyp, truth) in zip(names, pairs):
            if hyp != truth:
                print("  %s: %r (truth %r)" % (name, hyp, truth))
        print("%s WER %.2f%% over %d clips" % (split, h_wer, len(held)), flush=True)


def arguments(doc, geometry_note=""):
    import argparse
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True, help="folder of make_speech.py's shards")
    ap.add_argument("--out", required=True, help="stem of the written files")
    ap.add_argument("--heldout", help="folder of WAV files with texts.tsv")
    T.run_options(ap, measure_every=300, festival="a second such folder, only measured")
    ap.add_argument("--encoder", help="a trained parakeet model (.gguf) whose encoder and CTC head start the run")
    ap.add_argument("--init", help="weights (.pt) of an earlier run to go on from")
    ap.add_argument("--minutes", type=float, default=20.0)
    ap.add_argument("--steps", type=int, default=100000,
                    help="a bound besides the time (0: only write and measure the --init model)")
    ap.add_argument("--warmup", type=int, default=100)
    ap.add_argument("--accum", type=int, default=4)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--ctc", type=float, default=0.3, help="weight of the encoder's CTC loss")
    ap.add_argument("--warm", type=float, default=0.0, help="part of the run with the frame-label warm start")
    ap.add_argument("--guide", type=float, default=1.0, help="weight of the guided cross-attention loss")
    ap.add_argument("--guide-part", type=float, default=0.5, help="part of the run with it")
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--long", type=float, default=0.0, metavar="PERCENT",
                    help="add examples of 2 to 4 clips joined end to end, PERCENT of each folder's clips in number")
    ap.add_argument("--check", action="store_true", help="compare the batched loss with the reference's and stop")
    return ap.parse_args()
