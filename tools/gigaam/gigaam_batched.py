"""The GigaAM reference's encoder and heads over a batch of clips, in float32, for training only.

gigaam_ref.Reference computes one clip at a time in float64; these functions compute the same on
the reference's tensors for a padded batch of clips of about one length. Where the reference pads
with zeros (the subsampling convolutions, the depthwise convolution), every frame past a clip's
length is zeroed first; attention masks the keys past it; the rotary positions start at each
clip's first frame as they do for one clip. The padding, the predictor, the joint and the
transducer loss are those of the parakeet batched trainer (the family's predictor and joint are
the same LSTM fed a zero vector first and the same ReLU joint). check() holds the two to each other.
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "parakeet"))
import batched as PB  # noqa: E402
import gigaam_ref as R  # noqa: E402

F32 = torch.float32
pad_features = PB.pad_features
_valid = PB._valid


def _half(lengths, kernel):
    # A convolution of stride 2 padded by (kernel - 1) // 2 on each side.
    p = (kernel - 1) // 2
    return torch.div(lengths + 2 * p - kernel, 2, rounding_mode="floor") + 1


def frames_of(n_mel_frames, kernel=5):
    p = (kernel - 1) // 2
    n = n_mel_frames
    for _ in range(2):
        n = (n + 2 * p - kernel) // 2 + 1
    return n


def rope_tables(T, hd, base=R.ROPE_BASE):
    half = hd // 2
    inv = base ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cos(ang).to(F32)[None, :, None, :], torch.sin(ang).to(F32)[None, :, None, :]


def _rope(x, cos, sin):
    half = x.shape[3] // 2
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


def encode(w, layers, g, feats, lengths):
    """w: the reference's top-level tensors, layers its per-block tensors (float32); feats (B, mels,
    frames), lengths in mel frames -> (B, T', D) and the clips' T' lengths."""
    SK = g["subs_kernel"]
    pad = (SK - 1) // 2
    x = feats * _valid(lengths, feats.shape[2])[:, None, :]
    x = F.relu(F.conv1d(x, w["pre.0.w"], w["pre.0.b"], stride=2, padding=pad))
    L = _half(lengths, SK)
    x = x * _valid(L, x.shape[2])[:, None, :]
    x = F.relu(F.conv1d(x, w["pre.2.w"], w["pre.2.b"], stride=2, padding=pad))
    L = _half(L, SK)
    x = x.transpose(1, 2)  # (B, T, D)
    B, T, D = x.shape
    H = g["n_heads"]
    hd = D // H
    cos, sin = rope_tables(T, hd)
    frame_mask = _valid(L, T)
    key_mask = ((frame_mask - 1.0) * 1e30)[:, None, None, :]
    ln = lambda v, p, nm: F.layer_norm(v, (D,), p[nm + ".weight"], p[nm + ".bias"], 1e-5)
    lin = lambda v, p, nm: v @ p[nm + ".weight"].T + p[nm + ".bias"]
    for p in layers:
        x = x + 0.5 * lin(F.silu(lin(ln(x, p, "norm_ff1"), p, "ff1.linear1")), p, "ff1.linear2")
        a = ln(x, p, "norm_attn")
        r = _rope(a.reshape(B, T, H, hd), cos, sin).reshape(B, T, D)
        q = lin(r, p, "attn.linear_q").reshape(B, T, H, hd).transpose(1, 2)
        k = lin(r, p, "attn.linear_k").reshape(B, T, H, hd).transpose(1, 2)
        v = lin(a, p, "attn.linear_v").reshape(B, T, H, hd).transpose(1, 2)
        s = q @ k.transpose(-1, -2) / math.sqrt(hd) + key_mask
        att = torch.softmax(s, dim=-1) @ v
        x = x + lin(att.transpose(1, 2).reshape(B, T, D), p, "attn.linear_out")
        c = ln(x, p, "norm_conv").transpose(1, 2)  # (B, D, T)
        c = F.glu(F.conv1d(c, p["conv.pointwise1.weight"], p["conv.pointwise1.bias"]), dim=1)
        c = c * frame_mask[:, None, :]
        K = p["conv.depthwise.weight"].shape[-1]
        c = F.conv1d(c, p["conv.depthwise.weight"], p["conv.depthwise.bias"], padding=(K - 1) // 2, groups=D)
        c = ln(c.transpose(1, 2), p, "conv.ln").transpose(1, 2)
        c = F.conv1d(F.silu(c), p["conv.pointwise2.weight"], p["conv.pointwise2.bias"])
        x = x + c.transpose(1, 2)
        x = x + 0.5 * lin(F.silu(lin(ln(x, p, "norm_ff2"), p, "ff2.linear1")), p, "ff2.linear2")
        x = ln(x, p, "norm_out")
    return x, L


def ctc_logits(w, enc, head_w=None, head_b=None):
    """The CTC head's logits (B, T, V); head_w/head_b: a training-only head (the RNN-T's) instead."""
    if head_w is None:
        return enc @ w["ctc.w"][:, :, 0].T + w["ctc.b"]
    return enc @ head_w.T + head_b


def transducer_names(w):
    """The RNN-T head's tensors under the names the parakeet batched predictor and joint read."""
    return {"pred.embed.weight": w["embed"], "pred.lstm.0.Wx": w["lstm.Wx"], "pred.lstm.0.Wh": w["lstm.Wh"],
            "pred.lstm.0.bias": w["lstm.bias"], "joint.enc.weight": w["joint.enc.w"],
            "joint.enc.bias": w["joint.enc.b"], "joint.pred.weight": w["joint.pred.w"],
            "joint.pred.bias": w["joint.pred.b"], "joint.out.weight": w["joint.out.w"],
            "joint.out.bias": w["joint.out.b"]}


def transducer_loss(w, g, enc, L, y, U):
    """The RNN-T loss of the parakeet batched trainer (mean over clips of each clip's loss divided
    by its labels) on this family's predictor and joint."""
    return PB.transducer_loss(transducer_names(w), dict(g, pred_layers=1), enc, L, y, U)


def check(ref, seed=0, clips=(37, 52, 61)):
    """The batched encoder, CTC logits and transducer loss give the reference's numbers on clips of
    several lengths padded into one batch (raises AssertionError otherwise)."""
    rng = np.random.default_rng(seed)
    g = ref.g
    feats = [(rng.standard_normal((g["num_mels"], n)) * 3.0 - 12.0).astype(np.float32) for n in clips]
    w32 = {k: v.detach().to(F32) for k, v in ref.w.items()}
    l32 = [{k: v.detach().to(F32) for k, v in p.items()} for p in ref.layers]
    with torch.no_grad():
        X, lengths = pad_features(feats)
        enc, L = encode(w32, l32, g, X, lengths)
        for i, f in enumerate(feats):
            one = ref.encode(f).to(F32)
            assert int(L[i]) == one.shape[0] == frames_of(f.shape[1], g["subs_kernel"]), (int(L[i]), one.shape)
            err = float((enc[i, :one.shape[0]] - one).abs().max())
            assert err < 2e-4, "encoder frames differ by %g" % err
            if ref.head == "ctc":
                a = ctc_logits(w32, enc[i:i + 1, :one.shape[0]])[0]
                b = one.to(torch.float64) @ ref.w["ctc.w"][:, :, 0].T + ref.w["ctc.b"]
                err = float((a - b.to(F32)).abs().max())
                assert err < 1e-3, "CTC logits differ by %g" % err
        if ref.head != "ctc":
            V = g["vocab"]
            ys = [list(rng.integers(0, V - 1, size=n)) for n in (3, 5, 2)]
            Y = torch.zeros(len(ys), max(map(len, ys)), dtype=torch.long)
            for i, y in enumerate(ys):
                Y[i, :len(y)] = torch.tensor(y)
            U = torch.tensor([len(y) for y in ys])
            got = float(transducer_loss(w32, g, enc, L, Y, U))
            want = []
            for i, (f, y) in enumerate(zip(feats, ys)):
                want.append(float(reference_rnnt_nll(ref, ref.encode(f), y)) / len(y))
            assert abs(got - np.mean(want)) < 1e-3 * max(1.0, abs(got)), (got, np.mean(want))


def reference_rnnt_nll(ref, enc, y):
    """-log p(y) of one clip on the float64 reference's own predictor and joint, summed over the
    lattice by brute recursion (the check's ground truth)."""
    H = ref.g["pred_hidden"]
    blank = ref.g["vocab"] - 1
    zero = torch.zeros(H, dtype=ref.dtype)
    h, c = ref.lstm(zero, zero, zero)
    preds = [h]
    for k in y:
        h, c = ref.lstm(ref.w["embed"][int(k)], h, c)
        preds.append(h)
    T_, U = enc.shape[0], len(y)
    lp = torch.stack([torch.stack([torch.log_softmax(ref.joint(enc[t], preds[u]), -1) for u in range(U + 1)])
                      for t in range(T_)])
    alpha = torch.full((T_, U + 1), -1e30, dtype=ref.dtype)
    for t in range(T_):
        for u in range(U + 1):
            if t == 0 and u == 0:
                alpha[t, u] = 0.0
                continue
            terms = []
            if t > 0:
                terms.append(alpha[t - 1, u] + lp[t - 1, u, blank])
            if u > 0:
                terms.append(alpha[t, u - 1] + lp[t, u - 1, int(y[u - 1])])
            alpha[t, u] = torch.logsumexp(torch.stack(terms), 0)
    return -(alpha[T_ - 1, U] + lp[T_ - 1, U, blank])
