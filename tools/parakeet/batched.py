"""The parakeet reference's encoder and heads over a batch of clips, in float32, for training only.

parakeet_ref.Model computes one clip at a time in float64, which is what the library is compared
with; training on it spends most of its time in the many small operations of one short clip. These
functions compute the same thing on the same weight names for a padded batch: every stage zeroes
the frames past a clip's length where the reference pads with zeros, attention masks the keys past
it, so each clip's frames are the reference's (up to float32 rounding). The trained weights are
then measured and written by the reference.
"""
import math

import numpy as np
import torch
import torch.nn.functional as F

F32 = torch.float32  # the reference makes float64 the default


def _valid(lengths, n):
    return (torch.arange(n)[None, :] < lengths[:, None]).to(torch.float32)  # (B, n)


def _half(lengths, causal=False):
    # A 3-wide convolution of stride 2, padded by one on each side (causal: two before, one after).
    return torch.div(lengths - (0 if causal else 1), 2, rounding_mode="floor") + 1


def frames_of(n_mel_frames, causal=False):
    n = n_mel_frames
    for _ in range(3):
        n = (n - (0 if causal else 1)) // 2 + 1
    return n


def pos_table(D, Tp):
    """The reference's table of relative positions Tp - 1 - j, j < 2 Tp - 1 (float32)."""
    inv = np.exp(np.float32(-9.2103405) / np.float32(D) * np.arange(0, D, 2, dtype=np.float32)).astype(np.float32)
    r = (Tp - 1 - np.arange(2 * Tp - 1)).astype(np.float32)
    ang = (r[:, None] * inv[None, :]).astype(np.float32)
    pe = np.zeros((2 * Tp - 1, D), dtype=np.float32)
    pe[:, 0::2] = np.sin(ang)
    pe[:, 1::2] = np.cos(ang)
    return torch.from_numpy(pe)


def pre_encode(t, g, feats, lengths, causal=False):
    """feats (B, mels, frames) float32, lengths in mel frames -> (B, T', D), T' lengths. causal:
    the cache-aware model's subsampling (two zero frames and features before, one after)."""
    C = g["sub_channels"]
    pad = 0 if causal else 1
    cp = (lambda v: F.pad(v, (2, 1, 2, 1))) if causal else (lambda v: v)
    x = feats.transpose(1, 2)[:, None]  # (B, 1, T, F)
    x = x * _valid(lengths, x.shape[2])[:, None, :, None]
    L1 = _half(lengths, causal)
    h = F.relu(F.conv2d(cp(x), t["enc.pre_encode.conv.0.weight"], t["enc.pre_encode.conv.0.bias"], stride=2,
                        padding=pad))
    h = h * _valid(L1, h.shape[2])[:, None, :, None]
    L2 = _half(L1, causal)
    h = F.conv2d(cp(h), t["enc.pre_encode.conv.2.weight"], t["enc.pre_encode.conv.2.bias"], stride=2, padding=pad,
                 groups=C)
    h = F.relu(F.conv2d(h, t["enc.pre_encode.conv.3.weight"], t["enc.pre_encode.conv.3.bias"]))
    h = h * _valid(L2, h.shape[2])[:, None, :, None]
    L3 = _half(L2, causal)
    h = F.conv2d(cp(h), t["enc.pre_encode.conv.5.weight"], t["enc.pre_encode.conv.5.bias"], stride=2, padding=pad,
                 groups=C)
    h = F.relu(F.conv2d(h, t["enc.pre_encode.conv.6.weight"], t["enc.pre_encode.conv.6.bias"]))
    B, _, Tp, Q = h.shape
    flat = h.permute(0, 2, 1, 3).reshape(B, Tp, C * Q)
    return flat @ t["enc.pre_encode.out.weight"].T + t["enc.pre_encode.out.bias"], L3


def block(t, g, i, x, pos, key_mask, frame_mask, causal=False):
    b = "enc.blocks.%d." % i
    D, H, K = g["d_model"], g["n_heads"], g["conv_kernel"]
    dh = D // H
    B, T, _ = x.shape
    ln = lambda v, nm: F.layer_norm(v, (D,), t[b + nm + ".weight"], t[b + nm + ".bias"], 1e-5)
    lin = lambda v, nm: v @ t[b + nm + ".weight"].T + t[b + nm + ".bias"]

    def ff(v, nm):
        return v + 0.5 * lin(F.silu(lin(ln(v, "norm_" + nm), nm + ".linear1")), nm + ".linear2")

    x = ff(x, "ff1")
    n = ln(x, "norm_attn")
    q = lin(n, "attn.linear_q").reshape(B, T, H, dh).transpose(1, 2)  # (B, H, T, dh)
    k = lin(n, "attn.linear_k").reshape(B, T, H, dh).transpose(1, 2)
    v = lin(n, "attn.linear_v").reshape(B, T, H, dh).transpose(1, 2)
    pp = (pos @ t[b + "attn.linear_pos.weight"].T).reshape(-1, H, dh).transpose(0, 1)  # (H, 2T - 1, dh)
    u, vb = t[b + "attn.pos_bias_u"], t[b + "attn.pos_bias_v"]
    ac = (q + u[None, :, None, :]) @ k.transpose(2, 3)
    bd_raw = (q + vb[None, :, None, :]) @ pp.transpose(1, 2)[None]  # (B, H, T, 2T - 1)
    ii = torch.arange(T)[:, None]
    jj = torch.arange(T)[None, :]
    col = (jj + T - 1 - ii).expand(B, H, T, T)
    bd = torch.gather(bd_raw, 3, col)
    s = (ac + bd + key_mask) / math.sqrt(dh)
    out = torch.softmax(s, -1) @ v  # (B, H, T, dh)
    x = x + lin(out.transpose(1, 2).reshape(B, T, D), "attn.linear_out")

    c = ln(x, "norm_conv").transpose(1, 2)  # (B, D, T)
    c = F.conv1d(c, t[b + "conv.pointwise1.weight"], t[b + "conv.pointwise1.bias"])
    c = F.glu(c, dim=1) * frame_mask[:, None, :]
    if causal:
        c = F.conv1d(F.pad(c, (K - 1, 0)), t[b + "conv.depthwise.weight"], t[b + "conv.depthwise.bias"], groups=D)
    else:
        c = F.conv1d(c, t[b + "conv.depthwise.weight"], t[b + "conv.depthwise.bias"], padding=(K - 1) // 2,
                     groups=D)
    c = F.batch_norm(c, t[b + "conv.bn.running_mean"], t[b + "conv.bn.running_var"], t[b + "conv.bn.weight"],
                     t[b + "conv.bn.bias"], False, 0.0, 1e-5)
    c = F.conv1d(F.silu(c), t[b + "conv.pointwise2.weight"], t[b + "conv.pointwise2.bias"])
    x = x + c.transpose(1, 2)
    x = ff(x, "ff2")
    return ln(x, "norm_out")


def pad_features(feats):
    """[(mels, frames) arrays] -> (B, mels, max frames) float32 tensor and the frame counts."""
    n = max(f.shape[1] for f in feats)
    out = np.zeros((len(feats), feats[0].shape[0], n), np.float32)
    for i, f in enumerate(feats):
        out[i, :, :f.shape[1]] = f
    return torch.from_numpy(out), torch.tensor([f.shape[1] for f in feats])


def labels(y):
    """[[label]] -> (B, longest) labels padded with 0, and their counts."""
    U = torch.tensor([len(a) for a in y])
    Y = torch.zeros(len(y), max(1, int(U.max())), dtype=torch.long)
    for i, a in enumerate(y):
        Y[i, :len(a)] = torch.tensor(a, dtype=torch.long)
    return Y, U


def ctc_loss(lp, L, Y, U, blank, frame_labels=()):
    """Mean over clips of CTC divided by the clip's labels; lp (B, T, V) log-probabilities, L the
    frame counts. frame_labels: a label a frame (or None) for some clips, whose mean cross-entropy
    is added three times over (the warm start that leaves the all-blank start sooner)."""
    per = F.ctc_loss(lp.transpose(0, 1), Y, L, U, blank=blank, reduction="none", zero_infinity=True)
    out = (per / U.clamp(min=1)).mean()
    extra = [F.nll_loss(lp[i, :int(L[i])], lab) for i, lab in enumerate(frame_labels) if lab is not None]
    if extra:
        out = out + 3.0 * torch.stack(extra).mean()
    return out


def limited_mask(T, left, right):
    """The chunked_limited attention of a cache-aware model: chunks of right + 1 frames, each row
    seeing its own chunk and left // (right + 1) chunks before it (0 or -1e30)."""
    S = right + 1
    g = torch.arange(T) // S
    d = g[None, :] - g[:, None]
    return ((d > 0) | (d < -(left // S))).to(torch.float32) * -1e30


def encode(t, g, feats, lengths, cache_aware=None):
    """The offline encoder: (B, T', D) and the clips' T' lengths. cache_aware: None, or (left,
    right) of a cache-aware model (causal subsampling and convolutions, limited attention)."""
    causal = cache_aware is not None
    x, L = pre_encode(t, g, feats, lengths, causal)
    T = x.shape[1]
    pos = pos_table(g["d_model"], T)
    frame_mask = _valid(L, T)
    key_mask = ((frame_mask - 1.0) * 1e30)[:, None, None, :]
    if causal:
        key_mask = torch.minimum(key_mask, limited_mask(T, *cache_aware)[None, None])
    for i in range(g["n_layers"]):
        x = block(t, g, i, x, pos, key_mask, frame_mask, causal)
    return x, L


def ctc_logits(t, enc):
    return enc @ t["head.ctc.weight"][:, :, 0].T + t["head.ctc.bias"]


def predictor(t, g, y):
    """The reference's predictor over the labels (B, U) with the start state: (B, U + 1, Ph)."""
    Ph = g["pred_hidden"]
    B, U = y.shape
    state = [(torch.zeros(B, Ph, dtype=F32), torch.zeros(B, Ph, dtype=F32)) for _ in range(g["pred_layers"])]
    outs = []
    for u in range(U + 1):
        x = torch.zeros(B, Ph, dtype=F32) if u == 0 else t["pred.embed.weight"][y[:, u - 1]]
        new = []
        for layer, (h, c) in enumerate(state):
            pre = "pred.lstm.%d." % layer
            gates = x @ t[pre + "Wx"].T + h @ t[pre + "Wh"].T + t[pre + "bias"]
            i, f, gg, o = gates.split(Ph, -1)
            c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(gg)
            h = torch.sigmoid(o) * torch.tanh(c)
            new.append((h, c))
            x = h
        state = new
        outs.append(x)
    return torch.stack(outs, 1)


def joint(t, enc, pred):
    """(B, T, U + 1, V + extra) over every frame and label prefix."""
    pe = enc @ t["joint.enc.weight"].T + t["joint.enc.bias"]
    pp = pred @ t["joint.pred.weight"].T + t["joint.pred.bias"]
    z = torch.relu(pe[:, :, None, :] + pp[:, None, :, :])
    return z @ t["joint.out.weight"].T + t["joint.out.bias"]


def _row_scan(inc, step):
    """row[u] = logaddexp(inc[u], row[u - 1] + step[u - 1]) along the last axis, in one pass:
    row[u] = S[u] + logcumsumexp(inc - S)[u] with S the running sum of step."""
    S = torch.cat([torch.zeros_like(inc[..., :1]), torch.cumsum(step, -1)], -1)
    return S + torch.logcumsumexp(inc - S, -1)


def transducer_loss(t, g, enc, L, y, U, durations=None):
    """Mean over clips of the RNN-T (durations None) or TDT loss divided by the clip's labels; y
    (B, Umax) labels, U their counts, L the frame counts."""
    V = g["vocab"]
    blank = V - 1
    out = joint(t, enc, predictor(t, g, y))
    B, T, U1, _ = out.shape
    lp = F.log_softmax(out[..., :V], -1)
    lb = lp[..., blank]  # (B, T, U + 1)
    ly = lp[:, :, :U1 - 1, :].gather(3, y[:, None, :, None].expand(B, T, U1 - 1, 1))[..., 0]  # (B, T, U)
    neg = -1e30
    start = torch.cat([torch.zeros(B, 1, dtype=F32), torch.full((B, U1 - 1), neg, dtype=F32)], 1)  # no label yet
    if durations is None:
        rows = [_row_scan(start, ly[:, 0])]
        for t_ in range(1, T):
            rows.append(_row_scan(rows[-1] + lb[:, t_ - 1], ly[:, t_]))
        alpha = torch.stack(rows, 1)  # (B, T, U + 1)
        b = torch.arange(B)
        ll = alpha[b, L - 1, U] + lb[b, L - 1, U]
    else:
        ld = F.log_softmax(out[..., V:], -1)  # (B, T, U + 1, durations)
        rows, arrive = [], []  # arrive[t]: reaching frame t before its own zero-duration labels
        for t_ in range(T + 1):
            terms = []
            if t_ == 0:
                terms.append(start)
            for di, d in enumerate(durations):
                s_ = t_ - d
                if d == 0 or s_ < 0:
                    continue
                terms.append(rows[s_] + lb[:, s_] + ld[:, s_, :, di])
                moved = rows[s_][:, :-1] + ly[:, s_] + ld[:, s_, :-1, di]
                terms.append(torch.cat([torch.full((B, 1), neg, dtype=F32), moved], 1))
            inc = torch.logsumexp(torch.stack(terms), 0)
            arrive.append(inc)
            if t_ == T or 0 not in durations:
                rows.append(inc)
                continue
            d0 = durations.index(0)
            rows.append(_row_scan(inc, ly[:, t_] + ld[:, t_, :-1, d0]))
        ll = torch.stack(arrive, 1)[torch.arange(B), L, U]  # a path ends on the clip's last frame
    return (-ll / U.clamp(min=1).to(ll.dtype)).mean()
