#!/usr/bin/python3
"""Writes the golden outputs of the encoder and decoder block tests (tests/fixtures/blocks/graph/).

Every weight and input is made from its seed by the same integer formula the tests use, so only
the outputs are stored. The references are written from the blocks' definitions in float64 with
torch (convolutions) and plain tensor algebra: relative positions by gathering, not by the shift
trick the graph builders use. File format: int32 n, int64 ne[4] (fastest first), float32 values.
Run once with Debian's python3-torch.
"""
import math
import os

import torch

torch.set_default_dtype(torch.float64)
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
OUT = os.path.join(ROOT, "tests", "fixtures", "blocks", "graph")


def gen(seed, ne, scale=1.0):
    """Tensor with ggml extents ne (fastest first) as a torch array of the reversed shape."""
    n = 1
    for e in ne:
        n *= e
    i = torch.arange(n, dtype=torch.int64)
    h = i * 7919 + seed * 104729
    v = ((h * h * 31 + h * 17 + 13) % 2001 - 1000).to(torch.float64) / 1000.0 * scale
    v = v.to(torch.float32).to(torch.float64)
    return v.reshape(tuple(reversed(ne)))


def save(name, t, ne):
    t = t.to(torch.float32).contiguous()
    assert t.numel() == math.prod(ne), name
    ne4 = list(ne) + [1] * (4 - len(ne))
    with open(os.path.join(OUT, name + ".bin"), "wb") as f:
        f.write(torch.tensor([len(ne)], dtype=torch.int32).numpy().tobytes())
        f.write(torch.tensor(ne4, dtype=torch.int64).numpy().tobytes())
        f.write(t.numpy().tobytes())


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    y = (x - mu) / torch.sqrt(var + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


def lin(w, x, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def silu(x):
    return x * torch.sigmoid(x)


# ---- conformer blocks: d = 8, T = 6, B = 1, ff = 16, K = 3 ----
D, T, FF, K, H = 8, 6, 16, 3, 2


def conformer_weights():
    w = {}
    s = 100
    def g(name, ne, scale):
        nonlocal s
        w[name] = gen(s, ne, scale)
        s += 1
    for p in ("ff1", "ff2"):
        g(p + "_norm_w", [D], 1.0)
        g(p + "_norm_b", [D], 0.1)
        g(p + "_w1", [D, FF], 0.3)
        g(p + "_b1", [FF], 0.1)
        g(p + "_w2", [FF, D], 0.3)
        g(p + "_b2", [D], 0.1)
    g("attn_norm_w", [D], 1.0)
    g("attn_norm_b", [D], 0.1)
    for p in ("q", "k", "v", "out"):
        g("w" + p, [D, D], 0.3)
        g("b" + p, [D], 0.1)
    g("wpos", [D, D], 0.3)
    g("pos_bias_u", [D // H, H], 0.2)
    g("pos_bias_v", [D // H, H], 0.2)
    g("conv_norm_w", [D], 1.0)
    g("conv_norm_b", [D], 0.1)
    g("pw1_w", [D, 2 * D], 0.3)
    g("pw1_b", [2 * D], 0.1)
    g("dw_w", [K, 1, D], 0.5)
    g("dw_b", [D], 0.1)
    g("pw2_w", [D, D], 0.3)
    g("pw2_b", [D], 0.1)
    g("bn_scale", [D], 1.0)
    g("bn_shift", [D], 0.1)
    g("conv_ln_w", [D], 1.0)
    g("conv_ln_b", [D], 0.1)
    g("out_norm_w", [D], 1.0)
    g("out_norm_b", [D], 0.1)
    return w


def ff_half(x, w, p, biases=True):
    b = (lambda n: w[p + n]) if biases else (lambda n: None)
    h = layer_norm(x, w[p + "_norm_w"], b("_norm_b"))
    h = silu(lin(w[p + "_w1"], h, b("_b1")))
    return x + 0.5 * lin(w[p + "_w2"], h, b("_b2"))


def conv_module(x, w, left, right, norm_kind):
    # x (T, d) time-major
    y = lin(w["pw1_w"], x, w["pw1_b"])
    h = y[:, :D] * torch.sigmoid(y[:, D:])
    hp = torch.cat([torch.zeros(left, D), h, torch.zeros(right, D)])
    kern = w["dw_w"].reshape(D, K)
    n_out = hp.shape[0] - K + 1
    out = torch.stack([(hp[t:t + K].T * kern).sum(-1) for t in range(n_out)]) + w["dw_b"]
    if norm_kind == 1:
        out = layer_norm(out, w["conv_ln_w"], w["conv_ln_b"])
    else:
        out = out * w["bn_scale"] + w["bn_shift"]
    out = silu(out)
    return lin(w["pw2_w"], out, w["pw2_b"])


def rel_attention(xq, xkv, pos, w, lc=-1, rc=-1):
    """Relative-position attention by the gather definition: query i, key j reads position
    column j + Tq - 1 - i of the (possibly widened) position scores."""
    tq, tkv = xq.shape[0], xkv.shape[0]
    dh = D // H
    q = lin(w["wq"], xq, w["bq"]).reshape(tq, H, dh)
    k = lin(w["wk"], xkv, w["bk"]).reshape(tkv, H, dh)
    v = lin(w["wv"], xkv, w["bv"]).reshape(tkv, H, dh)
    pp = lin(w["wpos"], pos).reshape(pos.shape[0], H, dh)
    u, vb = w["pos_bias_u"], w["pos_bias_v"]  # (H, dh)
    out = torch.zeros(tq, H, dh)
    for h in range(H):
        ac = (q[:, h] + u[h]) @ k[:, h].T
        bd_raw = (q[:, h] + vb[h]) @ pp[:, h].T  # (tq, P)
        bd = torch.zeros(tq, tkv)
        for i in range(tq):
            for j in range(tkv):
                if lc >= 0 and rc >= 0:
                    rel = i - j
                    bd[i, j] = -math.inf if (rel > lc or rel < -rc) else bd_raw[i, lc - rel]
                else:
                    bd[i, j] = bd_raw[i, j + tq - 1 - i]
        s = (ac + bd) / math.sqrt(dh)
        out[:, h] = torch.softmax(s, -1) @ v[:, h]
    return lin(w["wout"], out.reshape(tq, D), w["bout"])


def conformer_layer(x, pos, w):
    h = ff_half(x, w, "ff1")
    n = layer_norm(h, w["attn_norm_w"], w["attn_norm_b"])
    h = h + rel_attention(n, n, pos, w)
    c = conv_module(layer_norm(h, w["conv_norm_w"], w["conv_norm_b"]), w, (K - 1) // 2, (K - 1) // 2, 0)
    h = h + c
    h = ff_half(h, w, "ff2")
    return layer_norm(h, w["out_norm_w"], w["out_norm_b"])


def conformer_cases():
    w = conformer_weights()
    x = gen(1, [D, T], 1.0)
    save("ff_half", ff_half(x, w, "ff1"), [D, T])
    save("ff_half_nobias", ff_half(x, w, "ff1", biases=False), [D, T])
    save("conv_module_bn", conv_module(x, w, 1, 1, 0), [D, T])
    save("conv_module_ln", conv_module(x, w, 1, 1, 1), [D, T])
    save("conv_module_causal", conv_module(x, w, 2, 0, 0), [D, T])
    pos = gen(2, [D, 2 * T - 1], 1.0)
    save("rel_pos_mhsa", rel_attention(x, x, pos, w), [D, T])
    pos3 = gen(3, [D, 3], 1.0)
    save("rel_pos_mhsa_ctx1", rel_attention(x, x, pos3, w, lc=1, rc=1), [D, T])
    save("conformer_layer", conformer_layer(x, pos, w), [D, T])
    # Streaming over a cached input: 2 new frames after 4 cached ones, rectangular table.
    cache = gen(4, [D, 4], 1.0)
    xn = gen(5, [D, 2], 1.0)
    pos_r = gen(6, [D, 2 + 6 - 1], 1.0)
    save("rel_pos_mhsa_rect", rel_attention(xn, torch.cat([cache, xn]), pos_r, w), [D, 2])


# ---- subsampling front: mel [T=16, n_mels=16, 1, 1], C = 4, d = 6 ----
def pre_encode_case():
    C, dm = 4, 6
    mel = gen(10, [16, 16, 1, 1], 1.0)  # (1, 1, n_mels, T) in ggml [T, n_mels, 1, 1]
    w0, b0 = gen(11, [3, 3, 1, C], 0.4), gen(12, [C], 0.1)
    w2, b2 = gen(13, [3, 3, 1, C], 0.4), gen(14, [C], 0.1)
    w3, b3 = gen(15, [1, 1, C, C], 0.4), gen(16, [C], 0.1)
    w5, b5 = gen(17, [3, 3, 1, C], 0.4), gen(18, [C], 0.1)
    w6, b6 = gen(19, [1, 1, C, C], 0.4), gen(20, [C], 0.1)
    ow, ob = gen(21, [2 * C, dm], 0.3), gen(22, [dm], 0.1)
    F = torch.nn.functional
    # ggml [n_mels, T, 1, 1] after the permute is torch (N=1, C=1, H=T, W=n_mels).
    m = mel.reshape(16, 16).T.reshape(1, 1, 16, 16)  # (1, 1, T, n_mels)
    h = F.relu(F.conv2d(m, w0, b0, stride=2, padding=1))
    h = F.conv2d(h, w2, b2, stride=2, padding=1, groups=C)
    h = F.relu(F.conv2d(h, w3, b3))
    h = F.conv2d(h, w5, b5, stride=2, padding=1, groups=C)
    h = F.relu(F.conv2d(h, w6, b6))  # (1, C, T'=2, F'=2)
    flat = h[0].permute(1, 0, 2).reshape(2, C * 2)  # (T', C*F') with F' fastest
    save("pre_encode", lin(ow, flat, ob), [dm, 2])
    # Causal: 2 zeros before and 1 after along both axes before each strided convolution.
    causal = lambda t: F.pad(t, (2, 1, 2, 1))
    h = F.relu(F.conv2d(causal(m), w0, b0, stride=2))
    h = F.conv2d(causal(h), w2, b2, stride=2, groups=C)
    h = F.relu(F.conv2d(h, w3, b3))
    h = F.conv2d(causal(h), w5, b5, stride=2, groups=C)
    h = F.relu(F.conv2d(h, w6, b6))  # (1, C, 3, 3)
    flat = h[0].permute(1, 0, 2).reshape(3, C * 3)
    save("pre_encode_causal", lin(gen(23, [3 * C, dm], 0.3), flat, ob), [dm, 3])


# ---- granite block attention: d = 8, H = 2, dh = 4, c = 3, blocks 2, T_enc = 5 ----
def shaw_case():
    d, Hh, dh, c, nb, t_enc, buckets = 8, 2, 4, 3, 2, 5, 5
    x = gen(30, [d, t_enc], 1.0)
    nw, nbias = gen(31, [d], 1.0), gen(32, [d], 0.1)
    wq, wkv = gen(33, [d, Hh * dh], 0.3), gen(34, [d, 2 * Hh * dh], 0.3)
    table = gen(35, [dh, buckets], 0.5)
    wout, bout = gen(36, [Hh * dh, d], 0.3), gen(37, [d], 0.1)
    n = layer_norm(x, nw, nbias, eps=1e-5)
    n = torch.cat([n, torch.zeros(c * nb - t_enc, d)])
    q = lin(wq, n).reshape(c * nb, Hh, dh)
    kv = lin(wkv, n)
    k = kv[:, :Hh * dh].reshape(c * nb, Hh, dh)
    v = kv[:, Hh * dh:].reshape(c * nb, Hh, dh)
    out = torch.zeros(c * nb, Hh, dh)
    for blk in range(nb):
        sl = slice(blk * c, (blk + 1) * c)
        for h in range(Hh):
            qb, kb, vb = q[sl, h], k[sl, h], v[sl, h]
            s = qb @ kb.T
            for i in range(c):
                for j in range(c):
                    s[i, j] += qb[i] @ table[min(max(j - i, -2), 2) + 2]
            s = s / math.sqrt(dh)
            if blk == nb - 1:
                s[:, 2] = -math.inf  # the block mask hides the padded frame
            out[sl, h] = torch.softmax(s, -1) @ vb
    save("shaw_block_attn", lin(wout, out.reshape(c * nb, Hh * dh)[:t_enc], bout), [d, t_enc])


# ---- SAN-M: d_in = 6, n_feat = 8, H = 2, K = 3, T = 5 ----
def sanm_case():
    d_in, nf, Hh, k, t = 6, 8, 2, 3, 5
    def weights(d0, seed):
        return dict(n1w=gen(seed, [d0], 1.0), n1b=gen(seed + 1, [d0], 0.1), qkv=gen(seed + 2, [d0, 3 * nf], 0.3),
                    qkvb=gen(seed + 3, [3 * nf], 0.1), ow=gen(seed + 4, [nf, nf], 0.3), ob=gen(seed + 5, [nf], 0.1),
                    fsmn=gen(seed + 6, [k, 1, nf], 0.5), n2w=gen(seed + 7, [nf], 1.0), n2b=gen(seed + 8, [nf], 0.1),
                    w1=gen(seed + 9, [nf, 12], 0.3), b1=gen(seed + 10, [12], 0.1), w2=gen(seed + 11, [12, nf], 0.3),
                    b2=gen(seed + 12, [nf], 0.1))

    def attention(x, w):
        qkv = lin(w["qkv"], x, w["qkvb"])
        q, kk, v = qkv[:, :nf], qkv[:, nf:2 * nf], qkv[:, 2 * nf:]
        kern = w["fsmn"].reshape(nf, k)
        vp = torch.cat([torch.zeros(1, nf), v, torch.zeros(1, nf)])
        mem = torch.stack([(vp[i:i + k].T * kern).sum(-1) for i in range(t)]) + v
        dh = nf // Hh
        out = torch.zeros(t, nf)
        for h in range(Hh):
            sl = slice(h * dh, (h + 1) * dh)
            s = q[:, sl] @ kk[:, sl].T / math.sqrt(dh)
            out[:, sl] = torch.softmax(s, -1) @ v[:, sl]
        return lin(w["ow"], out, w["ob"]) + mem

    def ffn(x, w):
        return lin(w["w2"], torch.relu(lin(w["w1"], x, w["b1"])), w["b2"])

    x0 = gen(40, [d_in, t], 1.0)
    wf = weights(d_in, 50)
    h = attention(layer_norm(x0, wf["n1w"], wf["n1b"], 1e-12), wf)
    first = h + ffn(layer_norm(h, wf["n2w"], wf["n2b"], 1e-12), wf)
    save("sanm_layer_first", first, [nf, t])
    wl = weights(nf, 70)
    h = first + attention(layer_norm(first, wl["n1w"], wl["n1b"], 1e-12), wl)
    save("sanm_layer", h + ffn(layer_norm(h, wl["n2w"], wl["n2b"], 1e-12), wl), [nf, t])


# ---- causal decoder block: n_embd 16, H 4, Hkv 2, hd 4, n_ff 8, 4 positions ----
def decoder_case():
    ne, Hh, hkv, hd, nff, t = 16, 4, 2, 4, 8, 4
    eps, base = 1e-6, 10000.0
    w = dict(attn_norm=gen(80, [ne], 1.0), ffn_norm=gen(81, [ne], 1.0), wq=gen(82, [ne, Hh * hd], 0.3),
             wk=gen(83, [ne, hkv * hd], 0.3), wv=gen(84, [ne, hkv * hd], 0.3), wo=gen(85, [Hh * hd, ne], 0.3),
             q_norm=gen(86, [hd], 1.0), k_norm=gen(87, [hd], 1.0), gate_up=gen(88, [ne, 2 * nff], 0.3),
             down=gen(89, [nff, ne], 0.3))
    x = gen(90, [ne, t], 1.0)

    def rms(v, g):
        return v / torch.sqrt((v * v).mean(-1, keepdim=True) + eps) * g

    def rope(v, p):  # v (heads, hd), NEOX pairs (i, i + hd/2)
        half = hd // 2
        theta = p * base ** (-2.0 * torch.arange(half) / hd)
        c, s = torch.cos(theta), torch.sin(theta)
        a, b = v[:, :half], v[:, half:]
        return torch.cat([a * c - b * s, a * s + b * c], -1)

    h = rms(x, w["attn_norm"])
    q = torch.stack([rope(rms(lin(w["wq"], h)[i].reshape(Hh, hd), w["q_norm"]), i) for i in range(t)])
    k = torch.stack([rope(rms(lin(w["wk"], h)[i].reshape(hkv, hd), w["k_norm"]), i) for i in range(t)])
    v = lin(w["wv"], h).reshape(t, hkv, hd)
    out = torch.zeros(t, Hh, hd)
    for head in range(Hh):
        g = head // (Hh // hkv)
        s = q[:, head] @ k[:, g].T / math.sqrt(hd)
        s = s + torch.triu(torch.full((t, t), -math.inf), 1)
        out[:, head] = torch.softmax(s, -1) @ v[:, g]
    y = x + lin(w["wo"], out.reshape(t, Hh * hd))
    gu = lin(w["gate_up"], rms(y, w["ffn_norm"]))
    res = y + lin(w["down"], silu(gu[:, :nff]) * gu[:, nff:])
    save("decoder_block", res, [ne, t])


def main():
    os.makedirs(OUT, exist_ok=True)
    conformer_cases()
    pre_encode_case()
    shaw_case()
    sanm_case()
    decoder_case()


if __name__ == "__main__":
    main()
