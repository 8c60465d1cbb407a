"""The SenseVoice reference's encoder and CTC head over a batch of clips, for training only.

sensevoice_ref.Reference.encode runs one clip (or a batch under one prompt) at a time; training
one clip at a time spends most of its time in the many small operations of one short clip. encode()
computes the same on the reference's own tensors for a padded batch of clips of about one length,
each clip under its own prompt (language and text normalisation rows). Past a clip's last frame:
the FSMN memory convolution reads zeros there, as it does past the end of one clip (its input is
masked, so padding never reaches a real frame through the kernel), and attention masks those keys.
Everything else is per frame, so each clip's real frames are the reference's. check() holds the two
to each other on padding filled with large values, where a missing mask shows at once. stack() is
the layers alone, for the SAN-M encoder of another family (Fun-ASR-Nano's, without prompt rows).
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "parakeet"))
import batched as PB  # noqa: E402  (the labels' padding and the batched CTC loss)
import sensevoice_ref as R  # noqa: E402

F32 = torch.float32
PREFIX = 4  # language, event, emotion and text-normalisation rows before the frames


def prompt_rows(language, itn):
    """The reference's prefix-table rows for one clip's prompt."""
    lid = R.SPECIAL["lang_" + language] if language else R.SPECIAL["lang_auto"]
    return [lid, 1, 2, R.SPECIAL["withitn"] if itn else R.SPECIAL["woitn"]]


def pad_features(feats):
    """[(frames, d_input) arrays] -> (B, longest, d_input) float32 tensor and the frame counts."""
    n = max(f.shape[0] for f in feats)
    out = np.zeros((len(feats), n, feats[0].shape[1]), np.float32)
    for i, f in enumerate(feats):
        out[i, :f.shape[0]] = f
    return torch.from_numpy(out), torch.tensor([f.shape[0] for f in feats])


def _layer(ref, x, p, mask, key_mask, residual):
    g = ref.g
    B, T, _ = x.shape
    D, H, K = g["d_model"], g["n_heads"], g["kernel"]
    dh = D // H
    n = ref.ln(x, p["norm_attn.weight"], p["norm_attn.bias"])
    q, k, v = (n @ p["attn.qkv.weight"].T + p["attn.qkv.bias"]).split(D, dim=-1)
    # The memory block: a depthwise convolution over the values, which reads zeros past the end.
    pad = (K - 1) // 2
    vin = (v * mask[:, :, None]).transpose(1, 2)
    mem = F.conv1d(F.pad(vin, (pad, K - 1 - pad)), p["attn.fsmn.weight"], groups=D).transpose(1, 2) + v
    heads = lambda t: t.reshape(B, T, H, dh).transpose(1, 2)
    s = (heads(q) * dh ** -0.5) @ heads(k).transpose(-1, -2) + key_mask
    a = (torch.softmax(s, dim=-1) @ heads(v)).transpose(1, 2).reshape(B, T, D)
    a = a @ p["attn.out.weight"].T + p["attn.out.bias"] + mem
    h = x + a if residual else a
    return h + ref.ffn(ref.ln(h, p["norm_ffn.weight"], p["norm_ffn.bias"]), p)


def encode(ref, feats, lengths, rows):
    """feats (B, T, d_input) normalised features padded past each clip's `lengths`; rows (B, 4)
    each clip's prompt rows -> CTC log-probabilities (B, 4 + T, V) and each clip's 4 + length."""
    w, g = ref.w, ref.g
    B, T, Di = feats.shape
    x = torch.cat([w["embed"][torch.as_tensor(rows)], feats], dim=1) * math.sqrt(g["d_model"])
    pos = torch.arange(1, T + PREFIX + 1, dtype=F32)[:, None]
    inv = torch.exp(torch.arange(Di // 2, dtype=F32) * -(math.log(10000.0) / (Di / 2 - 1)))
    x = x + torch.cat([torch.sin(pos * inv), torch.cos(pos * inv)], dim=1)
    L = lengths + PREFIX
    x = stack(ref, x, L)
    return torch.log_softmax(x @ w["ctc.weight"].T + w["ctc.bias"], dim=-1), L


def stack(ref, x, L):
    """The SAN-M layers and their norms over rows x (B, T, d_input), already scaled and with their
    positions, of which each clip's first L are its own -> (B, T, d_model)."""
    w = ref.w
    mask = (torch.arange(x.shape[1])[None, :] < L[:, None]).to(F32)
    key_mask = ((mask - 1.0) * 1e30)[:, None, None, :]
    x = _layer(ref, x, w["encoders0"][0], mask, key_mask, False)
    for p in w["encoders"]:
        x = _layer(ref, x, p, mask, key_mask, True)
    x = ref.ln(x, w["after_norm.weight"], w["after_norm.bias"])
    for p in w["tp_encoders"]:
        x = _layer(ref, x, p, mask, key_mask, True)
    return ref.ln(x, w["tp_norm.weight"], w["tp_norm.bias"])


def check(ref, seed=0, clips=(9, 23, 40), tol=2e-4):
    """The batched encoder gives the reference's log-probabilities, clip by clip under each clip's
    own prompt, on a batch of clips of several lengths whose padding holds large values (so that
    a memory convolution or attention that reads padding shows). Raises AssertionError otherwise."""
    rng = np.random.default_rng(seed)
    Di = ref.g["num_mels"] * ref.g["lfr_m"]
    feats = [rng.standard_normal((n, Di)).astype(np.float32) for n in clips]
    prompts = [(None, False), ("en", True), ("en", False)]
    X, lengths = pad_features(feats)
    for i, n in enumerate(clips):
        X[i, n:] = torch.from_numpy(rng.standard_normal((X.shape[1] - n, Di)).astype(np.float32) * 1e3)
    rows = [prompt_rows(*prompts[i % len(prompts)]) for i in range(len(clips))]
    with torch.no_grad():
        lp, L = encode(ref, X, lengths, rows)
        for i, f in enumerate(feats):
            _, one = ref.encode(f, *prompts[i % len(prompts)])
            assert int(L[i]) == one.shape[1], (int(L[i]), one.shape)
            err = float((lp[i, :one.shape[1]] - one[0]).abs().max())
            assert err < tol, "clip %d of %d frames: log-probabilities differ by %g" % (i, clips[i], err)
