"""A small PyTorch reference of the Moonshine speech model, for the library's tests.

The model reads the raw 16 kHz waveform: three 1-D convolutions (tanh, one-group GroupNorm, GELU,
GELU), a pre-norm transformer encoder with rotary position embedding over part of each head, and a
pre-norm transformer decoder with causal self-attention (rotary as well), cross-attention without
rotation and a gated SiLU feed-forward layer; the output head is the token embedding. Layer norms
carry a scale and no shift. Weights are random from a seed; the decoding is greedy.

Tensors are named as in the model file, in torch layout (Linear [out, in], Conv1d [out, in, k]),
which is the byte order the file stores them in.
"""

import math

import numpy as np
import torch

# Geometries. "micro" keeps the files small and pads its 36-wide heads to 64; "tiny" is the real
# geometry of the smallest published model.
GEOMETRIES = {
    "micro": dict(enc_layers=2, dec_layers=2, d_model=72, enc_heads=2, dec_heads=2, enc_ffn=96,
                  dec_ffn=96, vocab=96, max_pos=40, channels=[72, 144, 72], kernels=[127, 7, 3],
                  strides=[64, 3, 2], rotary=0.9, theta=10000.0, pad_head=64),
    # A few kilobytes: a seed for the model-file fuzzer.
    "nano": dict(enc_layers=1, dec_layers=1, d_model=8, enc_heads=2, dec_heads=2, enc_ffn=8, dec_ffn=8,
                 vocab=8, max_pos=4, channels=[8, 8, 8], kernels=[3, 3, 3], strides=[2, 2, 2], rotary=0.9,
                 theta=10000.0, pad_head=0),
    # Trained on the word list (train_moonshine.py): one token a word, up to 20 s of audio.
    "words": dict(enc_layers=4, dec_layers=2, d_model=96, enc_heads=4, dec_heads=4, enc_ffn=384,
                  dec_ffn=256, vocab=348, max_pos=80, channels=[96, 192, 96], kernels=[127, 7, 3],
                  strides=[64, 3, 2], rotary=0.9, theta=10000.0, pad_head=0),
    # "words" with a third decoder layer, grown from a trained "words" model.
    "words-dec3": dict(enc_layers=4, dec_layers=3, d_model=96, enc_heads=4, dec_heads=4, enc_ffn=384,
                       dec_ffn=256, vocab=348, max_pos=80, channels=[96, 192, 96], kernels=[127, 7, 3],
                       strides=[64, 3, 2], rotary=0.9, theta=10000.0, pad_head=0),
    # "words" twice as wide (twice the heads of the same size), grown from a trained "words" model.
    "words-wide": dict(enc_layers=4, dec_layers=2, d_model=192, enc_heads=8, dec_heads=8, enc_ffn=768,
                       dec_ffn=512, vocab=348, max_pos=80, channels=[192, 384, 192], kernels=[127, 7, 3],
                       strides=[64, 3, 2], rotary=0.9, theta=10000.0, pad_head=0),
    "tiny": dict(enc_layers=6, dec_layers=6, d_model=288, enc_heads=8, dec_heads=8, enc_ffn=1152,
                 dec_ffn=1152, vocab=32768, max_pos=194, channels=[288, 576, 288],
                 kernels=[127, 7, 3], strides=[64, 3, 2], rotary=0.9, theta=10000.0, pad_head=0),
}

UNK, BOS, EOS_DEFAULT, START = 0, 1, 2, 1
GN_EPS = 1e-5
# Output projections of the layers: the encoder's keep the residual stream moderate; the decoder's
# are strong, so that the tied head does not simply repeat the input token.
OUT_GAIN = 0.5
DEC_GAIN = 2.0
LN_EPS = 1e-5


def n_rot(hd, factor):
    r = int(math.floor(hd * factor))
    return r - (r % 2)


def make_weights(geometry, seed):
    g = GEOMETRIES[geometry]
    E, V = g["d_model"], g["vocab"]
    c0, c1, c2 = g["channels"]
    k0, k1, k2 = g["kernels"]
    gen = torch.Generator().manual_seed(seed)

    def randn(*shape, std=1.0):
        return torch.randn(*shape, generator=gen, dtype=torch.float32) * std

    def lin(o, i, gain=1.0):
        return randn(o, i, std=gain / math.sqrt(i))

    def scale(n):
        return 1.0 + randn(n, std=0.1)

    w = {}
    w["enc.conv.0.weight"] = randn(c0, 1, k0, std=4.0 / math.sqrt(k0))
    w["enc.conv.1.weight"] = randn(c1, c0, k1, std=1.0 / math.sqrt(c0 * k1))
    w["enc.conv.1.bias"] = randn(c1, std=0.02)
    w["enc.conv.2.weight"] = randn(c2, c1, k2, std=1.0 / math.sqrt(c1 * k2))
    w["enc.conv.2.bias"] = randn(c2, std=0.02)
    w["enc.conv.norm.weight"] = scale(E)
    w["enc.conv.norm.bias"] = randn(E, std=0.05)
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        w[p + "norm_attn.weight"] = scale(E)
        for n in ("q", "k", "v"):
            w[p + "attn.%s.weight" % n] = lin(E, E)
        w[p + "attn.out.weight"] = lin(E, E, OUT_GAIN)
        w[p + "norm_ffn.weight"] = scale(E)
        w[p + "ffn.fc1.weight"] = lin(g["enc_ffn"], E)
        w[p + "ffn.fc1.bias"] = randn(g["enc_ffn"], std=0.02)
        w[p + "ffn.fc2.weight"] = lin(E, g["enc_ffn"], OUT_GAIN)
        w[p + "ffn.fc2.bias"] = randn(E, std=0.02)
    w["enc.final_norm.weight"] = scale(E)
    w["dec.token_embd.weight"] = randn(V, E, std=1.0)
    G = g["dec_ffn"]
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_self.weight"] = scale(E)
        for n in ("q", "k", "v"):
            w[p + "self_attn.%s.weight" % n] = lin(E, E)
        w[p + "self_attn.out.weight"] = lin(E, E, DEC_GAIN)
        w[p + "norm_cross.weight"] = scale(E)
        for n in ("q", "k", "v"):
            w[p + "cross_attn.%s.weight" % n] = lin(E, E)
        w[p + "cross_attn.out.weight"] = lin(E, E, DEC_GAIN)
        w[p + "norm_ffn.weight"] = scale(E)
        w[p + "ffn.fc1.weight"] = lin(2 * G, E)
        w[p + "ffn.fc1.bias"] = randn(2 * G, std=0.02)
        w[p + "ffn.fc2.weight"] = lin(E, G, DEC_GAIN)
        w[p + "ffn.fc2.bias"] = randn(E, std=0.02)
    # A scale of random sign: with the head tied to the embedding, a scale near one makes every
    # step repeat its input token.
    w["dec.final_norm.weight"] = randn(E)
    return w


def is_matrix(name):
    """Tensors stored in the file's weight type; norms and biases stay F32, convolutions F32/F16."""
    return not (name.endswith(".bias") or "norm" in name)


def storage_roundtrip(weights, wtype):
    if wtype == "f32":
        return dict(weights)
    return {n: (t.half().float() if is_matrix(n) else t) for n, t in weights.items()}


def layer_norm(x, w):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w, None, LN_EPS)


def rope(x, pos, rot, theta):
    """Adjacent pairs (2i, 2i+1) of the first `rot` values of each head turn by pos * theta^(-2i/rot).

    x: [T, H, hd]; pos: [T]."""
    if rot == 0:
        return x
    half = rot // 2
    inv = theta ** (-torch.arange(half, dtype=torch.float64) * 2.0 / rot)
    ang = pos.double()[:, None] * inv[None, :]
    cos = torch.cos(ang).float()[:, None, :]
    sin = torch.sin(ang).float()[:, None, :]
    r = x[..., :rot].reshape(*x.shape[:-1], half, 2)
    a, b = r[..., 0], r[..., 1]
    out = torch.stack([a * cos - b * sin, a * sin + b * cos], dim=-1).reshape(*x.shape[:-1], rot)
    return torch.cat([out, x[..., rot:]], dim=-1)


def attend(q, k, v, causal_offset=None):
    """q [n, H, hd], k/v [m, H, hd]; optional causal mask for q at positions offset..offset+n-1."""
    hd = q.shape[-1]
    s = torch.einsum("nhd,mhd->hnm", q, k) / math.sqrt(hd)
    if causal_offset is not None:
        n, m = q.shape[0], k.shape[0]
        i = torch.arange(n)[:, None] + causal_offset
        j = torch.arange(m)[None, :]
        s = s.masked_fill(j > i, float("-inf"))
    p = torch.softmax(s, dim=-1)
    return torch.einsum("hnm,mhd->nhd", p, v)


class Reference:
    def __init__(self, weights, geometry):
        self.w = weights
        self.g = GEOMETRIES[geometry]

    def frames(self, n):
        k, s = self.g["kernels"], self.g["strides"]
        t = n
        for i in range(3):
            if t < k[i]:
                return 0
            t = (t - k[i]) // s[i] + 1
        return t

    @torch.no_grad()
    def encode(self, audio):
        w, g = self.w, self.g
        s = g["strides"]
        x = torch.as_tensor(audio, dtype=torch.float32)[None, None, :]
        x = torch.tanh(torch.nn.functional.conv1d(x, w["enc.conv.0.weight"], stride=s[0]))
        x = torch.nn.functional.group_norm(x, 1, w["enc.conv.norm.weight"], w["enc.conv.norm.bias"], GN_EPS)
        x = torch.nn.functional.gelu(torch.nn.functional.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"],
                                                                stride=s[1]))
        x = torch.nn.functional.gelu(torch.nn.functional.conv1d(x, w["enc.conv.2.weight"], w["enc.conv.2.bias"],
                                                                stride=s[2]))
        x = x[0].T.contiguous()  # [T, E]
        T, E = x.shape
        H = g["enc_heads"]
        hd = E // H
        rot = n_rot(hd, g["rotary"])
        pos = torch.arange(T)
        for i in range(g["enc_layers"]):
            p = "enc.blocks.%d." % i
            h = layer_norm(x, w[p + "norm_attn.weight"])
            q = (h @ w[p + "attn.q.weight"].T).reshape(T, H, hd)
            k = (h @ w[p + "attn.k.weight"].T).reshape(T, H, hd)
            v = (h @ w[p + "attn.v.weight"].T).reshape(T, H, hd)
            q, k = rope(q, pos, rot, g["theta"]), rope(k, pos, rot, g["theta"])
            a = attend(q, k, v).reshape(T, E)
            x = x + a @ w[p + "attn.out.weight"].T
            h = layer_norm(x, w[p + "norm_ffn.weight"])
            f = torch.nn.functional.gelu(h @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"])
            x = x + f @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"]
        return layer_norm(x, w["enc.final_norm.weight"])

    @torch.no_grad()
    def cross_kv(self, enc):
        w, g = self.w, self.g
        T, D = enc.shape
        H = g["dec_heads"]
        out = []
        for i in range(g["dec_layers"]):
            p = "dec.blocks.%d." % i
            k = (enc @ w[p + "cross_attn.k.weight"].T).reshape(T, H, D // H)
            v = (enc @ w[p + "cross_attn.v.weight"].T).reshape(T, H, D // H)
            out.append((k, v))
        return out

    @torch.no_grad()
    def decode(self, tokens, cross, state):
        """Raw logits [n, V] for new tokens; state holds the self-attention cache and its length."""
        w, g = self.w, self.g
        D = g["d_model"]
        H = g["dec_heads"]
        hd = D // H
        G = g["dec_ffn"]
        rot = n_rot(hd, g["rotary"])
        n0 = state["n"]
        n = len(tokens)
        pos = torch.arange(n0, n0 + n)
        x = w["dec.token_embd.weight"][torch.as_tensor(tokens)]
        for i in range(g["dec_layers"]):
            p = "dec.blocks.%d." % i
            h = layer_norm(x, w[p + "norm_self.weight"])
            q = (h @ w[p + "self_attn.q.weight"].T).reshape(n, H, hd)
            k = (h @ w[p + "self_attn.k.weight"].T).reshape(n, H, hd)
            v = (h @ w[p + "self_attn.v.weight"].T).reshape(n, H, hd)
            q, k = rope(q, pos, rot, g["theta"]), rope(k, pos, rot, g["theta"])
            pk, pv = state["kv"].get(i, (k[:0], v[:0]))
            k, v = torch.cat([pk, k]), torch.cat([pv, v])
            state["kv"][i] = (k, v)
            a = attend(q, k, v, causal_offset=n0).reshape(n, D)
            x = x + a @ w[p + "self_attn.out.weight"].T
            h = layer_norm(x, w[p + "norm_cross.weight"])
            q = (h @ w[p + "cross_attn.q.weight"].T).reshape(n, H, hd)
            ck, cv = cross[i]
            a = attend(q, ck, cv).reshape(n, D)
            x = x + a @ w[p + "cross_attn.out.weight"].T
            h = layer_norm(x, w[p + "norm_ffn.weight"])
            u = h @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"]
            f = torch.nn.functional.silu(u[:, G:]) * u[:, :G]
            x = x + f @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"]
        state["n"] = n0 + n
        x = layer_norm(x, w["dec.final_norm.weight"])
        return x @ w["dec.token_embd.weight"].T


def greedy(ref, enc, eos, max_tokens, start=START):
    """Greedy tokens (without start and end), the first step's raw logits, whether the end token
    ended the decode, and the smallest margin between the best and second-best logit."""
    cross = ref.cross_kv(enc)
    state = {"n": 0, "kv": {}}
    tok = start
    tokens, first, gap = [], None, float("inf")
    ended = False
    while state["n"] < max_tokens:
        lg = ref.decode([tok], cross, state)[-1]
        if first is None:
            first = lg.clone()
        top = torch.topk(lg, 2).values
        gap = min(gap, float(top[0] - top[1]))
        tok = int(torch.argmax(lg))
        if tok == eos:
            ended = True
            break
        tokens.append(tok)
    return tokens, first, ended, gap


def vocabulary(n_vocab):
    """Special tokens, then short word pieces: "▁" starts a word. Deterministic for a size."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    toks = ["<unk>", "<s>", "</s>"]
    i = 0
    while len(toks) < n_vocab:
        a, b, c = letters[i % 26], letters[(i // 26) % 26], letters[(i // 676) % 26]
        piece = a + b if i < 676 else a + b + c
        toks.append(("\u2581" + piece) if i % 3 == 0 else piece)
        i += 1
    types = [3, 3, 3] + [1] * (n_vocab - 3)
    return toks, types


def detokenize(tokens, ids):
    text = "".join(tokens[i] for i in ids).replace("\u2581", " ")
    return text


def frames_of(g, n):
    return Reference({}, next(k for k, v in GEOMETRIES.items() if v is g)).frames(n)


def to_numpy_f32(t):
    return np.ascontiguousarray(t.detach().numpy().astype("<f4"))
