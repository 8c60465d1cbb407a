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


def text_of(pieces, tokens):
    return " ".join("".join(pieces[k] for k in tokens).replace(T.WORD, " ").split())


def measure(m, fam, pieces, data):
    pairs = []
    with torch.no_grad():
        for feat, text in [d[:2] for d in data]:
            pairs.append((text_of(pieces, fam.greedy(m, m.encode(feat))), text))
    return T.wer(pairs), pairs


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
    t0 = time.time()
    global _log_mel
    _log_mel = R.log_mel
    clips = T.S.read_shards(a.data, "train", with_spans=True)
    data = T.features(clips, mel, a.procs)
    valid = T.features(T.S.read_shards(a.data, "valid")[:40], mel, a.procs)
    print("features of %d clips in %.0f s" % (len(data), time.time() - t0), flush=True)
    params = [v.requires_grad_(True) for k, v in m.t.items() if "running" not in k] + [head_w, head_b]
    loss = make_loss(m, fam, head_w, head_b, n_special, a.ctc, a.warm, a.guide, a.guide_part)
    cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, seconds=a.minutes * 60, warmup=a.warmup, accum=a.accum,
               procs=a.procs, clip=1.0, weight_decay=0.01, log_every=25, measure_every=a.measure_every,
               measure=lambda: measure(m, fam, pieces, valid)[0])
    t1 = time.time()
    T.train(params, loss, data, cfg)
    train_s = time.time() - t1
    # Float32 weights, as the file holds them; the reference computes from those.
    m.w = {k: v.detach().numpy().astype(np.float32) for k, v in m.t.items()}
    m.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in m.w.items()}
    m.enc.t = m.t
    # The CTC head is kept beside the weights for a run that goes on from these (not in the model).
    kept = {k: v.clone() for k, v in m.t.items()}
    kept.update({"train.ctc_head.weight": head_w.detach().clone(), "train.ctc_head.bias": head_b.detach().clone()})
    torch.save(kept, a.out + ".pt")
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
    ap.add_argument("--festival", help="a second such folder, only measured")
    ap.add_argument("--encoder", help="a trained parakeet model (.gguf) whose encoder and CTC head start the run")
    ap.add_argument("--init", help="weights (.pt) of an earlier run to go on from")
    ap.add_argument("--minutes", type=float, default=20.0)
    ap.add_argument("--steps", type=int, default=100000, help="a bound besides the time")
    ap.add_argument("--warmup", type=int, default=100)
    ap.add_argument("--accum", type=int, default=4)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--ctc", type=float, default=0.3, help="weight of the encoder's CTC loss")
    ap.add_argument("--warm", type=float, default=0.0, help="part of the run with the frame-label warm start")
    ap.add_argument("--guide", type=float, default=1.0, help="weight of the guided cross-attention loss")
    ap.add_argument("--guide-part", type=float, default=0.5, help="part of the run with it")
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--measure-every", type=int, default=300)
    return ap.parse_args()
