"""A small PyTorch reference of the Granite speech model, for the library's tests.

Log-mel frames are stacked in pairs and projected to the encoder width. Each conformer layer is a
macaron feed-forward half, multi-head self-attention confined to blocks of context_size frames with
Shaw relative positions (a learned table indexed by the clamped distance of query and key), a
convolution module (pointwise, gated linear unit, depthwise convolution, batch norm, SiLU,
pointwise), a second feed-forward half and a layer norm. After the middle layer a CTC head's
softmax is projected back and added. Selected layer outputs are concatenated with the last one.
A Q-Former with three learned queries per window of window_size encoder frames (self-attention,
cross-attention to the window, GELU feed-forward, each post-norm) is projected to the decoder
width. The decoder is a causal language model (RMS norms, rotary positions, grouped-query attention,
SwiGLU) with Granite's embedding, attention, residual and logits multipliers; the audio embeddings
replace placeholder rows between the prompt's prefix and suffix. Weights are random from a seed;
decoding is greedy.

Tensors are named as in the model file, in torch layout (Linear [out, in], Conv1d [out, in, k]),
which is the byte order the file stores them in.
"""

import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
from whisper_ref import byte_alphabet  # noqa: E402
import qwen3_asr_ref as Q  # noqa: E402  (the same log-mel front end)

GEOMETRIES = {
    "micro": dict(enc_layers=4, hidden=32, enc_heads=4, enc_head_dim=8, mels=16, ctc=24, ff_mult=2, kernel=5,
                  expansion=2, max_pos=8, context=6, cat=[1], prj_layers=2, prj_hidden=32, prj_inter=64,
                  prj_heads=4, window=6, downsample=2, dec_layers=2, dec_hidden=64, dec_inter=128, heads=4,
                  kv_heads=2, head_dim=16, vocab=512, max_positions=2048, theta=10000.0, eps=1e-5,
                  emb_mult=2.0, logits_scaling=1.5, attn_mult=0.2, residual_mult=0.5, tied=False),
    # A few kilobytes: a seed for the model-file fuzzer.
    "nano": dict(enc_layers=2, hidden=8, enc_heads=2, enc_head_dim=4, mels=4, ctc=4, ff_mult=1, kernel=3,
                 expansion=1, max_pos=4, context=3, cat=[], prj_layers=1, prj_hidden=8, prj_inter=8, prj_heads=2,
                 window=3, downsample=1, dec_layers=1, dec_hidden=8, dec_inter=8, heads=2, kv_heads=1, head_dim=4,
                 vocab=272, max_positions=512, theta=10000.0, eps=1e-5, emb_mult=2.0, logits_scaling=1.5,
                 attn_mult=0.2, residual_mult=0.5, tied=True),
    # The published encoder and projector (16 conformer layers of 1024 over 80 mels, a two-layer
    # Q-Former with windows of 15 frames) before a decoder of the published width with two layers.
    "bench": dict(enc_layers=16, hidden=1024, enc_heads=8, enc_head_dim=128, mels=80, ctc=348, ff_mult=4,
                  kernel=15, expansion=2, max_pos=512, context=200, cat=[], prj_layers=2, prj_hidden=1024,
                  prj_inter=4096, prj_heads=16, window=15, downsample=5, dec_layers=2, dec_hidden=2048,
                  dec_inter=8192, heads=32, kv_heads=8, head_dim=64, vocab=49160, max_positions=4096,
                  theta=10000000.0, eps=1e-5, emb_mult=12.0, logits_scaling=8.0, attn_mult=0.0078125,
                  residual_mult=0.22, tied=True),
}

N_FFT, HOP, WIN = Q.N_FFT, Q.HOP, Q.WIN
LN_EPS = 1e-5
PRJ_EPS = 1e-12
MAX_NEW = 256
QUERIES = 3

SPECIALS = ["<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"]
CHAT_TEMPLATE = "{%- for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content }}{%- endfor %}"
SYSTEM = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe."
INSTRUCTION = "can you transcribe the speech into a written format?"


# ----------------------------------------------------------------------------------------------
# Vocabulary: the byte-level alphabet, fillers, then the special tokens. One merge rule that never
# applies (between two fillers) lets the library encode text, byte by byte.

def vocabulary(n_vocab):
    alpha = byte_alphabet()
    tokens = [alpha[b] for b in range(256)]
    types = [1] * 256
    k = 0
    while len(tokens) < n_vocab - len(SPECIALS):
        tokens.append("<|filler_%d|>" % k)
        types.append(1)
        k += 1
    for s in SPECIALS:
        tokens.append(s)
        types.append(3)
    assert len(tokens) == n_vocab
    return tokens, types, ["<|filler_0|> <|filler_1|>"]


def special_ids(tokens):
    ids = {t: i for i, t in enumerate(tokens)}
    return {s: ids[s] for s in SPECIALS}


def encode(text):
    return list(text.encode("utf-8"))


def prompt(tokens, roles=True, instruction=INSTRUCTION):
    """(prefix, suffix) ids around the audio rows."""
    s = special_ids(tokens)
    if roles:
        sor, eor, eot = s["<|start_of_role|>"], s["<|end_of_role|>"], s["<|end_of_text|>"]
        prefix = [sor] + encode("system") + [eor] + encode(SYSTEM) + [eot] + encode("\n") + [sor] + encode("user") + \
            [eor]
        suffix = encode(instruction) + [eot] + encode("\n") + [sor] + encode("assistant") + [eor]
        return prefix, suffix
    return encode("USER: "), encode(instruction + "\n ASSISTANT:")


def detokenize(tokens, ids):
    inv = {ch: b for b, ch in byte_alphabet().items()}
    out = bytearray()
    for i in ids:
        t = tokens[i]
        if len(t) == 1 and t in inv:
            out.append(inv[t])
        else:
            out += t.encode()
    # The library hands out valid UTF-8: each broken sequence becomes one U+FFFD.
    return out.decode("utf-8", errors="replace").encode("utf-8")


# ----------------------------------------------------------------------------------------------
# Front end: the library's per-utterance log-mel (see the qwen3_asr reference), frames stacked in pairs.

def features(samples, n_mels):
    mel = Q.log_mel(samples, Q.filterbank(n_mels), Q.window())  # [n_mels, frames]
    frames = mel.shape[1] - mel.shape[1] % 2
    m = mel[:, :frames]
    stacked = np.concatenate([m[:, 0::2].T, m[:, 1::2].T], axis=1)  # [frames / 2, 2 * n_mels]
    return mel, np.ascontiguousarray(stacked.astype(np.float32))


# ----------------------------------------------------------------------------------------------
# Weights.

def make_weights(geometry, seed, dtype=torch.float32):
    """dtype float16 keeps a large geometry's weights at half the memory (the bench model)."""
    g = GEOMETRIES[geometry]
    H, A, F = g["hidden"], g["enc_heads"] * g["enc_head_dim"], g["hidden"] * g["ff_mult"]
    C, I, O, P, K = g["hidden"] * g["expansion"], 2 * g["mels"], g["ctc"], g["max_pos"], g["kernel"]
    Qd, E, M = g["prj_hidden"], g["hidden"] * (1 + len(g["cat"])), g["prj_inter"]
    D, Hq, Hkv, N, V = g["dec_hidden"], g["heads"] * g["head_dim"], g["kv_heads"] * g["head_dim"], g["dec_inter"], \
        g["vocab"]
    gen = torch.Generator().manual_seed(seed)

    def randn(*shape, std=1.0):
        return torch.randn(*shape, generator=gen, dtype=dtype) * std

    def lin(o, i, gain=1.0):
        return randn(o, i, std=gain / math.sqrt(i))

    def scale(n):
        return 1.0 + torch.randn(n, generator=gen) * 0.1

    def bias(n):
        return torch.randn(n, generator=gen) * 0.05

    w = {}
    w["enc.input_linear.weight"] = lin(H, I)
    w["enc.input_linear.bias"] = bias(H)
    w["enc.ctc_proj.weight"] = lin(O, H, 2.0)
    w["enc.ctc_proj.bias"] = bias(O)
    w["enc.ctc_bypass.weight"] = lin(H, O, 2.0)
    w["enc.ctc_bypass.bias"] = bias(H)
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        for ff in ("ff1", "ff2"):
            n = "norm_" + ff
            w[p + n + ".weight"] = scale(H)
            w[p + n + ".bias"] = bias(H)
            w[p + ff + ".up.weight"] = lin(F, H)
            w[p + ff + ".up.bias"] = bias(F)
            w[p + ff + ".down.weight"] = lin(H, F)
            w[p + ff + ".down.bias"] = bias(H)
        w[p + "norm_attn.weight"] = scale(H)
        w[p + "norm_attn.bias"] = bias(H)
        w[p + "attn.q.weight"] = lin(A, H)
        w[p + "attn.kv.weight"] = lin(2 * A, H)
        w[p + "attn.out.weight"] = lin(H, A)
        w[p + "attn.out.bias"] = bias(H)
        w[p + "attn.rel_pos_emb.weight"] = randn(2 * P + 1, g["enc_head_dim"], std=0.5)
        w[p + "norm_conv.weight"] = scale(H)
        w[p + "norm_conv.bias"] = bias(H)
        w[p + "conv.pointwise1.weight"] = lin(2 * C, H)[:, :, None].contiguous()
        w[p + "conv.pointwise1.bias"] = bias(2 * C)
        w[p + "conv.depthwise.weight"] = randn(C, 1, K, std=1.0 / math.sqrt(K))
        w[p + "conv.bn.weight"] = scale(C)
        w[p + "conv.bn.bias"] = bias(C)
        w[p + "conv.bn.running_mean"] = torch.randn(C, generator=gen) * 0.1
        w[p + "conv.bn.running_var"] = 1.0 + torch.rand(C, generator=gen) * 0.5
        w[p + "conv.pointwise2.weight"] = lin(H, C)[:, :, None].contiguous()
        w[p + "conv.pointwise2.bias"] = bias(H)
        w[p + "norm_post.weight"] = scale(H)
        w[p + "norm_post.bias"] = bias(H)
    w["proj.query"] = randn(1, QUERIES, Qd)
    w["proj.linear.weight"] = lin(D, Qd, 2.0)
    w["proj.linear.bias"] = bias(D)
    w["proj.qformer.final_norm.weight"] = scale(Qd)
    w["proj.qformer.final_norm.bias"] = bias(Qd)
    for i in range(g["prj_layers"]):
        p = "proj.qformer.blocks.%d." % i
        for a in ("self_attn", "cross_attn"):
            for n in ("q", "k", "v", "out"):
                n_in = E if a == "cross_attn" and n in ("k", "v") else Qd
                w[p + "%s.%s.weight" % (a, n)] = lin(Qd, n_in)
                w[p + "%s.%s.bias" % (a, n)] = bias(Qd)
            nn = "norm_self_attn" if a == "self_attn" else "norm_cross_attn"
            w[p + nn + ".weight"] = scale(Qd)
            w[p + nn + ".bias"] = bias(Qd)
        w[p + "ffn.up.weight"] = lin(M, Qd)
        w[p + "ffn.up.bias"] = bias(M)
        w[p + "ffn.down.weight"] = lin(Qd, M)
        w[p + "ffn.down.bias"] = bias(Qd)
        w[p + "norm_ffn.weight"] = scale(Qd)
        w[p + "norm_ffn.bias"] = bias(Qd)
    w["dec.token_embd.weight"] = randn(V, D, std=0.5)
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_attn.weight"] = scale(D)
        w[p + "norm_ffn.weight"] = scale(D)
        w[p + "attn.q.weight"] = lin(Hq, D)
        w[p + "attn.k.weight"] = lin(Hkv, D)
        w[p + "attn.v.weight"] = lin(Hkv, D)
        w[p + "attn.o.weight"] = lin(D, Hq, 2.0)
        w[p + "ffn.gate.weight"] = lin(N, D)
        w[p + "ffn.up.weight"] = lin(N, D)
        w[p + "ffn.down.weight"] = lin(D, N, 2.0)
    w["dec.output_norm.weight"] = torch.randn(D, generator=gen)
    if not g["tied"]:
        w["dec.output.weight"] = lin(V, D, 4.0)
    return w


def is_matrix(name):
    """Tensors stored in the file's weight type; norms, biases and batch-norm statistics stay F32."""
    return not (name.endswith(".bias") or "norm" in name or ".bn." in name)


def storage_roundtrip(weights, wtype):
    if wtype == "f32":
        return dict(weights)
    return {n: (t.half().float() if is_matrix(n) else t) for n, t in weights.items()}


# ----------------------------------------------------------------------------------------------
# The model.

def rms(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def ln(x, w, b, eps=LN_EPS):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w, b, eps)


def attention(q, k, v, heads):
    """q [B, nq, d], k and v [B, nk, d] -> [B, nq, d]; no mask, no positions."""
    B, nq, d = q.shape
    hs = d // heads
    qh = q.reshape(B, nq, heads, hs).transpose(1, 2)
    kh = k.reshape(B, -1, heads, hs).transpose(1, 2)
    vh = v.reshape(B, -1, heads, hs).transpose(1, 2)
    a = torch.softmax(qh @ kh.transpose(-1, -2) / math.sqrt(hs), dim=-1) @ vh
    return a.transpose(1, 2).reshape(B, nq, d)


class Reference:
    def __init__(self, weights, geometry):
        self.w = weights
        self.g = GEOMETRIES[geometry]

    def lin(self, x, name, bias=True):
        y = x @ self.w[name + ".weight"].reshape(self.w[name + ".weight"].shape[0], -1).t()
        b = name + ".bias"
        return y + self.w[b] if bias and b in self.w else y

    def ff_half(self, x, p, ff):
        h = ln(x, self.w[p + "norm_" + ff + ".weight"], self.w[p + "norm_" + ff + ".bias"])
        h = torch.nn.functional.silu(self.lin(h, p + ff + ".up"))
        return x + 0.5 * self.lin(h, p + ff + ".down")

    def block_attention(self, x, p):
        g, w = self.g, self.w
        T = x.shape[0]
        C, P, nh, dh = g["context"], g["max_pos"], g["enc_heads"], g["enc_head_dim"]
        nb = (T + C - 1) // C
        n = ln(x, w[p + "norm_attn.weight"], w[p + "norm_attn.bias"])
        n = torch.cat([n, torch.zeros(nb * C - T, n.shape[1])])
        q = self.lin(n, p + "attn.q", False)
        kv = self.lin(n, p + "attn.kv", False)
        k, v = kv[:, :nh * dh], kv[:, nh * dh:]
        split = lambda t: t.reshape(nb, C, nh, dh).transpose(1, 2)  # noqa: E731  [nb, nh, C, dh]
        q, k, v = split(q), split(k), split(v)
        i = torch.arange(C)
        dist = P + torch.clamp(i[:, None] - i[None, :], -C, C)
        R = w[p + "attn.rel_pos_emb.weight"][dist]  # [C(i), C(j), dh]
        pos = torch.einsum("bhid,ijd->bhij", q, R)
        s = (q @ k.transpose(-1, -2) + pos) / math.sqrt(dh)
        last = T - C * (nb - 1)
        if last < C:
            s[nb - 1, :, :, last:] = float("-inf")
        a = torch.softmax(s, dim=-1) @ v  # [nb, nh, C, dh]
        a = a.transpose(1, 2).reshape(nb * C, nh * dh)[:T]
        return self.lin(a, p + "attn.out")

    def conv_module(self, x, p):
        w, g = self.w, self.g
        C = g["hidden"] * g["expansion"]
        y = ln(x, w[p + "norm_conv.weight"], w[p + "norm_conv.bias"])
        y = self.lin(y, p + "conv.pointwise1")
        y = y[:, :C] * torch.sigmoid(y[:, C:])
        y = torch.nn.functional.conv1d(y.t()[None], w[p + "conv.depthwise.weight"], padding=(g["kernel"] - 1) // 2,
                                       groups=C)[0]
        scale = w[p + "conv.bn.weight"] / torch.sqrt(w[p + "conv.bn.running_var"] + 1e-5)
        y = y * scale[:, None] + (w[p + "conv.bn.bias"] - w[p + "conv.bn.running_mean"] * scale)[:, None]
        y = torch.nn.functional.silu(y).t()
        return self.lin(y, p + "conv.pointwise2")

    def encode(self, stacked, ctc=None):
        """stacked [T, 2 * n_mels] numpy -> encoder output [T, E]; ctc: a list that receives the middle
        CTC head's logits [T, output_dim] (for training)."""
        g = self.g
        x = self.lin(torch.from_numpy(stacked), "enc.input_linear")
        kept = []
        L = g["enc_layers"]
        for li in range(1, L + 1):
            p = "enc.blocks.%d." % (li - 1)
            x = self.ff_half(x, p, "ff1")
            x = x + self.block_attention(x, p)
            x = x + self.conv_module(x, p)
            x = self.ff_half(x, p, "ff2")
            x = ln(x, self.w[p + "norm_post.weight"], self.w[p + "norm_post.bias"])
            if li in g["cat"]:
                kept.append(x)
            if li == L // 2:
                logits = self.lin(x, "enc.ctc_proj")
                if ctc is not None:
                    ctc.append(logits)
                x = x + self.lin(torch.softmax(logits, dim=-1), "enc.ctc_bypass")
        return torch.cat(kept + [x], dim=1)

    def project(self, enc):
        """enc [T, E] -> audio embeddings [windows * 3, D]."""
        g, w = self.g, self.w
        T, E = enc.shape
        W = g["window"]
        nw = (T + W - 1) // W
        e = torch.cat([enc, torch.zeros(nw * W - T, E)]).reshape(nw, W, E)
        x = ln(w["proj.query"].reshape(1, QUERIES, -1), w["proj.qformer.final_norm.weight"],
               w["proj.qformer.final_norm.bias"], PRJ_EPS).expand(nw, QUERIES, -1)
        heads = g["prj_heads"]
        for i in range(g["prj_layers"]):
            p = "proj.qformer.blocks.%d." % i
            sa = "%sself_attn." % p
            a = attention(self.lin(x, sa + "q"), self.lin(x, sa + "k"), self.lin(x, sa + "v"), heads)
            x = ln(self.lin(a, sa + "out") + x, w[p + "norm_self_attn.weight"], w[p + "norm_self_attn.bias"], PRJ_EPS)
            ca = "%scross_attn." % p
            a = attention(self.lin(x, ca + "q"), self.lin(e, ca + "k"), self.lin(e, ca + "v"), heads)
            x = ln(self.lin(a, ca + "out") + x, w[p + "norm_cross_attn.weight"], w[p + "norm_cross_attn.bias"],
                   PRJ_EPS)
            f = self.lin(torch.nn.functional.gelu(self.lin(x, p + "ffn.up")), p + "ffn.down")
            x = ln(f + x, w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"], PRJ_EPS)
        return self.lin(x.reshape(nw * QUERIES, -1), "proj.linear")

    def decoder(self, x, pos, cache, attn=None):
        """attn: a list that receives each layer's attention log-weights [heads, T, keys] (for training)."""
        g, w = self.g, self.w
        nh, nkv, hd, eps = g["heads"], g["kv_heads"], g["head_dim"], g["eps"]
        T = x.shape[0]
        for i in range(g["dec_layers"]):
            p = "dec.blocks.%d." % i
            h = rms(x, w[p + "norm_attn.weight"], eps)
            q = self.lin(h, p + "attn.q", False).reshape(T, nh, hd)
            k = self.lin(h, p + "attn.k", False).reshape(T, nkv, hd)
            v = self.lin(h, p + "attn.v", False).reshape(T, nkv, hd)
            q, k = Q.rope(q, pos, g["theta"]), Q.rope(k, pos, g["theta"])
            if len(cache) <= i:
                cache.append([k, v])
            else:
                cache[i][0] = torch.cat([cache[i][0], k])
                cache[i][1] = torch.cat([cache[i][1], v])
            k, v = cache[i]
            rep = nh // nkv
            kk = k.repeat_interleave(rep, dim=1).transpose(0, 1)
            vv = v.repeat_interleave(rep, dim=1).transpose(0, 1)
            s = q.transpose(0, 1) @ kk.transpose(1, 2) * g["attn_mult"]
            n_k = kk.shape[1]
            qpos = torch.arange(n_k - T, n_k)[:, None]
            s = s.masked_fill(torch.arange(n_k)[None, :] > qpos, float("-inf"))
            if attn is not None:
                attn.append(torch.log_softmax(s, dim=-1))
            a = (torch.softmax(s, dim=-1) @ vv).transpose(0, 1).reshape(T, nh * hd)
            x = x + self.lin(a, p + "attn.o", False) * g["residual_mult"]
            h = rms(x, w[p + "norm_ffn.weight"], eps)
            f = torch.nn.functional.silu(self.lin(h, p + "ffn.gate", False)) * self.lin(h, p + "ffn.up", False)
            x = x + self.lin(f, p + "ffn.down", False) * g["residual_mult"]
        head = w["dec.output.weight"] if "dec.output.weight" in w else w["dec.token_embd.weight"]
        return (rms(x, w["dec.output_norm.weight"], eps) @ head.t()) / g["logits_scaling"]

    def greedy(self, audio, prefix, suffix, eos, max_new=MAX_NEW):
        """Prefill prefix, audio rows and suffix, then greedy steps. Returns the tokens (the end token
        included when it came), the first logits, whether it ended, and the smallest gap between the best
        and second-best logit over the decode."""
        emb = self.w["dec.token_embd.weight"]
        x = torch.cat([emb[torch.tensor(prefix, dtype=torch.long)], audio,
                       emb[torch.tensor(suffix, dtype=torch.long)]]) * self.g["emb_mult"]
        T = x.shape[0]
        cache = []
        logits = self.decoder(x, torch.arange(T), cache)[-1]
        first = logits.clone()
        out, gap, pos = [], float("inf"), T
        while True:
            top = torch.topk(logits, 2).values
            gap = min(gap, float(top[0] - top[1]))
            t = int(torch.argmax(logits))
            out.append(t)
            if t == eos or len(out) >= max_new:
                break
            logits = self.decoder(emb[t][None] * self.g["emb_mult"], torch.tensor([pos]), cache)[-1]
            pos += 1
        return out, first, out[-1] == eos, gap
