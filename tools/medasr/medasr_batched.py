"""The MedASR reference's encoder and CTC head over a batch of clips, in float32, for training only.

medasr_ref.Reference computes one clip at a time in float64; encode() computes the same on the
reference's tensors for a padded batch of clips of about one length. The subsampling's two
convolutions are valid ones, so a clip's frames never read the padding past it; the depthwise
convolution pads with zeros, so every frame past a clip's length is zeroed before it; attention
masks the keys past it; the rotary positions start at each clip's first frame as they do for one
clip. The padding, the rotary tables and the CTC loss are those of the parakeet and GigaAM batched
trainers. check() holds the two to each other.
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "gigaam"))
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
import batched as PB  # noqa: E402
import gigaam_batched as GB  # noqa: E402
import medasr_ref as R  # noqa: E402

F32 = torch.float32
pad_features = PB.pad_features
_valid = PB._valid


def _valid_half(lengths, kernel):
    # A valid convolution of stride 2 (no padding); fewer frames than the kernel make none.
    n = torch.div(lengths - kernel, 2, rounding_mode="floor") + 1
    return torch.where(lengths < kernel, torch.zeros_like(n), n)


def encode(w, layers, g, feats, lengths):
    """w: the reference's top-level tensors, layers its per-layer tensors (float32); feats (B, mels,
    frames), lengths in mel frames -> the out-norm frames (B, T', D) and the clips' T' lengths."""
    SK = g["sub_kernel"]
    x = F.relu(feats.transpose(1, 2) @ w["dense0.w"].T + w["dense0.b"]).transpose(1, 2)  # (B, D, T)
    x = F.relu(F.conv1d(x, w["conv0.w"], w["conv0.b"], stride=2))
    x = F.relu(F.conv1d(x, w["conv1.w"], w["conv1.b"], stride=2))
    L = _valid_half(_valid_half(lengths, SK), SK)
    x = x.transpose(1, 2) @ w["dense1.w"].T + w["dense1.b"]  # (B, T, D)
    B, T, D = x.shape
    H = g["n_heads"]
    hd = D // H
    fw0, fw1 = g["ff_w"]
    cw0, cw1 = g["conv_w"]
    cos, sin = GB.rope_tables(T, hd, R.ROPE_THETA)
    frame_mask = _valid(L, T)
    key_mask = ((frame_mask - 1.0) * 1e30)[:, None, None, :]
    ln = lambda v, weight: F.layer_norm(v, (D,), weight, None, R.EPS)
    for p in layers:
        def ff(v, n):
            h = ln(v, p["norm_%s.weight" % n])
            return v * fw0 + (F.silu(h @ p["%s_up.weight" % n].T) @ p["%s_down.weight" % n].T) * fw1
        x = ff(x, "ff1")
        a = ln(x, p["norm_attn.weight"])
        q = GB._rope((a @ p["attn_q.weight"].T).reshape(B, T, H, hd), cos, sin).transpose(1, 2)
        k = GB._rope((a @ p["attn_k.weight"].T).reshape(B, T, H, hd), cos, sin).transpose(1, 2)
        v = (a @ p["attn_v.weight"].T).reshape(B, T, H, hd).transpose(1, 2)
        att = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd) + key_mask, dim=-1) @ v
        x = x + att.transpose(1, 2).reshape(B, T, D) @ p["attn_o.weight"].T
        c = ln(x, p["norm_conv.weight"]).transpose(1, 2)  # (B, D, T)
        c = F.glu(F.conv1d(c, p["conv_pointwise1.weight"]), dim=1) * frame_mask[:, None, :]
        K = p["conv_depthwise.weight"].shape[-1]
        left = (K - 1) // 2
        c = F.conv1d(F.pad(c, (left, K - 1 - left)), p["conv_depthwise.weight"], groups=D)
        c = F.batch_norm(c, p["conv_bn.running_mean"], p["conv_bn.running_var"], p["conv_bn.weight"],
                         p["conv_bn.bias"], False, 0.0, 1e-5)
        c = F.conv1d(F.silu(c), p["conv_pointwise2.weight"])
        x = x * cw0 + c.transpose(1, 2) * cw1
        x = ff(x, "ff2")
        x = ln(x, p["norm_post.weight"])
    return ln(x, w["out_norm"]), L


def ctc_logits(w, enc):
    return enc @ w["ctc.w"][:, :, 0].T + w["ctc.b"]


def check(ref, seed=0, clips=(57, 131, 163)):
    """The batched encoder, frame counts, CTC logits and CTC loss give the reference's numbers on
    clips of several lengths padded into one batch (raises AssertionError otherwise: a mask that
    lets a short clip see its padding changes its frames)."""
    rng = np.random.default_rng(seed)
    g = ref.g
    # Log-mel-like levels: the reference takes frames x mels, the batch mels x frames.
    feats = [(rng.standard_normal((n, g["num_mels"])) * 3.0 - 6.0).astype(np.float32) for n in clips]
    w32 = {k: v.detach().to(F32) for k, v in ref.w.items()}
    l32 = [{k: v.detach().to(F32) for k, v in p.items()} for p in ref.layers]
    ys = [list(rng.integers(4, g["vocab"], size=n)) for n in (3, 6, 8)]
    with torch.no_grad():
        X, lengths = pad_features([f.T for f in feats])
        enc, L = encode(w32, l32, g, X, lengths)
        logits = ctc_logits(w32, enc)
        want = []
        for i, f in enumerate(feats):
            one_logits, one = ref.encode(f)
            n = one.shape[0]
            assert int(L[i]) == n == R.encoder_frames(g, f.shape[0]), (int(L[i]), n)
            err = float((enc[i, :n] - one.to(F32)).abs().max())
            assert err < 2e-4, "encoder frames differ by %g" % err
            err = float((logits[i, :n] - one_logits.to(F32)).abs().max())
            assert err < 1e-3, "CTC logits differ by %g" % err
            lp = torch.log_softmax(one_logits, -1)
            want.append(float(F.ctc_loss(lp[:, None], torch.tensor(ys[i])[None], torch.tensor([n]),
                                         torch.tensor([len(ys[i])]), blank=R.BLANK, reduction="sum")) / len(ys[i]))
        Y, U = PB.labels(ys)
        got = float(PB.ctc_loss(F.log_softmax(logits, -1), L, Y, U, R.BLANK))
        assert abs(got - np.mean(want)) < 1e-3 * max(1.0, abs(got)), (got, np.mean(want))
