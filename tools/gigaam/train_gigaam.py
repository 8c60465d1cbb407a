#!/usr/bin/python3
"""Trains a small GigaAM model (the reference of gigaam_ref.py, its weights trained) on the raw
speech of tools/demo_model/make_speech.py, writes it with the reference's writer, and writes the
reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_gigaam.py --data DATA --head ctc --minutes 20 --out build/trained/gigaam-ctc \
        --heldout tests/fixtures/speech_heldout
    train_gigaam.py --data DATA --head rnnt --encoder tests/fixtures/trained/gigaam-ctc.gguf ...
    train_gigaam.py --data DATA --head rnnt --init gigaam-rnnt.gguf --encoder gigaam-ctc.gguf ...

Word pieces: one piece a word of the list ("\u2581word"), <unk> first, the blank last (no piece),
as the family's vocabulary has them. The front end is the family's own: unnormalised clamped
log-mels of whole frames. The CTC head starts with cross-entropy towards frame labels from the
synthesiser's word spans for the first --warm of training (see tools/parakeet/train_parakeet.py).
The RNN-T head (the family's LSTM predictor fed a zero vector first, its ReLU joint) trains with
the transducer loss; its encoder starts from a trained CTC model's file (--encoder), whose CTC head
stays on as a second loss during training only (--ctc-weight) so that the encoder keeps what it had
learnt while the new predictor and joint start from nothing.
A step is a batch of --accum clips of about one length through gigaam_batched.py in float32 (its
numbers checked against the reference's before training); --per-clip trains one clip at a time on
the float64 reference, as the first recipes were trained. The measures and the file are the
reference's.
Writes OUT.gguf, OUT.pt (the weights) and OUT.refs.tsv (clip, the reference's
transcript) with the word error rates printed.
"""
import argparse
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import gigaam_batched as GB  # noqa: E402
import encdec_train as E  # noqa: E402
import gigaam_ref as R  # noqa: E402
import speech_train as T  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from demo_common import read_gguf_tensors  # noqa: E402

S = T.S
GEOMETRY = "trained"
SUBSAMPLING = 4


def pieces():
    return ["<unk>"] + [T.WORD + w for w in T.words()]


def geometry():
    return dict(n_layers=3, d_model=96, n_heads=4, d_ff=192, conv_kernel=5, subs_kernel=5, num_mels=64, n_fft=400,
                win=400, hop=160, pred_hidden=96, joint_hidden=96, vocab=len(pieces()) + 1)


R.GEOMETRIES[GEOMETRY] = geometry()
WINDOW = R.hann(400)
BANK = R.mel_filterbank(400, 64)


def mel(samples):
    return R.log_mel(samples, WINDOW, BANK, 400, 160).astype(np.float32)


def mel_half(samples):
    # The batched trainer keeps its many clips' features in float16 (it computes in float32).
    return mel(samples).astype(np.float16)


def make_weights(head, seed):
    w = R.make_weights(GEOMETRY, seed, head)
    # Start as training starts: unit norms and small output layers.
    for p in w["layers"]:
        for k in p:
            if k.startswith("norm_") or k.startswith("conv.ln"):
                p[k][:] = 1.0 if k.endswith("weight") else 0.0
    if head == "ctc":
        w["ctc.w"] *= 0.1
        w["ctc.b"][:] = 0.0
    else:
        w["joint.out.w"] *= 0.3
        w["joint.out.b"][:] = 0.0
    # The clamped log-mels sit far below zero (about -21 in silence): the first convolution starts
    # on features centred near zero.
    w["pre.0.b"] += (-w["pre.0.w"].sum(axis=(1, 2)) * -8.0).astype(np.float32)
    return w


def tensors(ref):
    """The reference's trainable tensors by name (the front end's window and bank are fixed)."""
    out = {k: v for k, v in ref.w.items() if k not in ("window", "fb")}
    for i, p in enumerate(ref.layers):
        out.update({"layers.%d.%s" % (i, k): v for k, v in p.items()})
    return out


def to_weights(ref, w):
    """The trained tensors back into the writer's weights (float32, as the file holds them)."""
    w = dict(w)
    for k, v in ref.w.items():
        if k not in ("window", "fb"):
            w[k] = v.detach().numpy().astype(np.float32)
    w["layers"] = [{k: v.detach().numpy().astype(np.float32) for k, v in p.items()} for p in ref.layers]
    return w


def ctc_loss(ref, warm):
    ids = {p: i for i, p in enumerate(pieces())}
    return T.word_ctc_loss(ref.encode, lambda enc: enc @ ref.w["ctc.w"][:, :, 0].T + ref.w["ctc.b"], ids, T.WORD,
                           160 * SUBSAMPLING, ref.g["vocab"] - 1, warm)


def rnnt_nll(lb, ly):
    """-log p(labels) of a transducer lattice: lb (T, U + 1) the blank's log-probabilities, ly (T, U)
    the next label's. The forward variables are computed a diagonal (t + u constant) at a time."""
    T_, U1 = lb.shape
    U = U1 - 1
    neg = torch.tensor(-1e30, dtype=lb.dtype)
    u = torch.arange(U1)
    prev = torch.where(u == 0, torch.zeros((), dtype=lb.dtype), neg)
    for n in range(1, T_ + U):
        t = n - u
        valid = (t >= 0) & (t < T_)
        tc = t.clamp(0, T_ - 1)
        above = torch.where((t >= 1) & valid, prev + lb[(t - 1).clamp(0, T_ - 1), u], neg)
        if U:
            left = prev[:-1] + ly[tc[1:], u[:-1]]
            left = torch.cat([neg[None], torch.where(valid[1:], left, neg)])
        else:
            left = neg.expand(1)
        prev = torch.where(valid, torch.logaddexp(above, left), neg)
    return -(prev[U] + lb[T_ - 1, U])


def rnnt_loss(ref, ctc_w, ctc_b, ctc_weight):
    """The transducer loss a word over one clip (plus, with ctc_weight, CTC through a training-only
    head on the same encoder frames)."""
    ids = {p: i for i, p in enumerate(pieces())}
    V = ref.g["vocab"]
    blank = V - 1
    H = ref.g["pred_hidden"]
    w = ref.w

    def loss(feat, text, spans=None, frac=1.0):
        enc = ref.encode(feat)
        y = [ids.get(T.WORD + word, 0) for word in text.split()]
        if enc.shape[0] < 1:
            return None
        zero = torch.zeros(H, dtype=ref.dtype)
        h, c = ref.lstm(zero, zero, zero)
        preds = [h]
        for k in y:
            h, c = ref.lstm(w["embed"][k], h, c)
            preds.append(h)
        P = torch.stack(preds)  # (U + 1, H)
        pe = enc @ w["joint.enc.w"].T + w["joint.enc.b"]
        pp = P @ w["joint.pred.w"].T + w["joint.pred.b"]
        lp = torch.log_softmax(torch.relu(pe[:, None, :] + pp[None, :, :]) @ w["joint.out.w"].T + w["joint.out.b"], -1)
        U = len(y)
        lb = lp[:, :, blank]
        ly = lp[:, :U, :].gather(2, torch.tensor(y, dtype=torch.long)[None, :, None].expand(enc.shape[0], U, 1))[:, :, 0]
        out = rnnt_nll(lb, ly) / max(1, U)
        if ctc_weight and U and enc.shape[0] >= U:
            clp = torch.log_softmax(enc @ ctc_w.T + ctc_b, -1)
            out = out + ctc_weight * F.ctc_loss(clp[:, None], torch.tensor(y)[None], torch.tensor([enc.shape[0]]),
                                                torch.tensor([U]), blank=blank, reduction="sum",
                                                zero_infinity=True) / U
        return out
    return loss


def batch_of(items):
    feats, lengths = GB.pad_features([it[0] for it in items])
    ids = {p: i for i, p in enumerate(pieces())}
    y = [[ids.get(T.WORD + word, 0) for word in it[1].split()] for it in items]
    Y, U = GB.PB.labels(y)
    return feats, lengths, Y, U, y, [it[2] if len(it) > 2 else None for it in items]


def batched_ctc_loss(ref, w32, l32, warm):
    """The loss of ctc_loss, a batch of clips at a time."""
    blank = ref.g["vocab"] - 1

    def loss(items, frac=1.0):
        feats, lengths, Y, U, y, spans = batch_of(items)
        enc, L = GB.encode(w32, l32, ref.g, feats, lengths)
        lp = F.log_softmax(GB.ctc_logits(w32, enc), -1)
        labels = ()
        if frac < warm:
            labels = [T.frame_labels(spans[i], int(L[i]), 160 * SUBSAMPLING, y[i], blank) for i in range(len(y))]
        return GB.PB.ctc_loss(lp, L, Y, U, blank, labels)
    return loss


def batched_rnnt_loss(ref, w32, l32, ctc_w, ctc_b, ctc_weight):
    """The loss of rnnt_loss, a batch of clips at a time."""
    blank = ref.g["vocab"] - 1

    def loss(items, frac=1.0):
        feats, lengths, Y, U, _, _ = batch_of(items)
        enc, L = GB.encode(w32, l32, ref.g, feats, lengths)
        out = GB.transducer_loss(w32, ref.g, enc, L, Y, U)
        if ctc_weight:
            lp = F.log_softmax(GB.ctc_logits(w32, enc, ctc_w, ctc_b), -1)
            out = out + ctc_weight * GB.PB.ctc_loss(lp, L, Y, U, blank)
        return out
    return loss


def encoder_of(path):
    """The encoder tensors of a trained GigaAM file (or a .pt of this trainer) under the reference's
    names, and its CTC head."""
    if not path.endswith(".gguf"):
        saved = torch.load(path)
        head = {"w": saved["ctc.w"][:, :, 0], "b": saved["ctc.b"]} if "ctc.w" in saved else {}
        return {k: v for k, v in saved.items() if k.startswith(("pre.", "layers."))}, head
    saved = read_gguf_tensors(path)
    out, head = {}, {}
    for k, v in saved.items():
        v = v.to(torch.float64)
        if k.startswith("enc.pre_encode.conv."):
            i, kind = k.split(".")[3], k.split(".")[4]
            out["pre.%s.%s" % (i, "w" if kind == "weight" else "b")] = v
        elif k.startswith("enc.blocks."):
            parts = k.split(".", 3)
            out["layers.%s.%s" % (parts[2], parts[3])] = v
        elif k == "head.ctc.weight":
            head["w"] = v[:, :, 0] if v.dim() == 3 else v
        elif k == "head.ctc.bias":
            head["b"] = v
    return out, head


FILE_NAMES = {"pred.embed.weight": "embed", "pred.lstm.0.Wx": "lstm.Wx", "pred.lstm.0.Wh": "lstm.Wh",
              "pred.lstm.0.bias": "lstm.bias", "joint.enc.weight": "joint.enc.w", "joint.enc.bias": "joint.enc.b",
              "joint.pred.weight": "joint.pred.w", "joint.pred.bias": "joint.pred.b",
              "joint.out.weight": "joint.out.w", "joint.out.bias": "joint.out.b"}


def weights_of(path):
    """Every tensor of a trained GigaAM file under the reference's names (a .pt of this trainer as it is)."""
    if not path.endswith(".gguf"):
        return torch.load(path)
    out, head = encoder_of(path)
    for k, v in read_gguf_tensors(path).items():
        if k in FILE_NAMES:
            out[FILE_NAMES[k]] = v.to(torch.float64)
    if head:
        out["ctc.w"], out["ctc.b"] = head["w"][:, :, None], head["b"]
    return out


def text_of(toks):
    p = pieces()
    return " ".join("".join(p[k] for k in toks).replace(T.WORD, " ").split())


def measure(ref, data, limit=None):
    pairs = []
    with torch.no_grad():
        for feat, text in [d[:2] for d in data[:limit]]:
            toks = ref.decode(ref.encode(feat))[0]
            pairs.append((text_of(toks), text))
    return T.wer(pairs), pairs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True)
    ap.add_argument("--head", choices=("ctc", "rnnt"), default="ctc")
    ap.add_argument("--out", required=True, help="stem of the written files")
    ap.add_argument("--heldout", help="folder of WAV files with texts.tsv")
    T.run_options(ap, "gigaam_batched.py")
    ap.add_argument("--init", nargs="+", default=[],
                    help="weights (.pt, or a model file) of a trained model to start from")
    ap.add_argument("--mean", action="store_true",
                    help="start from the mean of the --init weights (the steps a run kept, say) instead")
    ap.add_argument("--encoder", help="a trained CTC model's file: the encoder starts from it (and its CTC head\n"
                    "trains alongside, dropped at the end; with --head ctc the model continues from that file,\n"
                    "head and all), over the --init model's encoder when both are given")
    ap.add_argument("--ctc-weight", type=float, default=0.3, help="weight of the training-only CTC loss (rnnt)")
    ap.add_argument("--warm", type=float, default=0.4, help="part of training with the frame-label warm start")
    ap.add_argument("--steps", type=int, default=100000, help="0: only write and measure the --init model")
    ap.add_argument("--minutes", type=float, default=20, help="stop after this much training (the schedule follows it)")
    ap.add_argument("--accum", type=int, default=8)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--clips", type=int, default=0, help="train on the first N clips only (0: all)")
    ap.add_argument("--long", type=float, default=0.0, metavar="PERCENT",
                    help="add examples of 2 to 4 clips joined end to end, PERCENT of each folder's clips in number")
    ap.add_argument("--silence", type=float, default=0.0, metavar="SECONDS",
                    help="draw out the silence before half the clips' first word, and after half their last,\n"
                    "to up to SECONDS (their own silent frames repeated)")
    ap.add_argument("--repeat", type=float, default=0.0, metavar="CHANCE",
                    help="say one word of a clip twice by CHANCE, and put a pause after one word by as much again")
    ap.add_argument("--warp", type=float, nargs=2, metavar=("FREQ", "SPEED"),
                    help="stretch each clip's feature axis within 1 +- FREQ and its frames within 1 +- SPEED")
    a = ap.parse_args()
    torch.set_num_threads(1)
    w = make_weights(a.head, a.seed)
    ref = R.Reference(w)
    named = tensors(ref)
    ctc_head = {}
    inits = [weights_of(path) for path in a.init]
    if a.mean and inits:
        inits = [{k: sum(w[k].double() for w in inits) / len(inits) for k in inits[0]}]
    for saved in inits:
        for k, v in saved.items():
            if k in named and named[k].shape == v.shape:
                named[k].data.copy_(v)
        if "aux.ctc.w" in saved:
            ctc_head = {"w": saved["aux.ctc.w"], "b": saved["aux.ctc.b"]}
    if a.encoder:
        enc, head = encoder_of(a.encoder)
        for k, v in enc.items():
            if k in named and named[k].shape == v.shape:
                named[k].data.copy_(v)
        if head:
            ctc_head = head
        if a.head == "ctc" and ctc_head:
            # A CTC model's file continues as itself: its head comes along.
            named["ctc.w"].data.copy_(ctc_head["w"].reshape(named["ctc.w"].shape))
            named["ctc.b"].data.copy_(ctc_head["b"])
    if a.head == "ctc":
        ctc_head = {}
    elif not ctc_head:
        n = len(pieces()) + 1
        ctc_head = {"w": torch.zeros(n, ref.g["d_model"], dtype=torch.float64), "b": torch.zeros(n, dtype=torch.float64)}
    if not a.per_clip:
        GB.check(ref)
    valid = T.features(S.read_shards(a.data, "valid")[:100], mel, a.procs)
    train_s = 0.0
    if a.steps:
        fn = mel if a.per_clip else mel_half
        data = E.training_data(a, fn)
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=200, accum=a.accum, procs=a.procs, warp=a.warp,
                   seconds=a.minutes * 60, measure_every=a.measure_every)
        if a.silence:
            cfg["silence"] = (160, int(a.silence * 16000) // 160)
        if a.repeat:
            cfg["repeat"] = (160, a.repeat)
        if a.per_clip:
            params = [v.requires_grad_(True) for v in named.values()]
            if a.head == "rnnt":
                ctc_head = {k: v.clone().requires_grad_(True) for k, v in ctc_head.items()}
                params += list(ctc_head.values())
                loss_fn = rnnt_loss(ref, ctc_head["w"], ctc_head["b"], a.ctc_weight)
            else:
                loss_fn = ctc_loss(ref, a.warm)
            sync = lambda: None
        else:
            t32 = {k: v.detach().to(torch.float32) for k, v in named.items()}
            w32 = {k: v for k, v in t32.items() if not k.startswith("layers.")}
            l32 = [{k: t32["layers.%d.%s" % (i, k)] for k in p} for i, p in enumerate(ref.layers)]
            aux32 = {k: v.detach().to(torch.float32) for k, v in ctc_head.items()}
            params = [v.requires_grad_(True) for v in list(t32.values()) + list(aux32.values())]
            if a.head == "rnnt":
                loss_fn = batched_rnnt_loss(ref, w32, l32, aux32["w"], aux32["b"], a.ctc_weight)
            else:
                loss_fn = batched_ctc_loss(ref, w32, l32, a.warm)
            cfg["batched"] = True

            def sync():
                # The reference (float64) takes the float32 weights trained so far.
                with torch.no_grad():
                    for k, v in named.items():
                        v.copy_(t32[k])
                    for k, v in aux32.items():
                        ctc_head[k] = v.detach().to(torch.float64)

        def measure_now():
            sync()
            return measure(ref, valid)[0] if a.keep else measure(ref, valid, 40)[0]

        held = T.heldout_clips(a.heldout, mel)[1] if a.heldout else []
        fest = [(mel(x.astype(np.float32) / 32768.0), t) for x, t in S.read_tsv(a.festival)] if a.festival else []
        report = T.rates_report((("held-out", held), ("festival", fest)), lambda clips, step: measure(ref, clips)[0])
        measure_and_keep = T.measure_and_keep(
            a, measure_now, lambda path: torch.save(saved_weights(ref, ctc_head), path), report)
        cfg["measure"] = measure_and_keep
        t1 = time.time()
        T.train(params, loss_fn, data, cfg)
        train_s = time.time() - t1
        sync()
    w = to_weights(ref, w)
    ref = R.Reference(w)  # the float32 weights, as the file holds them
    torch.save(saved_weights(ref, ctc_head), a.out + ".pt")
    R.write_gguf(a.out + ".gguf", w, tokens=pieces(), languages=("en",))
    print("training %.0f s; validation WER %.2f%%" % (train_s, measure(ref, valid)[0]), flush=True)
    if a.heldout:
        names, held = T.heldout_clips(a.heldout, mel)
        h_wer, pairs = measure(ref, held)
        T.write_heldout(a.out, names, pairs, h_wer, show_misses=False)
    if a.festival:
        fest = [(mel(x.astype(np.float32) / 32768.0), t) for x, t in S.read_tsv(a.festival)]
        print("festival WER %.2f%% over %d clips" % (measure(ref, fest)[0], len(fest)), flush=True)
    return 0


def saved_weights(ref, ctc_head):
    """The trainer's .pt: the reference's tensors and the RNN-T's training-only CTC head."""
    saved = {k: v.detach().clone() for k, v in tensors(ref).items()}
    if ctc_head:
        saved.update({"aux.ctc.w": ctc_head["w"].detach().clone(), "aux.ctc.b": ctc_head["b"].detach().clone()})
    return saved


if __name__ == "__main__":
    sys.exit(main())
