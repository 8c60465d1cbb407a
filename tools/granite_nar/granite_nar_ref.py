"""A small PyTorch reference of the one-pass Granite speech model, for the library's tests.

The encoder is the Granite conformer (see tools/granite): log-mel frame pairs projected to the
encoder width, conformer layers with block attention and Shaw relative positions, a character CTC
head after the middle layer whose softmax is projected back and added. A byte-pair CTC head on the
last layer gives the first hypothesis: its frame logits are pooled in windows, weighted by how
likely each frame is not blank (from the middle CTC head), and collapsed greedily. The projector
normalises each chosen layer's output, projects the concatenation (GELU), and per block of frames
runs pre-norm cross-attention blocks whose queries start as the mean of each group of frames plus
learned queries, over keys and values that carry learned window positions. The text decoder is a
Granite language model run once without any mask over [audio embeddings; slot sequence], where the
slot sequence interleaves the hypothesis with end tokens; the argmax of every slot, collapsed, is
the transcript. Weights are random from a seed.

Tensors are named as in the model file, in torch layout (Linear [out, in], Conv1d [out, in, k]).
"""

import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "granite"))
import granite_ref as G  # noqa: E402  (vocabulary, front end, conformer layer)

Q = G.Q

GEOMETRIES = {
    "micro": dict(enc_layers=4, hidden=32, enc_heads=4, enc_head_dim=8, mels=16, ctc=24, bpe=301, pool=4, blank=0,
                  ff_mult=2, kernel=5, expansion=2, max_pos=8, context=6, layers=[-1, 2], prj_layers=2,
                  prj_hidden=32, mlp_ratio=2, prj_heads=4, block=6, downsample=2, dec_layers=2, dec_hidden=64,
                  dec_inter=128, heads=4, kv_heads=2, head_dim=16, vocab=300, max_positions=4096, theta=10000.0,
                  eps=1e-5, emb_mult=2.0, logits_scaling=1.5, attn_mult=0.2, residual_mult=0.5, prj_eps=1e-5),
    # A few kilobytes: a seed for the model-file fuzzer.
    "nano": dict(enc_layers=2, hidden=8, enc_heads=2, enc_head_dim=4, mels=4, ctc=4, bpe=273, pool=2, blank=0,
                 ff_mult=1, kernel=3, expansion=1, max_pos=4, context=3, layers=[-1], prj_layers=1, prj_hidden=8,
                 mlp_ratio=1, prj_heads=2, block=4, downsample=2, dec_layers=1, dec_hidden=8, dec_inter=8, heads=2,
                 kv_heads=1, head_dim=4, vocab=272, max_positions=512, theta=10000.0, eps=1e-5, emb_mult=2.0,
                 logits_scaling=1.5, attn_mult=0.2, residual_mult=0.5, prj_eps=1e-5),
    # The published encoder (16 conformer layers of 1024 over 80 mels) and a projector over two of its
    # layers, before a decoder of the published width with two layers: the speed bench's model.
    "bench": dict(enc_layers=16, hidden=1024, enc_heads=8, enc_head_dim=128, mels=80, ctc=348, bpe=49161, pool=4,
                  blank=0, ff_mult=4, kernel=15, expansion=2, max_pos=512, context=200, layers=[-1, 8],
                  prj_layers=2, prj_hidden=1024, mlp_ratio=2, prj_heads=16, block=15, downsample=5, dec_layers=2,
                  dec_hidden=2048, dec_inter=8192, heads=32, kv_heads=8, head_dim=64, vocab=49160,
                  max_positions=4096, theta=10000000.0, eps=1e-5, emb_mult=12.0, logits_scaling=8.0,
                  attn_mult=0.0078125, residual_mult=0.22, prj_eps=1e-5),
}

vocabulary = G.vocabulary
special_ids = G.special_ids
features = G.features
detokenize = G.detokenize
EOS = "<|end_of_text|>"


def capture_layer(k, n_layers):
    return k - 1 if k >= 1 else (k + n_layers if k < 0 else 0)


def make_weights(geometry, seed, dtype=torch.float32, blank_bias=0.0):
    """blank_bias raises the middle CTC head's blank logit (a model whose every frame is blank)."""
    g = GEOMETRIES[geometry]
    E, A, Fd = g["hidden"], g["enc_heads"] * g["enc_head_dim"], g["hidden"] * g["ff_mult"]
    X, I, O, M, K = g["hidden"] * g["expansion"], 2 * g["mels"], g["ctc"], g["max_pos"], g["kernel"]
    P, nc, B, Qn = g["prj_hidden"], len(g["layers"]), g["block"], g["block"] // g["downsample"]
    Pm = P * g["mlp_ratio"]
    H, Hq, Hkv, N, V = g["dec_hidden"], g["heads"] * g["head_dim"], g["kv_heads"] * g["head_dim"], g["dec_inter"], \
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
    w["enc.input_linear.weight"] = lin(E, I)
    w["enc.input_linear.bias"] = bias(E)
    w["enc.ctc_proj.weight"] = lin(O, E, 2.0)
    w["enc.ctc_proj.bias"] = bias(O)
    w["enc.ctc_proj.bias"][0] += blank_bias
    w["enc.ctc_bypass.weight"] = lin(E, O, 2.0)
    w["enc.ctc_bypass.bias"] = bias(E)
    w["enc.ctc_bpe.weight"] = lin(g["bpe"], E, 4.0)
    w["enc.ctc_bpe.bias"] = bias(g["bpe"])
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        for ff in ("ff1", "ff2"):
            w[p + "norm_" + ff + ".weight"] = scale(E)
            w[p + "norm_" + ff + ".bias"] = bias(E)
            w[p + ff + "_up.weight"] = lin(Fd, E)
            w[p + ff + "_up.bias"] = bias(Fd)
            w[p + ff + "_down.weight"] = lin(E, Fd)
            w[p + ff + "_down.bias"] = bias(E)
        w[p + "norm_attn.weight"] = scale(E)
        w[p + "norm_attn.bias"] = bias(E)
        w[p + "attn_q.weight"] = lin(A, E)
        w[p + "attn_kv.weight"] = lin(2 * A, E)
        w[p + "attn_out.weight"] = lin(E, A)
        w[p + "attn_out.bias"] = bias(E)
        w[p + "attn_rel_pos_emb.weight"] = randn(2 * M + 1, g["enc_head_dim"], std=0.5)
        w[p + "norm_conv.weight"] = scale(E)
        w[p + "norm_conv.bias"] = bias(E)
        w[p + "conv_pointwise1.weight"] = lin(2 * X, E)[:, :, None].contiguous()
        w[p + "conv_pointwise1.bias"] = bias(2 * X)
        w[p + "conv_depthwise.weight"] = randn(X, 1, K, std=1.0 / math.sqrt(K))
        w[p + "conv_bn.weight"] = scale(X)
        w[p + "conv_bn.bias"] = bias(X)
        w[p + "conv_bn.running_mean"] = torch.randn(X, generator=gen) * 0.1
        w[p + "conv_bn.running_var"] = 1.0 + torch.rand(X, generator=gen) * 0.5
        w[p + "conv_pointwise2.weight"] = lin(E, X)[:, :, None].contiguous()
        w[p + "conv_pointwise2.bias"] = bias(E)
        w[p + "norm_post.weight"] = scale(E)
        w[p + "norm_post.bias"] = bias(E)
    w["prj.layer_projector.weight"] = lin(P, E * nc)
    w["prj.layer_projector.bias"] = bias(P)
    w["prj.out_norm.weight"] = scale(P)
    w["prj.out_norm.bias"] = bias(P)
    w["prj.out_linear.weight"] = lin(H, P, 2.0)
    w["prj.out_linear.bias"] = bias(H)
    w["prj.query"] = randn(1, Qn, P, std=0.5)
    w["prj.window_positions"] = randn(1, B, P, std=0.5)
    for i in range(nc):
        w["prj.layer_norms.%d.weight" % i] = scale(E)
        w["prj.layer_norms.%d.bias" % i] = bias(E)
    for i in range(g["prj_layers"]):
        p = "prj.blocks.%d." % i
        w[p + "norm_attn.weight"] = scale(P)
        w[p + "norm_attn.bias"] = bias(P)
        for n in ("q", "k", "v", "o"):
            w[p + "cross_attn_%s.weight" % n] = lin(P, P)
            w[p + "cross_attn_%s.bias" % n] = bias(P)
        w[p + "norm_ffn.weight"] = scale(P)
        w[p + "norm_ffn.bias"] = bias(P)
        w[p + "ffn_fc1.weight"] = lin(Pm, P)
        w[p + "ffn_fc1.bias"] = bias(Pm)
        w[p + "ffn_fc2.weight"] = lin(P, Pm)
        w[p + "ffn_fc2.bias"] = bias(P)
    w["dec.token_embd.weight"] = randn(V, H, std=0.5)
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_attn.weight"] = scale(H)
        w[p + "norm_ffn.weight"] = scale(H)
        w[p + "attn.q.weight"] = lin(Hq, H)
        w[p + "attn.k.weight"] = lin(Hkv, H)
        w[p + "attn.v.weight"] = lin(Hkv, H)
        w[p + "attn.o.weight"] = lin(H, Hq, 2.0)
        w[p + "ffn.gate.weight"] = lin(N, H)
        w[p + "ffn.up.weight"] = lin(N, H)
        w[p + "ffn.down.weight"] = lin(H, N, 2.0)
    w["dec.output_norm.weight"] = 1.0 + torch.randn(H, generator=gen) * 0.5
    return w


def is_matrix(name):
    """Tensors stored in the file's weight type; norms, biases, batch-norm statistics and the
    projector's tables stay F32."""
    return not (name.endswith(".bias") or "norm" in name or "conv_bn." in name or name.startswith("prj.query")
                or name.startswith("prj.window_positions"))


def storage_roundtrip(weights, wtype):
    if wtype == "f32":
        return dict(weights)
    return {n: (t.half().float() if is_matrix(n) else t) for n, t in weights.items()}


_GRANITE_NAMES = [("ff1_up.", "ff1.up."), ("ff1_down.", "ff1.down."), ("ff2_up.", "ff2.up."),
                  ("ff2_down.", "ff2.down."), ("attn_q.", "attn.q."), ("attn_kv.", "attn.kv."),
                  ("attn_out.", "attn.out."), ("attn_rel_pos_emb.", "attn.rel_pos_emb."),
                  ("conv_pointwise", "conv.pointwise"), ("conv_depthwise.", "conv.depthwise."),
                  ("conv_bn.", "conv.bn.")]


def _granite_name(name):
    for a, b in _GRANITE_NAMES:
        name = name.replace(a, b)
    return name


class Reference:
    def __init__(self, weights, geometry):
        self.w = {n: t.float() for n, t in weights.items()}
        self.g = GEOMETRIES[geometry]
        # The Granite reference's conformer layer under its own tensor names.
        self.conformer = object.__new__(G.Reference)
        self.conformer.w = {_granite_name(n): t for n, t in self.w.items() if n.startswith("enc.")}
        self.conformer.g = self.g

    def lin(self, x, name):
        wt = self.w[name + ".weight"]
        y = x @ wt.reshape(wt.shape[0], -1).t()
        b = name + ".bias"
        return y + self.w[b] if b in self.w else y

    def encode(self, stacked):
        """stacked [T, 2 * n_mels] -> (cat_out [T, E * n_captures], char CTC logits [T, O],
        blank probabilities [T], BPE logits [T, V_bpe])."""
        g, c = self.g, self.conformer
        L = g["enc_layers"]
        x = self.lin(torch.from_numpy(stacked), "enc.input_linear")
        caps = {}
        want = [capture_layer(k, L) for k in g["layers"]]
        for li in range(L):
            p = "enc.blocks.%d." % li
            x = c.ff_half(x, p, "ff1")
            x = x + c.block_attention(x, p)
            x = x + c.conv_module(x, p)
            x = c.ff_half(x, p, "ff2")
            x = G.ln(x, c.w[p + "norm_post.weight"], c.w[p + "norm_post.bias"])
            if li == L // 2 - 1:
                ctc = self.lin(x, "enc.ctc_proj")
                prob = torch.softmax(ctc, dim=-1)
                blank = prob[:, 0].clone()
                x = x + self.lin(prob, "enc.ctc_bypass")
            if li in want:
                caps[li] = x
        bpe = self.lin(x, "enc.ctc_bpe")
        return torch.cat([caps[k] for k in want], dim=1), ctc, blank, bpe

    def hypothesis(self, blank, bpe):
        """Greedy CTC over importance-weighted windows. Also the smallest gap between the best and the
        second-best pooled logit, the margin the library's choice must keep."""
        g = self.g
        imp = (1.0 - blank).double()
        logits = bpe.double()
        T, w, d = logits.shape[0], g["pool"], g["blank"]
        out, prev, gap = [], -1, float("inf")
        for s in range(0, T, w):
            tot = float(imp[s:s + w].sum())
            e = d
            if tot > 1e-9:
                pooled = (imp[s:s + w, None] / tot * logits[s:s + w]).sum(0)
                top = torch.topk(pooled, 2).values
                gap = min(gap, float(top[0] - top[1]))
                e = int(torch.argmax(pooled))
            if e != d and e != prev:
                out.append(e - 1 if d == 0 else e)
            prev = e
        return out, gap

    def project(self, cat):
        """cat [T, E * n_captures] -> audio embeddings [n_audio, H]."""
        g, w = self.g, self.w
        T = cat.shape[0]
        E, B, S, P = g["hidden"], g["block"], g["downsample"], g["prj_hidden"]
        Qn = B // S
        eps = g["prj_eps"]
        parts = [G.ln(cat[:, i * E:(i + 1) * E], w["prj.layer_norms.%d.weight" % i], w["prj.layer_norms.%d.bias" % i],
                      eps) for i in range(len(g["layers"]))]
        h = torch.nn.functional.gelu(self.lin(torch.cat(parts, dim=1), "prj.layer_projector"), approximate="tanh")
        nb = (T + B - 1) // B
        h = torch.cat([h, torch.zeros(nb * B - T, P)]).reshape(nb, B, P)
        kv = h + w["prj.window_positions"][0]
        x = h.reshape(nb, Qn, S, P).mean(2) + w["prj.query"][0]
        for i in range(g["prj_layers"]):
            p = "prj.blocks.%d." % i
            a = G.ln(x, w[p + "norm_attn.weight"], w[p + "norm_attn.bias"], eps)
            o = G.attention(self.lin(a, p + "cross_attn_q"), self.lin(kv, p + "cross_attn_k"),
                            self.lin(kv, p + "cross_attn_v"), g["prj_heads"])
            x = x + self.lin(o, p + "cross_attn_o")
            f = G.ln(x, w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"], eps)
            x = x + self.lin(torch.nn.functional.silu(self.lin(f, p + "ffn_fc1")), p + "ffn_fc2")
        y = self.lin(G.ln(x, w["prj.out_norm.weight"], w["prj.out_norm.bias"], eps), "prj.out_linear")
        y = y.reshape(nb * Qn, -1)
        return y[:min(nb * Qn, T // S)]

    def decode(self, audio, slots):
        """One unmasked pass over [audio; slot embeddings]: the slots' logits [n_text, V]."""
        g, w = self.g, self.w
        nh, nkv, hd, eps = g["heads"], g["kv_heads"], g["head_dim"], g["eps"]
        emb = w["dec.token_embd.weight"]
        x = torch.cat([audio, emb[torch.tensor(slots, dtype=torch.long)] * g["emb_mult"]])
        N = x.shape[0]
        pos = torch.arange(N)
        for i in range(g["dec_layers"]):
            p = "dec.blocks.%d." % i
            h = G.rms(x, w[p + "norm_attn.weight"], eps)
            q = Q.rope(self.lin(h, p + "attn.q").reshape(N, nh, hd), pos, g["theta"])
            k = Q.rope(self.lin(h, p + "attn.k").reshape(N, nkv, hd), pos, g["theta"])
            v = self.lin(h, p + "attn.v").reshape(N, nkv, hd)
            rep = nh // nkv
            kk = k.repeat_interleave(rep, dim=1).transpose(0, 1)
            vv = v.repeat_interleave(rep, dim=1).transpose(0, 1)
            s = q.transpose(0, 1) @ kk.transpose(1, 2) * g["attn_mult"]
            a = (torch.softmax(s, dim=-1) @ vv).transpose(0, 1).reshape(N, nh * hd)
            x = x + self.lin(a, p + "attn.o") * g["residual_mult"]
            h = G.rms(x, w[p + "norm_ffn.weight"], eps)
            f = torch.nn.functional.silu(self.lin(h, p + "ffn.gate")) * self.lin(h, p + "ffn.up")
            x = x + self.lin(f, p + "ffn.down") * g["residual_mult"]
        y = G.rms(x, w["dec.output_norm.weight"], eps)[audio.shape[0]:] @ emb.t()
        ls = g["logits_scaling"]
        return y / ls if ls > 0 and ls != 1 else y


def slot_sequence(hyp, slot):
    out = [slot] * max(2 * len(hyp) + 1, 8)
    for i, t in enumerate(hyp):
        out[2 * i + 1] = t
    return out


def collapse(logits, slot):
    out, prev = [], -1
    gap = float("inf")
    for row in logits:
        top = torch.topk(row, 2).values
        gap = min(gap, float(top[0] - top[1]))
        d = int(torch.argmax(row))
        if d != slot and d != prev:
            out.append(d)
        prev = d
    return out, gap
