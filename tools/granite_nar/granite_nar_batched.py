"""The one-pass Granite reference's encoder, heads, projector and decoder over a batch of clips, in
float32, for training only.

granite_nar_ref.Reference computes one clip at a time; training so spends most of its time in the
many small operations of one short clip. These functions compute the same on the reference's own
tensors for a padded batch of clips of about one length. The block attention's blocks start at
each clip's first frame as they do for one clip, and its keys past a clip's end are masked (the
reference masks those of its last, partial block); the depthwise convolution reads zeros past the
end, so those frames are zeroed before it; the byte-pair head's pooling and the projector's windows
see zeros there, as the reference's padding holds. The decoder's one unmasked pass runs over each
clip's audio rows and slots from position 0, the keys past them masked. Everything else is per
frame, so each clip's numbers are the reference's up to float32 rounding. check() holds the two to
each other.
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
import batched as PB  # noqa: E402  (padding of features and labels)
import granite_nar_ref as R  # noqa: E402

G = R.G
NEG = -1e30  # a masked score: finite, so that a row with every key masked stays a number
pad_features = PB.pad_features
_valid = PB._valid


def _block_attention(w, g, x, p, L):
    B, T, _ = x.shape
    C, P, nh, dh = g["context"], g["max_pos"], g["enc_heads"], g["enc_head_dim"]
    nb = (T + C - 1) // C
    n = F.pad(G.ln(x, w[p + "norm_attn.weight"], w[p + "norm_attn.bias"]), (0, 0, 0, nb * C - T))
    q = n @ w[p + "attn_q.weight"].T
    k, v = (n @ w[p + "attn_kv.weight"].T).split(nh * dh, dim=-1)
    split = lambda t: t.reshape(B * nb, C, nh, dh).transpose(1, 2)  # noqa: E731  [B nb, nh, C, dh]
    q, k, v = split(q), split(k), split(v)
    i = torch.arange(C)
    Rp = w[p + "attn_rel_pos_emb.weight"][P + torch.clamp(i[:, None] - i[None, :], -C, C)]
    s = (q @ k.transpose(-1, -2) + torch.einsum("bhid,ijd->bhij", q, Rp)) / math.sqrt(dh)
    keys = ((_valid(L, nb * C) - 1.0) * -NEG).reshape(B * nb, 1, 1, C)
    a = torch.softmax(s + keys, dim=-1) @ v
    a = a.transpose(1, 2).reshape(B, nb * C, nh * dh)[:, :T]
    return a @ w[p + "attn_out.weight"].T + w[p + "attn_out.bias"]


def _conv_module(w, g, x, p, frames):
    X = g["hidden"] * g["expansion"]
    y = G.ln(x, w[p + "norm_conv.weight"], w[p + "norm_conv.bias"])
    y = y @ w[p + "conv_pointwise1.weight"][:, :, 0].T + w[p + "conv_pointwise1.bias"]
    y = (y[..., :X] * torch.sigmoid(y[..., X:]) * frames[:, :, None]).transpose(1, 2)  # (B, X, T)
    y = F.conv1d(y, w[p + "conv_depthwise.weight"], padding=(g["kernel"] - 1) // 2, groups=X)
    scale = w[p + "conv_bn.weight"] / torch.sqrt(w[p + "conv_bn.running_var"] + 1e-5)
    y = y * scale[:, None] + (w[p + "conv_bn.bias"] - w[p + "conv_bn.running_mean"] * scale)[:, None]
    return F.silu(y).transpose(1, 2) @ w[p + "conv_pointwise2.weight"][:, :, 0].T + w[p + "conv_pointwise2.bias"]


def _ff_half(w, x, p, ff):
    h = F.silu(G.ln(x, w[p + "norm_" + ff + ".weight"], w[p + "norm_" + ff + ".bias"]) @ w[p + ff + "_up.weight"].T
               + w[p + ff + "_up.bias"])
    return x + 0.5 * (h @ w[p + ff + "_down.weight"].T + w[p + ff + "_down.bias"])


def encode(w, g, feats, L, bypassed=True):
    """w: the reference's tensors (float32); feats (B, 2 mels, frames) stacked frame pairs, L the
    clips' frames -> (cat_out (B, T, E captures), char CTC logits (B, T, O), blank probabilities
    (B, T), byte-pair logits (B, T, V_bpe)), as Reference.encode gives them for each clip.
    bypassed False: the middle layer is captured before the CTC head's softmax is added back, as
    the Granite reference (tools/granite) captures it."""
    n_layers = g["enc_layers"]
    x = feats.transpose(1, 2) @ w["enc.input_linear.weight"].T + w["enc.input_linear.bias"]
    frames = _valid(L, x.shape[1])
    want = [R.capture_layer(k, n_layers) for k in g["layers"]]
    caps = {}
    for li in range(n_layers):
        p = "enc.blocks.%d." % li
        x = _ff_half(w, x, p, "ff1")
        x = x + _block_attention(w, g, x, p, L)
        x = x + _conv_module(w, g, x, p, frames)
        x = _ff_half(w, x, p, "ff2")
        x = G.ln(x, w[p + "norm_post.weight"], w[p + "norm_post.bias"])
        before = x
        if li == n_layers // 2 - 1:
            ctc = x @ w["enc.ctc_proj.weight"].T + w["enc.ctc_proj.bias"]
            prob = torch.softmax(ctc, dim=-1)
            blank = prob[..., 0]
            x = x + prob @ w["enc.ctc_bypass.weight"].T + w["enc.ctc_bypass.bias"]
        if li in want:
            caps[li] = x if bypassed else before
    bpe = x @ w["enc.ctc_bpe.weight"].T + w["enc.ctc_bpe.bias"]
    return torch.cat([caps[k] for k in want], dim=-1), ctc, blank, bpe


def pooled(g, imp, bpe, L):
    """The hypothesis's pooled byte-pair logits (B, steps, V + 1), differentiable in the logits, and
    each clip's steps: windows of frames weighted by imp (B, T) + 1e-6, the frames past a clip's end
    weighing 1e-6 with logits of 0 (the per-clip trainer's padding of its last window)."""
    B, T, V = bpe.shape
    win = g["pool"]
    n = (T + win - 1) // win
    frames = _valid(L, n * win)
    wts = (F.pad(imp, (0, n * win - T)) * frames).reshape(B, n, win) + 1e-6
    lg = (F.pad(bpe, (0, 0, 0, n * win - T)) * frames[:, :, None]).reshape(B, n, win, V)
    return (wts[..., None] * lg).sum(2) / wts.sum(2, keepdim=True), torch.div(L + win - 1, win, rounding_mode="floor")


def hypotheses(g, pool, steps):
    """Greedy CTC over each clip's pooled logits: the first hypothesis of every clip (token ids)."""
    d = g["blank"]
    best = pool.argmax(-1)
    out = []
    for b in range(pool.shape[0]):
        hyp, prev = [], -1
        for e in best[b, :int(steps[b])].tolist():
            if e != d and e != prev:
                hyp.append(e - 1 if d == 0 else e)
            prev = e
        out.append(hyp)
    return out


def project(w, g, cat, L):
    """cat (B, T, E captures) -> the audio embeddings (B, rows, H) and each clip's rows."""
    B, T, _ = cat.shape
    E, Bk, S, P = g["hidden"], g["block"], g["downsample"], g["prj_hidden"]
    Qn, eps = Bk // S, g["prj_eps"]
    parts = [G.ln(cat[..., i * E:(i + 1) * E], w["prj.layer_norms.%d.weight" % i], w["prj.layer_norms.%d.bias" % i],
                  eps) for i in range(len(g["layers"]))]
    h = F.gelu(torch.cat(parts, dim=-1) @ w["prj.layer_projector.weight"].T + w["prj.layer_projector.bias"],
               approximate="tanh")
    nb = (T + Bk - 1) // Bk
    h = (F.pad(h, (0, 0, 0, nb * Bk - T)) * _valid(L, nb * Bk)[:, :, None]).reshape(B * nb, Bk, P)
    kv = h + w["prj.window_positions"][0]
    x = h.reshape(B * nb, Qn, S, P).mean(2) + w["prj.query"][0]
    lin = lambda v, name: v @ w[name + ".weight"].T + w[name + ".bias"]  # noqa: E731
    for i in range(g["prj_layers"]):
        p = "prj.blocks.%d." % i
        a = G.ln(x, w[p + "norm_attn.weight"], w[p + "norm_attn.bias"], eps)
        o = G.attention(lin(a, p + "cross_attn_q"), lin(kv, p + "cross_attn_k"), lin(kv, p + "cross_attn_v"),
                        g["prj_heads"])
        x = x + lin(o, p + "cross_attn_o")
        f = G.ln(x, w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"], eps)
        x = x + lin(F.silu(lin(f, p + "ffn_fc1")), p + "ffn_fc2")
    y = lin(G.ln(x, w["prj.out_norm.weight"], w["prj.out_norm.bias"], eps), "prj.out_linear")
    nb_clip = torch.div(L + Bk - 1, Bk, rounding_mode="floor")
    return y.reshape(B, nb * Qn, -1), torch.minimum(nb_clip * Qn, torch.div(L, S, rounding_mode="floor"))


def decode(w, g, audio, rows, slots):
    """One unmasked pass over each clip's [audio rows; slot embeddings] from position 0, the keys past
    them masked: [the slots' logits (S_b, V)] a clip."""
    nh, nkv, hd, eps = g["heads"], g["kv_heads"], g["head_dim"], g["eps"]
    emb = w["dec.token_embd.weight"]
    seqs = [torch.cat([audio[b, :int(rows[b])], emb[torch.tensor(s, dtype=torch.long)] * g["emb_mult"]])
            for b, s in enumerate(slots)]
    n = torch.tensor([len(s) for s in seqs])
    x = torch.nn.utils.rnn.pad_sequence(seqs, batch_first=True)
    B, N, _ = x.shape
    pos = torch.arange(N)
    keys = ((_valid(n, N) - 1.0) * -NEG)[:, None, None, :]
    rep = nh // nkv
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        h = G.rms(x, w[p + "norm_attn.weight"], eps)
        q = R.Q.rope((h @ w[p + "attn.q.weight"].T).reshape(B, N, nh, hd), pos, g["theta"]).transpose(1, 2)
        k = R.Q.rope((h @ w[p + "attn.k.weight"].T).reshape(B, N, nkv, hd), pos, g["theta"])
        v = (h @ w[p + "attn.v.weight"].T).reshape(B, N, nkv, hd)
        kk = k.repeat_interleave(rep, dim=2).transpose(1, 2)
        vv = v.repeat_interleave(rep, dim=2).transpose(1, 2)
        s = q @ kk.transpose(-1, -2) * g["attn_mult"] + keys
        a = (torch.softmax(s, dim=-1) @ vv).transpose(1, 2).reshape(B, N, nh * hd)
        x = x + (a @ w[p + "attn.o.weight"].T) * g["residual_mult"]
        h = G.rms(x, w[p + "norm_ffn.weight"], eps)
        f = F.silu(h @ w[p + "ffn.gate.weight"].T) * (h @ w[p + "ffn.up.weight"].T)
        x = x + (f @ w[p + "ffn.down.weight"].T) * g["residual_mult"]
    y = G.rms(x, w["dec.output_norm.weight"], eps) @ emb.t()
    ls = g["logits_scaling"]
    y = y / ls if ls > 0 and ls != 1 else y
    return [y[b, int(rows[b]):int(rows[b]) + len(s)] for b, s in enumerate(slots)]


def check(ref, seed=0, clips=(37, 61, 123), slot_len=(3, 5, 9)):
    """The batched encoder, heads, pooling, first hypotheses, projector and decoder give the
    reference's numbers on clips of several lengths (one shorter than a block of attention, one
    ending inside its second block, one of three) padded into one batch with values of 1000 past
    their ends. Raises AssertionError otherwise: a mask that lets a short clip see its padding
    changes its numbers at once."""
    rng = np.random.default_rng(seed)
    g = ref.g
    feats = [(rng.standard_normal((n, 2 * g["mels"])) * 0.5).astype(np.float32) for n in clips]
    X, L = pad_features([f.T for f in feats])
    for i, n in enumerate(clips):
        X[i, :, n:] = 1e3
    w = ref.w
    slots = [R.slot_sequence(list(rng.integers(256, g["vocab"] - 5, size=k)), 0) for k in slot_len]
    with torch.no_grad():
        cat, ctc, blank, bpe = encode(w, g, X, L)
        pool, steps = pooled(g, 1.0 - blank, bpe, L)
        hyps = hypotheses(g, pool, steps)
        audio, rows = project(w, g, cat, L)
        logits = decode(w, g, audio, rows, slots)
        for i, f in enumerate(feats):
            n = clips[i]
            one_cat, one_ctc, one_blank, one_bpe = ref.encode(f)
            for name, got, want, tol in (("encoder captures", cat[i, :n], one_cat, 2e-4),
                                         ("character logits", ctc[i, :n], one_ctc, 2e-4),
                                         ("blank probabilities", blank[i, :n], one_blank, 1e-5),
                                         ("byte-pair logits", bpe[i, :n], one_bpe, 2e-4)):
                err = float((got - want).abs().max())
                assert err < tol, "clip %d of %d frames: %s differ by %g" % (i, n, name, err)
            one_hyp, _ = ref.hypothesis(one_blank, one_bpe)
            assert hyps[i] == one_hyp, "clip %d: hypothesis %s, the reference's %s" % (i, hyps[i], one_hyp)
            one_audio = ref.project(one_cat)
            assert int(rows[i]) == one_audio.shape[0], (int(rows[i]), one_audio.shape)
            err = float((audio[i, :int(rows[i])] - one_audio).abs().max())
            assert err < 2e-4, "clip %d: audio embeddings differ by %g" % (i, err)
            err = float((logits[i] - ref.decode(one_audio, slots[i])).abs().max())
            assert err < 2e-4, "clip %d: slot logits differ by %g" % (i, err)
