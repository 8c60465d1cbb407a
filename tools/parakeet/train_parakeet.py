#!/usr/bin/python3
"""Trains a small parakeet model (the reference of parakeet_ref.py, its weights trained) on the raw
speech of tools/demo_model/make_speech.py, writes it with the reference's writer, and writes the
reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_parakeet.py --data DATA --head ctc --steps 1500 --out build/trained/parakeet-ctc \
        --heldout tests/fixtures/speech_heldout
    train_parakeet.py --data DATA --head tdt --init build/trained/parakeet-ctc.pt ...

Word pieces: one piece a word of the list ("\u2581word"), <unk> first, the blank last (outside the
text, as the family has it). The transducers start from a trained CTC model's encoder when --init
names one. Each process draws its clips from a generator seeded by (--seed, process); the
processes update shared weights without locks, so two runs agree closely but not bit for bit. A
step is a batch of --accum clips of about one length through batched.py in float32 (--per-clip:
one clip at a time through the float64 reference, as the first recipes were trained).
Writes OUT.gguf, OUT.pt (the weights), and OUT.refs.tsv (clip, the reference's
transcript) with the word error rates printed.
"""
import argparse
import os
import re
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import batched as B  # noqa: E402
import encdec_train as E  # noqa: E402
import parakeet_ref as R  # noqa: E402
import speech_train as T  # noqa: E402

NUM_MELS = 64
# The log-mels' normalisation ("none" for a cache-aware model, whose stream computes its features a
# piece at a time) and, without it, the value the batched trainer keeps its features shifted by, so
# that the masks' zeros stand for a typical frame as they do in normalised features.
NORMALIZE = "per_feature"
SHIFT = 0.0


def pieces():
    return ["<unk>"] + [R.WORD + w for w in T.words()] + ["<blk>"]


def geometry(n_vocab, layers=3, width=96, ff=192, heads=4, kernel=9, sub_channels=16, pred=96):
    return dict(n_layers=layers, d_model=width, n_heads=heads, d_ff=ff, conv_kernel=kernel, sub_channels=sub_channels,
                num_mels=NUM_MELS, pred_hidden=pred, pred_layers=1, joint_hidden=pred, vocab=n_vocab)


def mel(samples):
    return R.log_mel(samples, NUM_MELS, normalize=NORMALIZE)


def stored(m):
    """The float16 features the batched trainer keeps of log-mels m (batch_of undoes the shift)."""
    if NORMALIZE == "none":
        m = m.copy()
        m[:, :-1] -= SHIFT
    return m.astype(np.float16)


def mel_half(samples):
    return stored(mel(samples))


def text_of(model, tokens):
    p = model.pieces
    return " ".join("".join(p[k] for k, _, _ in tokens).replace(R.WORD, " ").split())


def cache_aware_of(left, right):
    """A chunked_limited model's streaming geometry: 8x causal subsampling with one mel frame
    first, 9 frames of pre-encode cache and 2 pre-encoded frames dropped from later chunks."""
    return dict(left=left, right=right, choices=[(left, right)], pre_encode_cache_size=9, drop_extra_pre_encoded=2,
                sampling_frames_first=1)


def make_model(head, seed, cache_aware=None, **geo):
    p = pieces()
    R.GEOMETRIES["trained"] = geometry(len(p), **geo)
    m = R.Model("trained", head, seed, cache_aware=cache_aware)
    m.normalize = NORMALIZE
    m.pieces = p
    # Start as training starts: plain affine batch norms, small output layers, unit norms.
    for k in list(m.w):
        if k.endswith("conv.bn.running_mean"):
            m.w[k][:] = 0.0
        elif k.endswith("conv.bn.running_var"):
            m.w[k][:] = 1.0
        elif re.search(r"norm_\w+\.weight$|conv\.bn\.weight$", k):
            m.w[k][:] = 1.0
        elif re.search(r"norm_\w+\.bias$|conv\.bn\.bias$|pos_bias", k):
            m.w[k][:] = 0.0
        elif k.startswith("head.ctc") or k.startswith("joint.out"):
            m.w[k] *= 0.3 if k.endswith("weight") else 0.0
    if head == "rnnt":
        m.w["joint.out.bias"][:] = 0.0
    m.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in m.w.items()}
    return m



def trainable(m):
    return [v.requires_grad_(True) for k, v in m.t.items() if "running" not in k]


def batch_of(items):
    """The padded features of the reference's front end, their lengths, texts and word spans."""
    feats, lengths = B.pad_features([it[0] for it in items])
    if NORMALIZE == "none":
        feats = feats + SHIFT
        # Each clip's last frame is the front end's 0 (it is not counted), not a typical frame.
        feats[torch.arange(len(items)), :, lengths - 1] = 0.0
    return feats, lengths, [it[1] for it in items], [it[2] if len(it) > 2 else None for it in items]


def labels_of(m, texts):
    ids = {p: i for i, p in enumerate(m.pieces)}
    y = [[ids.get(R.WORD + w, 0) for w in t.split()] for t in texts]
    return B.labels(y) + (y,)


def batched_ctc_loss(m, t32, warm=0.4):
    """CTC over the word pieces, a batch at a time, with frame labels from the word spans early on
    (the loss of speech_train.word_ctc_loss, one clip's terms divided by its words)."""
    blank = m.g["vocab"] - 1

    def loss(items, frac=1.0):
        feats, lengths, texts, spans = batch_of(items)
        enc, L = B.encode(t32, m.g, feats, lengths)
        Y, U, y = labels_of(m, texts)
        lp = F.log_softmax(B.ctc_logits(t32, enc), -1)
        labels = ()
        if frac < warm:
            labels = [T.frame_labels(spans[i], int(L[i]), R.HOP * 8, y[i], blank) for i in range(len(items))]
        return B.ctc_loss(lp, L, Y, U, blank, labels)
    return loss


def batched_transducer_loss(m, t32):
    durations = R.DURATIONS if m.head == "tdt" else None
    ca = (m.cache_aware["left"], m.cache_aware["right"]) if m.cache_aware else None

    def loss(items, frac=1.0):
        feats, lengths, texts, _ = batch_of(items)
        enc, L = B.encode(t32, m.g, feats, lengths, ca)
        Y, U, _ = labels_of(m, texts)
        return B.transducer_loss(t32, m.g, enc, L, Y, U, durations)
    return loss


def ctc_loss(m, warm=0.4):
    """CTC over the word pieces, with frame labels from the word spans early on."""
    ids = {p: i for i, p in enumerate(m.pieces)}
    return T.word_ctc_loss(m.encode, lambda enc: enc @ m.t["head.ctc.weight"][:, :, 0].T + m.t["head.ctc.bias"],
                           ids, R.WORD, R.HOP * 8, m.g["vocab"] - 1, warm)


def joint_all(m, enc, y):
    """Joint outputs (T, U + 1, V + extra) over every frame and every label prefix: the
    reference's predictor run over the labels, its joint applied to every pair."""
    t = m.t
    Ph = m.g["pred_hidden"]
    state = [(torch.zeros(Ph), torch.zeros(Ph)) for _ in range(m.g["pred_layers"])]
    preds = []
    pred, state = m._pred(-1, state)
    preds.append(pred)
    for k in y:
        pred, state = m._pred(int(k), state)
        preds.append(pred)
    P = torch.stack(preds)  # (U + 1, Ph)
    pe = enc @ t["joint.enc.weight"].T + t["joint.enc.bias"]
    pp = P @ t["joint.pred.weight"].T + t["joint.pred.bias"]
    z = torch.relu(pe[:, None, :] + pp[None, :, :])
    return z @ t["joint.out.weight"].T + t["joint.out.bias"]


def rnnt_loss(m):
    """The transducer loss with the recursion along frames and a cumulative sum along labels."""
    V = m.g["vocab"]
    blank = V - 1
    ids = {p: i for i, p in enumerate(m.pieces)}

    def loss(feat, text, spans=None, frac=1.0):
        enc = m.encode(feat)
        y = [ids.get(R.WORD + w, 0) for w in text.split()]
        T_, U = enc.shape[0], len(y)
        lp = F.log_softmax(joint_all(m, enc, y)[:, :, :V], -1)
        lb = lp[:, :, blank]
        ly = lp[:, :U, :].gather(2, torch.tensor(y)[None, :, None].expand(T_, U, 1))[:, :, 0]
        # alpha[t, u] = logaddexp(alpha[t-1, u] + lb[t-1, u], alpha[t, u-1] + ly[t, u-1]): along u a
        # log-cumulative recursion, solved per frame with a small loop over u.
        prev = torch.cat([torch.zeros(1, dtype=lp.dtype), torch.cumsum(ly[0], 0)])
        for t_ in range(1, T_):
            came = prev + lb[t_ - 1]
            row = [came[0]]
            for u in range(1, U + 1):
                row.append(torch.logaddexp(came[u], row[-1] + ly[t_, u - 1]))
            prev = torch.stack(row)
        return -(prev[U] + lb[T_ - 1, U]) / max(1, U)
    return loss


def tdt_loss(m):
    """Token-and-duration transducer: a label moves on 0 to 4 frames, a blank 1 to 4; the label and
    duration distributions are separate softmaxes of the joint's outputs, and a path ends where a
    move lands exactly on the last frame's end."""
    V = m.g["vocab"]
    blank = V - 1
    ids = {p: i for i, p in enumerate(m.pieces)}
    durs = R.DURATIONS

    def loss(feat, text, spans=None, frac=1.0):
        enc = m.encode(feat)
        y = [ids.get(R.WORD + w, 0) for w in text.split()]
        T_, U = enc.shape[0], len(y)
        out = joint_all(m, enc, y)
        lp = F.log_softmax(out[:, :, :V], -1)
        ld = F.log_softmax(out[:, :, V:], -1)  # (T, U + 1, durations)
        lb = lp[:, :, blank]
        ly = lp[:, :U, :].gather(2, torch.tensor(y)[None, :, None].expand(T_, U, 1))[:, :, 0]
        neg = torch.full((1,), -1e30, dtype=lp.dtype)
        rows = []  # rows[t][u]: reaching frame t with u labels written
        for t_ in range(T_ + 1):
            terms = []
            if t_ == 0:
                terms.append(torch.cat([torch.zeros(1, dtype=lp.dtype), neg.expand(U)]))
            for di, d in enumerate(durs):
                s_ = t_ - d
                if d == 0 or s_ < 0:
                    continue
                terms.append(rows[s_] + lb[s_] + ld[s_, :, di])
                terms.append(torch.cat([neg, rows[s_][:U] + ly[s_] + ld[s_, :U, di]]))
            inc = torch.logsumexp(torch.stack(terms), 0)
            if t_ == T_ or 0 not in durs:
                rows.append(inc)
                continue
            d0 = durs.index(0)
            step = ly[t_] + ld[t_, :U, d0]
            row = [inc[0]]
            for u in range(1, U + 1):
                row.append(torch.logaddexp(inc[u], row[-1] + step[u - 1]))
            rows.append(torch.stack(row))
        return -rows[T_][U] / max(1, U)
    return loss


def check_batched(m, t32, batched_loss, clips):
    """The batched trainer computes the reference's numbers: the encoder's frames of each clip of a
    padded batch of differing lengths, kept as training keeps them (float16, shifted), and the
    batch's loss against the reference's mean over the clips one at a time. Stops on a mismatch."""
    ca = (m.cache_aware["left"], m.cache_aware["right"]) if m.cache_aware else None
    items = [(stored(f), text) for f, text in clips]
    one = ctc_loss(m, 0.0) if m.head == "ctc" else {"rnnt": rnnt_loss, "tdt": tdt_loss}[m.head](m)
    with torch.no_grad():
        feats, lengths, _, _ = batch_of(items)
        enc, L = B.encode(t32, m.g, feats, lengths, ca)
        for i, (f, _) in enumerate(clips):
            ref = m.encode(f)
            gap = float((enc[i, :ref.shape[0]].double() - ref).abs().max())
            if int(L[i]) != ref.shape[0] or gap > 2e-2:
                raise SystemExit("batched encoder: clip %d has %d frames, %d in the reference; largest difference "
                                 "%.3g" % (i, int(L[i]), ref.shape[0], gap))
        got = float(batched_loss(items, frac=1.0))
        want = float(torch.stack([one(f, text) for f, text in clips]).mean())
    if abs(got - want) > 1e-2 * max(1.0, abs(want)):
        raise SystemExit("batched loss %.5f, the reference's %.5f" % (got, want))
    print("batched trainer: the reference's encoder and loss (%.4f against %.4f)" % (got, want), flush=True)


def decode_text(m, feat):
    toks, _ = m.decode(m.encode(feat))
    return text_of(m, toks)


def measure(m, data, limit=None):
    pairs = []
    with torch.no_grad():
        for feat, text in [d[:2] for d in data[:limit]]:
            pairs.append((decode_text(m, feat), text))
    return T.wer(pairs), pairs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True)
    ap.add_argument("--head", choices=("ctc", "rnnt", "tdt"), required=True)
    ap.add_argument("--out", required=True, help="stem of the written files")
    ap.add_argument("--heldout", help="folder of WAV files with texts.tsv")
    T.run_options(ap)
    ap.add_argument("--init", nargs="+", default=[],
                    help="weights (.pt or .gguf) of trained models to start from, each over the ones before\n"
                    "(every tensor of the same name and shape: a CTC model's encoder for a transducer, or a\n"
                    "model to train on)")
    ap.add_argument("--mean", action="store_true",
                    help="start from the mean of the --init weights (the steps a run kept, say) instead")
    ap.add_argument("--warm", type=float, default=0.4,
                    help="part of the steps with the frame-label warm start (CTC; 0 when continuing)")
    ap.add_argument("--steps", type=int, default=1500, help="0: only write and measure the --init model")
    ap.add_argument("--minutes", type=float, default=0, help="stop after this much training (the schedule follows it)")
    ap.add_argument("--accum", type=int, default=4)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--warp", type=float, nargs=2, metavar=("FREQ", "SPEED"),
                    help="stretch each clip's feature axis within 1 +- FREQ and its frames within 1 +- SPEED\n"
                    "(the word spans then no longer hold: use with --warm 0)")
    ap.add_argument("--clips", type=int, default=0, help="train on the first N clips only (0: all)")
    ap.add_argument("--long", type=float, default=0.0, metavar="PERCENT",
                    help="add examples of 2 to 4 clips joined end to end, PERCENT of each folder's clips in number")
    ap.add_argument("--silence", type=float, default=0.0, metavar="SECONDS",
                    help="draw out the silence before half the clips' first word, and after half their last,\n"
                    "to up to SECONDS (their own silent frames repeated)")
    ap.add_argument("--masks", type=int, nargs=4, metavar=("BANDS", "WIDTH", "RUNS", "LENGTH"),
                    help="feature masking: bands of up to WIDTH features, runs of up to LENGTH frames\n"
                    "(default 2 8 2 20)")
    ap.add_argument("--cache-aware", type=int, nargs=2, metavar=("LEFT", "RIGHT"),
                    help="a cache-aware streaming model (RNN-T head): causal subsampling and convolutions,\n"
                    "attention over chunks of RIGHT + 1 frames and LEFT frames before them; its features\n"
                    "are not normalised. An --init model's encoder is carried over, its last projection\n"
                    "widened to the causal subsampling's features and its first convolution scaled to the\n"
                    "features' global spread (not when it is a cache-aware model already)")
    ap.add_argument("--stream-feed", type=int, default=1600,
                    help="samples a feed of the reference's stream of each held-out clip (cache-aware)")
    geo = ap.add_argument_group("geometry (the transducers' encoder must match its --init model's)")
    geo.add_argument("--layers", type=int, default=3)
    geo.add_argument("--width", type=int, default=96)
    geo.add_argument("--ff", type=int, default=192)
    geo.add_argument("--heads", type=int, default=4)
    geo.add_argument("--kernel", type=int, default=9)
    geo.add_argument("--sub-channels", type=int, default=16)
    geo.add_argument("--pred", type=int, default=96, help="predictor and joint width")
    a = ap.parse_args()
    torch.set_num_threads(1)
    global NORMALIZE, SHIFT
    ca = cache_aware_of(*a.cache_aware) if a.cache_aware else None
    if ca:
        if a.head != "rnnt" or a.per_clip:
            raise SystemExit("a cache-aware model streams with the RNN-T head and trains batched")
        NORMALIZE = "none"
    m = make_model(a.head, a.seed, ca, layers=a.layers, width=a.width, ff=a.ff, heads=a.heads, kernel=a.kernel,
                   sub_channels=a.sub_channels, pred=a.pred)
    widened = False
    inits = [T.C.read_gguf_tensors(path) if path.endswith(".gguf") else torch.load(path) for path in a.init]
    if a.mean and inits:
        inits = [{k: sum(w[k].double() for w in inits) / len(inits) for k in inits[0]}]
    for saved in inits:
        # A .pt of this trainer, or a model file (the committed fixture, say).
        for k, v in saved.items():
            if k in m.t and m.t[k].shape == v.shape:
                m.t[k] = v.to(torch.float64).clone()
            elif ca and k == "enc.pre_encode.out.weight" and v.shape[1] * m.Q == m.t[k].shape[1] * (m.Q - 1):
                # Non-causal feature q is centred where causal feature q + 1 is.
                C = m.g["sub_channels"]
                w = torch.zeros(v.shape[0], C, m.Q, dtype=torch.float64)
                w[:, :, 1:] = v.to(torch.float64).reshape(v.shape[0], C, m.Q - 1)
                m.t[k] = w.reshape(v.shape[0], C * m.Q)
                widened = True
    if ca:
        sample = [mel(x.astype(np.float32) / 32768.0)[:, :-1] for x, _ in S_read(a.data, "valid")[:100]]
        flat = np.concatenate(sample, 1)
        SHIFT = float(flat.mean())
        if widened:
            # The encoder learnt normalised features: its first convolution takes raw ones now.
            sigma = float(flat.std())
            w, b = m.t["enc.pre_encode.conv.0.weight"], m.t["enc.pre_encode.conv.0.bias"]
            m.t["enc.pre_encode.conv.0.bias"] = b - SHIFT / sigma * w.sum(dim=(1, 2, 3))
            m.t["enc.pre_encode.conv.0.weight"] = w / sigma
        print("raw log-mels: mean %.3f, spread %.3f" % (SHIFT, float(flat.std())), flush=True)
    valid = T.features(S_read(a.data, "valid")[:100], mel, a.procs)
    train_s = 0.0
    if a.steps:
        # The batched trainer keeps its features in float16 (half the memory of many clips; it
        # computes in float32).
        fn = mel if a.per_clip else mel_half
        data = E.training_data(a, fn)
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=max(1, min(200, a.steps // 5)), accum=a.accum,
                   procs=a.procs, warp=a.warp, seconds=a.minutes * 60, measure_every=a.measure_every)
        if a.masks:
            cfg["masks"] = a.masks
        if a.silence:
            cfg["silence"] = (R.HOP, int(a.silence * 16000) // R.HOP)
        if a.per_clip:
            loss = ctc_loss(m, a.warm) if a.head == "ctc" else {"rnnt": rnnt_loss, "tdt": tdt_loss}[a.head](m)
            params = trainable(m)

            def measure_now():
                return measure(m, valid, 40)[0]
        else:
            t32 = {k: v.to(torch.float32) for k, v in m.t.items()}
            loss = batched_ctc_loss(m, t32, a.warm) if a.head == "ctc" else batched_transducer_loss(m, t32)
            check_batched(m, t32, loss, sorted(valid, key=lambda v: v[0].shape[1])[::33][:3])
            params = [v.requires_grad_(True) for k, v in t32.items() if "running" not in k]
            cfg["batched"] = True

            def measure_now():
                m.t = {k: v.detach().to(torch.float64) for k, v in t32.items()}
                return measure(m, valid, 40)[0]
        measure_and_keep = T.measure_and_keep(
            a, measure_now, lambda path: torch.save({k: v.detach().clone() for k, v in m.t.items()}, path))
        cfg["measure"] = measure_and_keep
        t1 = time.time()
        T.train(params, loss, data, cfg)
        train_s = time.time() - t1
        if not a.per_clip:
            m.t = {k: v.detach().to(torch.float64) for k, v in t32.items()}
    # Float32 weights, as the file holds them; the reference computes from those.
    m.w = {k: v.detach().numpy().astype(np.float32) for k, v in m.t.items()}
    m.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in m.w.items()}
    torch.save({k: v.clone() for k, v in m.t.items()}, a.out + ".pt")
    m.write_gguf(a.out + ".gguf", variant="%s-%swords" % (a.head, "cache-" if ca else ""))
    v_wer, _ = measure(m, valid)
    print("training %.0f s; validation WER %.2f%%" % (train_s, v_wer), flush=True)
    if a.heldout:
        held = [(mel(x.astype(np.float32) / 32768.0), t) for x, t in S.read_tsv(a.heldout)]
        names = [ln.split("\t")[0] for ln in open(os.path.join(a.heldout, "texts.tsv"))]
        h_wer, pairs = measure(m, held)
        with open(a.out + ".refs.tsv", "w") as f:
            for name, (hyp, _) in zip(names, pairs):
                f.write("%s\t%s\n" % (name, hyp))
        if ca:
            # The reference's stream of each clip, fed in pieces: the transcript a stream must write
            # (the same as the whole clip's when the chunks see what the limited attention sees).
            with open(a.out + ".stream.refs.tsv", "w") as f:
                for name, (x, _), (hyp, _) in zip(names, S.read_tsv(a.heldout), pairs):
                    samples = x.astype(np.float32) / 32768.0
                    n = a.stream_feed
                    feeds = [n] * (len(samples) // n) + ([len(samples) % n] if len(samples) % n else [])
                    with torch.no_grad():
                        _, toks, _ = m.cache_aware_stream(samples, feeds)
                    got = text_of(m, toks)
                    f.write("%s\t%s\n" % (name, got))
                    if got != hyp:
                        print("  %s: the stream wrote %r, the whole clip %r" % (name, got, hyp))
        for name, (hyp, truth) in zip(names, pairs):
            if hyp != truth:
                print("  %s: %r (truth %r)" % (name, hyp, truth))
        print("held-out WER %.2f%% over %d clips" % (h_wer, len(held)), flush=True)
    if a.festival:
        fest = [(mel(x.astype(np.float32) / 32768.0), t) for x, t in S.read_tsv(a.festival)]
        print("festival WER %.2f%% over %d clips" % (measure(m, fest)[0], len(fest)), flush=True)
    return 0


S = T.S
S_read = S.read_shards

if __name__ == "__main__":
    sys.exit(main())
