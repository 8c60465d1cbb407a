#!/usr/bin/python3
"""A small PyTorch reference of the parakeet family (FastConformer encoder, TDT / RNN-T / CTC
heads), written from the public description of the architecture, and a writer of its GGUF files.

Weights are random at a chosen geometry; the GGUF holds exactly the keys and tensor names the
library's loader reads. Everything is computed in float64 from float32-rounded weights, so the
library's float32 results can be compared at 1e-3 relative.
"""
import functools
import math
import os
import re
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
import gguf_write as G  # noqa: E402

torch.set_default_dtype(torch.float64)

GEOMETRIES = {
    # the fuzzing seed: the least that loads
    "micro": dict(n_layers=1, d_model=8, n_heads=2, d_ff=8, conv_kernel=3, sub_channels=2, num_mels=8,
                  pred_hidden=4, pred_layers=1, joint_hidden=4, vocab=12),
    # the test geometry: two blocks, every piece present
    "small": dict(n_layers=2, d_model=32, n_heads=4, d_ff=64, conv_kernel=9, sub_channels=8, num_mels=32,
                  pred_hidden=24, pred_layers=2, joint_hidden=20, vocab=40),
    # the published 110M geometry (17 blocks of 512), for the benchmark
    "110m": dict(n_layers=17, d_model=512, n_heads=8, d_ff=2048, conv_kernel=9, sub_channels=256, num_mels=80,
                 pred_hidden=640, pred_layers=1, joint_hidden=640, vocab=1025),
    # the 0.6B geometry (24 blocks of 1024)
    "600m": dict(n_layers=24, d_model=1024, n_heads=8, d_ff=4096, conv_kernel=9, sub_channels=256, num_mels=128,
                 pred_hidden=640, pred_layers=2, joint_hidden=640, vocab=1025),
}
DURATIONS = [0, 1, 2, 3, 4]
SR, N_FFT, WIN, HOP = 16000, 512, 400, 160
WORD = "\u2581"


def vocabulary(n):
    """n - 1 pieces (the blank is the last class, outside the vocabulary's text)."""
    base = [WORD + "he", "llo", WORD + "world", WORD + "a", "b", "c", WORD + "the", "s", "<en-US>", "<de-DE>"]
    letters = "abcdefghijklmnopqrstuvwxyz"
    out = list(base)
    i = 0
    while len(out) < n - 1:
        a, b = letters[i % 26], letters[(i // 26) % 26]
        out.append((WORD if i % 3 == 0 else "") + a + b)
        i += 1
    return out[: n - 1] + ["<blk>"]


# ---- front end: the library's log-mel features in float64 --------------------------------------
@functools.lru_cache(maxsize=8)
def slaney_bank(num_mels, f_min, f_max):
    f_sp, min_log_hz = 200.0 / 3.0, 1000.0
    min_log_mel = min_log_hz / f_sp
    step = math.log(6.4) / 27.0
    hz2mel = lambda f: f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / step
    mel2hz = lambda m: m * f_sp if m < min_log_mel else min_log_hz * math.exp((m - min_log_mel) * step)
    lo, hi = hz2mel(f_min), hz2mel(f_max)
    edges = [mel2hz(lo + (hi - lo) * i / (num_mels + 1)) for i in range(num_mels + 2)]
    nb = N_FFT // 2 + 1
    bank = np.zeros((num_mels, nb))
    for m in range(num_mels):
        a, c, b = edges[m], edges[m + 1], edges[m + 2]
        for k in range(nb):
            f = k * SR / N_FFT
            bank[m, k] = max(0.0, min((f - a) / (c - a), (b - f) / (b - c))) * 2.0 / (b - a)
    return bank.astype(np.float32).astype(np.float64)


def log_mel(samples, num_mels, pre_emphasis=0.97, f_min=0.0, f_max=8000.0, ceil_frames=False, normalize="per_feature"):
    """[num_mels, frames] float32: constant padding, symmetric Hann, per-feature normalisation
    (normalize "none": the log-mels as they are, which a stream can compute piece by piece).
    ceil_frames: ceil(n / hop) frames (the embedded diarizer's framing) instead of n // hop + 1."""
    x = np.asarray(samples, dtype=np.float64)
    n = len(x)
    y = x.copy()
    if pre_emphasis:
        y[1:] = x[1:] - pre_emphasis * x[:-1]
    padded = np.concatenate([np.zeros(N_FFT // 2), y, np.zeros(N_FFT // 2)])
    frames = -(-n // HOP) if ceil_frames else n // HOP + 1
    win = np.zeros(N_FFT)
    off = (N_FFT - WIN) // 2
    win[off:off + WIN] = 0.5 - 0.5 * np.cos(2 * math.pi * np.arange(WIN) / (WIN - 1))
    idx = np.arange(frames)[:, None] * HOP + np.arange(N_FFT)[None, :]
    spec = np.fft.rfft(padded[idx] * win, axis=1)
    power = spec.real ** 2 + spec.imag ** 2
    mel = power @ slaney_bank(num_mels, f_min, f_max).T  # frames x mels
    feat = np.log(mel.astype(np.float32) + np.float32(2.0 ** -24)).astype(np.float64)
    counted = frames - 1
    out = np.zeros((num_mels, frames))
    if normalize == "none":
        out[:, :counted] = feat[:counted].T
        return out.astype(np.float32)
    mean = feat[:counted].mean(axis=0)
    sigma = feat[:counted].std(axis=0, ddof=1)
    out[:, :counted] = ((feat[:counted] - mean) / (sigma + 1e-5)).T
    return out.astype(np.float32)


# ---- model ------------------------------------------------------------------------------------
class Model:
    def __init__(self, geometry, head, seed, scale=1.0, blank_bias=8.0, cache_aware=None, torch_weights=True,
                 speaker_kernels=None):
        """cache_aware: None, or dict(left=, right=, choices=[(l, r), ...]) for a chunked_limited model
        (causal subsampling and convolutions, limited attention, cache-aware streaming).
        speaker_kernels: None, or dict(bg=bool, scale=float): layer-0 speaker kernels (and background
        kernels) that multi-talker runs steer with per-frame speaker masks."""
        self.g = dict(GEOMETRIES[geometry])
        self.cache_aware = cache_aware
        self.normalize = "per_feature"
        self.head = head
        self.seed = seed
        g = self.g
        D, C, Fd, K, H = g["d_model"], g["sub_channels"], g["d_ff"], g["conv_kernel"], g["n_heads"]
        rng = np.random.default_rng(seed)
        self.w = {}

        def p(name, shape, s, offset=0.0):
            a = (rng.standard_normal(shape) * s + offset).astype(np.float32)
            self.w[name] = a

        if cache_aware:
            Q = g["num_mels"]
            for _ in range(3):
                Q = Q // 2 + 1
        else:
            Q = (((g["num_mels"] - 1) // 2) // 2) // 2 + 1
        self.Q = Q
        p("enc.pre_encode.conv.0.weight", (C, 1, 3, 3), 0.5 * scale)
        p("enc.pre_encode.conv.0.bias", (C,), 0.1)
        p("enc.pre_encode.conv.2.weight", (C, 1, 3, 3), 0.5 * scale)
        p("enc.pre_encode.conv.2.bias", (C,), 0.1)
        p("enc.pre_encode.conv.3.weight", (C, C, 1, 1), 1.0 / math.sqrt(C))
        p("enc.pre_encode.conv.3.bias", (C,), 0.1)
        p("enc.pre_encode.conv.5.weight", (C, 1, 3, 3), 0.5 * scale)
        p("enc.pre_encode.conv.5.bias", (C,), 0.1)
        p("enc.pre_encode.conv.6.weight", (C, C, 1, 1), 1.0 / math.sqrt(C))
        p("enc.pre_encode.conv.6.bias", (C,), 0.1)
        p("enc.pre_encode.out.weight", (D, C * Q), 1.0 / math.sqrt(C * Q))
        p("enc.pre_encode.out.bias", (D,), 0.1)
        for i in range(g["n_layers"]):
            b = "enc.blocks.%d." % i
            for nm in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"):
                p(b + nm + ".weight", (D,), 0.1, 1.0)
                p(b + nm + ".bias", (D,), 0.1)
            for ff in ("ff1", "ff2"):
                p(b + ff + ".linear1.weight", (Fd, D), 1.0 / math.sqrt(D))
                p(b + ff + ".linear1.bias", (Fd,), 0.1)
                p(b + ff + ".linear2.weight", (D, Fd), 1.0 / math.sqrt(Fd))
                p(b + ff + ".linear2.bias", (D,), 0.1)
            for nm in ("linear_q", "linear_k", "linear_v", "linear_out"):
                p(b + "attn." + nm + ".weight", (D, D), 1.0 / math.sqrt(D))
                p(b + "attn." + nm + ".bias", (D,), 0.1)
            p(b + "attn.linear_pos.weight", (D, D), 1.0 / math.sqrt(D))
            p(b + "attn.pos_bias_u", (H, D // H), 0.2)
            p(b + "attn.pos_bias_v", (H, D // H), 0.2)
            p(b + "conv.pointwise1.weight", (2 * D, D, 1), 1.0 / math.sqrt(D))
            p(b + "conv.pointwise1.bias", (2 * D,), 0.1)
            p(b + "conv.depthwise.weight", (D, 1, K), 1.0 / math.sqrt(K))
            p(b + "conv.depthwise.bias", (D,), 0.1)
            p(b + "conv.pointwise2.weight", (D, D, 1), 1.0 / math.sqrt(D))
            p(b + "conv.pointwise2.bias", (D,), 0.1)
            p(b + "conv.bn.weight", (D,), 0.1, 1.0)
            p(b + "conv.bn.bias", (D,), 0.1)
            p(b + "conv.bn.running_mean", (D,), 0.1)
            self.w[b + "conv.bn.running_var"] = (rng.uniform(0.5, 1.5, (D,))).astype(np.float32)
        V = g["vocab"]
        if head == "ctc":
            p("head.ctc.weight", (V, D, 1), 3.0 / math.sqrt(D))
            p("head.ctc.bias", (V,), 0.1)
        else:
            Ph, Jh = g["pred_hidden"], g["joint_hidden"]
            Je = len(DURATIONS) if head == "tdt" else 0
            p("pred.embed.weight", (V, Ph), 1.0)
            for layer in range(g["pred_layers"]):
                p("pred.lstm.%d.Wx" % layer, (4 * Ph, Ph), 1.0 / math.sqrt(Ph))
                p("pred.lstm.%d.Wh" % layer, (4 * Ph, Ph), 1.0 / math.sqrt(Ph))
                p("pred.lstm.%d.bias" % layer, (4 * Ph,), 0.1)
            p("joint.enc.weight", (Jh, D), 1.0 / math.sqrt(D))
            p("joint.enc.bias", (Jh,), 0.1)
            p("joint.pred.weight", (Jh, Ph), 1.0 / math.sqrt(Ph))
            p("joint.pred.bias", (Jh,), 0.1)
            p("joint.out.weight", (V + Je, Jh), 3.0 / math.sqrt(Jh))
            p("joint.out.bias", (V + Je,), 0.1)
            if head == "tdt":
                # A duration head that prefers moving on, as trained models do.
                self.w["joint.out.bias"][V] -= 1.0
            else:
                # Blank often enough that the frames move on.
                self.w["joint.out.bias"][V - 1] += blank_bias
        self.speaker_kernels = speaker_kernels
        if speaker_kernels:
            # Drawn after every other weight, so the rest of the model is the same as without kernels.
            ks = speaker_kernels.get("scale", 1.0) / math.sqrt(D)
            for pre in ("enc.spk_kernel.0.", "enc.bg_spk_kernel.0.") if speaker_kernels.get("bg") else ("enc.spk_kernel.0.",):
                p(pre + "0.weight", (D, D), ks)
                p(pre + "0.bias", (D,), 0.1)
                p(pre + "3.weight", (D, D), ks)
                p(pre + "3.bias", (D,), 0.1)
        # A model only written to a file (a benchmark model) needs no float64 copy of its weights.
        self.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in self.w.items()} if torch_weights else {}

    # -- encoder
    def pre_encode(self, mel):
        t = self.t
        C = self.g["sub_channels"]
        x = torch.from_numpy(mel.astype(np.float64)).T[None, None]  # (1, 1, T, F)
        if self.cache_aware:
            # Causal subsampling: two frames of zeros before, one after, in time and frequency.
            cp = lambda v: F.pad(v, (2, 1, 2, 1))
            pad = 0
        else:
            cp = lambda v: v
            pad = 1
        h = F.relu(F.conv2d(cp(x), t["enc.pre_encode.conv.0.weight"], t["enc.pre_encode.conv.0.bias"], stride=2, padding=pad))
        h = F.conv2d(cp(h), t["enc.pre_encode.conv.2.weight"], t["enc.pre_encode.conv.2.bias"], stride=2, padding=pad, groups=C)
        h = F.relu(F.conv2d(h, t["enc.pre_encode.conv.3.weight"], t["enc.pre_encode.conv.3.bias"]))
        h = F.conv2d(cp(h), t["enc.pre_encode.conv.5.weight"], t["enc.pre_encode.conv.5.bias"], stride=2, padding=pad, groups=C)
        h = F.relu(F.conv2d(h, t["enc.pre_encode.conv.6.weight"], t["enc.pre_encode.conv.6.bias"]))
        Tp = h.shape[2]
        flat = h[0].permute(1, 0, 2).reshape(Tp, -1)
        return flat @ t["enc.pre_encode.out.weight"].T + t["enc.pre_encode.out.bias"]

    @staticmethod
    def pos_table(D, Tp, rows=None, centre=None):
        """Sinusoids of relative positions centre - j for rows j (by default 2 Tp - 1 rows about Tp - 1)."""
        c = Tp - 1 if centre is None else centre
        rows = 2 * Tp - 1 if rows is None else rows
        inv = np.exp(np.float32(-9.2103405) / np.float32(D) * np.arange(0, D, 2, dtype=np.float32)).astype(np.float32)
        r = (c - np.arange(rows)).astype(np.float32)
        ang = (r[:, None] * inv[None, :]).astype(np.float32)
        pe = np.zeros((rows, D), dtype=np.float32)
        pe[:, 0::2] = np.sin(ang)
        pe[:, 1::2] = np.cos(ang)
        return torch.from_numpy(pe.astype(np.float64))

    def block(self, i, x, pos, mask=None, conv_mask=None, cache=None):
        """One conformer block. cache = (attention input, convolution input) of the frames before x,
        for a cache-aware chunk: keys and values then cover cache ++ x, and the block returns the
        output with the updated caches."""
        t = self.t
        g = self.g
        b = "enc.blocks.%d." % i
        D, H, K = g["d_model"], g["n_heads"], g["conv_kernel"]
        dh = D // H
        ln = lambda v, nm: F.layer_norm(v, (D,), t[b + nm + ".weight"], t[b + nm + ".bias"], 1e-5)
        lin = lambda v, nm: v @ t[b + nm + ".weight"].T + t[b + nm + ".bias"]

        def ff(v, nm):
            h = ln(v, "norm_" + nm)
            h = F.silu(lin(h, nm + ".linear1"))
            return v + 0.5 * lin(h, nm + ".linear2")

        x = ff(x, "ff1")
        n = ln(x, "norm_attn")
        T = n.shape[0]
        kv_in = n if cache is None else torch.cat([cache[0], n], 0)
        Tk = kv_in.shape[0]
        q = lin(n, "attn.linear_q").reshape(T, H, dh)
        k = lin(kv_in, "attn.linear_k").reshape(Tk, H, dh)
        v = lin(kv_in, "attn.linear_v").reshape(Tk, H, dh)
        pp = (pos @ t[b + "attn.linear_pos.weight"].T).reshape(-1, H, dh)
        u, vb = t[b + "attn.pos_bias_u"], t[b + "attn.pos_bias_v"]
        ii = torch.arange(T)[:, None]
        jj = torch.arange(Tk)[None, :]
        col = jj + T - 1 - ii  # relative position (Tk - T + i) - j
        out = torch.zeros(T, H, dh)
        new_cache = None
        if cache is not None:
            new_cache = [kv_in[Tk - cache[0].shape[0]:]]
        for h in range(H):
            ac = (q[:, h] + u[h]) @ k[:, h].T
            bd_raw = (q[:, h] + vb[h]) @ pp[:, h].T
            bd = torch.gather(bd_raw, 1, col)
            s = ac + bd
            if mask is not None:
                s = s + mask
            # A row with no visible key attends to nothing.
            probs = torch.nan_to_num(torch.softmax(s / math.sqrt(dh), -1), nan=0.0)
            out[:, h] = probs @ v[:, h]
        x = x + lin(out.reshape(T, D), "attn.linear_out")

        c = ln(x, "norm_conv").T[None]  # (1, D, T)
        c = F.conv1d(c, t[b + "conv.pointwise1.weight"], t[b + "conv.pointwise1.bias"])
        c = F.glu(c, dim=1)
        if conv_mask is not None:
            c = c * conv_mask
        if cache is not None:
            c = torch.cat([cache[1].T[None], c], 2)
            new_cache.append(c[0, :, c.shape[2] - cache[1].shape[0]:].T)
            c = F.conv1d(c, t[b + "conv.depthwise.weight"], t[b + "conv.depthwise.bias"], groups=D)
        elif self.cache_aware:
            c = F.conv1d(F.pad(c, (K - 1, 0)), t[b + "conv.depthwise.weight"], t[b + "conv.depthwise.bias"], groups=D)
        else:
            c = F.conv1d(c, t[b + "conv.depthwise.weight"], t[b + "conv.depthwise.bias"], padding=(K - 1) // 2, groups=D)
        c = F.batch_norm(c, t[b + "conv.bn.running_mean"], t[b + "conv.bn.running_var"], t[b + "conv.bn.weight"],
                         t[b + "conv.bn.bias"], False, 0.0, 1e-5)
        c = F.silu(c)
        c = F.conv1d(c, t[b + "conv.pointwise2.weight"], t[b + "conv.pointwise2.bias"])
        x = x + c[0].T
        x = ff(x, "ff2")
        if cache is not None:
            return ln(x, "norm_out"), new_cache
        return ln(x, "norm_out")

    def inject(self, x, spk=None, bg=None):
        """Layer-0 speaker kernels: x + ff(x * spk), then x + bg_ff(x * bg) on the updated x; without
        masks the speaker branch sees x and the background branch a zero input."""
        if not self.speaker_kernels:
            return x
        t = self.t

        def ff(v, pre):
            h = F.relu(v @ t[pre + "0.weight"].T + t[pre + "0.bias"])
            return h @ t[pre + "3.weight"].T + t[pre + "3.bias"]

        bgk = self.speaker_kernels.get("bg")
        if spk is None:
            x = x + ff(x, "enc.spk_kernel.0.")
            if bgk:
                x = x + ff(torch.zeros_like(x), "enc.bg_spk_kernel.0.")
            return x
        x = x + ff(x * torch.as_tensor(spk, dtype=torch.float64)[:, None], "enc.spk_kernel.0.")
        if bgk and bg is not None:
            x = x + ff(x * torch.as_tensor(bg, dtype=torch.float64)[:, None], "enc.bg_spk_kernel.0.")
        return x

    def limited_mask(self, T):
        """The offline chunked mask of a chunked_limited model."""
        S = self.cache_aware["right"] + 1
        L = self.cache_aware["left"] // S
        mask = torch.full((T, T), -math.inf)
        for i in range(T):
            g = i // S
            mask[i, max(g - L, 0) * S:min((g + 1) * S, T)] = 0.0
        return mask

    def encode(self, mel, spk=None, bg=None, keep=None):
        """Offline encoder; keep gathers pre-encoded frames and spk, bg steer the speaker kernels."""
        x = self.pre_encode(mel)
        if keep is not None:
            x = x[torch.as_tensor(keep, dtype=torch.long)]
        x = self.inject(x, spk, bg)
        pos = self.pos_table(self.g["d_model"], x.shape[0])
        mask = self.limited_mask(x.shape[0]) if self.cache_aware else None
        for i in range(self.g["n_layers"]):
            x = self.block(i, x, pos, mask)
        return x  # (T', D)

    def encode_window(self, mel, L, C, R, valid):
        """The buffered stream's encoder: chunked attention over the window, padding masked."""
        x = self.pre_encode(mel)
        T = x.shape[0]
        pos = self.pos_table(self.g["d_model"], T)
        mask = torch.full((T, T), -math.inf)
        for i in range(min(T, valid)):
            m = C * (i // C)
            for j in range(max(m - L, 0), min(m + C - 1 + R, T - 1) + 1):
                if j < valid:
                    mask[i, j] = 0.0
        conv_mask = (torch.arange(T) < valid).to(torch.float64) if valid < T else None
        for i in range(self.g["n_layers"]):
            x = self.block(i, x, pos, mask, conv_mask)
        return x

    def decode_stream(self, enc, carry, offset, max_symbols=10):
        """RNN-T greedy decode of a slice, continuing from carry = (state, last token)."""
        V = self.g["vocab"]
        blank = V - 1
        state, last = carry
        proj = enc @ self.t["joint.enc.weight"].T + self.t["joint.enc.bias"]
        out = []
        t, s = 0, 0
        pred, proposed = self._pred(last, state)
        while t < enc.shape[0]:
            logits = self._joint(proj[t], pred)
            k = int(torch.argmax(logits[:V]))
            if k == blank:
                s, t = 0, t + 1
                continue
            out.append((k, offset + t, 1))
            state, last = proposed, k
            if s + 1 < max_symbols:
                s += 1
            else:
                s, t = 0, t + 1
            pred, proposed = self._pred(last, state)
        return out, (state, last)

    def buffered_stream(self, samples, feeds, L, C, R):
        """Feeds the samples in the given piece sizes, then finalizes. Returns the token count after
        each feed, the final tokens, and the encoder outputs of the first and the last window."""
        S = HOP * 8
        Ls, Cs, Rs = L * S, C * S, R * S
        Ph = self.g["pred_hidden"]
        st = dict(consumed=0, left=0, chunk=0, carried=0, first=False, offset=0, windows=[])
        carry = ([(torch.zeros(Ph), torch.zeros(Ph)) for _ in range(self.g["pred_layers"])], -1)
        audio = np.zeros(0, dtype=np.float32)
        tokens = []

        def window(n, final, x):
            nonlocal carry
            total = st["carried"] + n
            if not final:
                chunk = Cs
                st["carried"] = total - Cs
            else:
                chunk = total
                st["carried"] = 0
            excess = max(0, st["left"] + st["chunk"] + total - (Cs + Ls + Rs))
            st["left"] = st["left"] + st["chunk"] - excess
            st["chunk"] = chunk + x
            length = st["left"] + chunk + st["carried"] + x
            end = st["consumed"] + n + x
            w = np.zeros(length, dtype=np.float32)
            lo, hi = max(end - length, 0), min(end, len(audio))
            if hi > lo:
                w[lo - (end - length):hi - (end - length)] = audio[lo:hi]
            enc = self.encode_window(log_mel(w, self.g["num_mels"]), L, C, R, length // S)
            st["windows"].append(enc)
            skip = st["left"] // S
            avail = enc.shape[0] - skip
            if avail > 0:
                count = avail if final else min(st["chunk"] // S, avail)
                if count > 0:
                    got, carry = self.decode_stream(enc[skip:skip + count], carry, st["offset"])
                    tokens.extend(got)
                    st["offset"] += count
            st["consumed"] += n
            st["first"] = True

        counts = []
        pos = 0
        for size in feeds:
            audio = np.concatenate([audio, samples[pos:pos + size]])
            pos += size
            adv = Cs + (0 if st["first"] else Rs)
            while st["consumed"] + adv <= len(audio):
                window(adv, False, 0)
                adv = Cs + (0 if st["first"] else Rs)
            counts.append(len(tokens))
        if st["consumed"] < len(audio) or st["carried"] > 0:
            window(len(audio) - st["consumed"], True, Rs)
        return counts, tokens, st["windows"][0], st["windows"][-1]

    def cache_aware_stream(self, samples, feeds, right=None):
        """Cache-aware streaming: feeds the samples in the given piece sizes, then finalizes. Each feed
        recomputes the features of the retained audio and runs every complete chunk through the
        cached encoder. Returns the token count after each feed, the final tokens and the encoder
        output of every chunk."""
        ca = self.cache_aware
        g = self.g
        D, K, nm = g["d_model"], g["conv_kernel"], g["num_mels"]
        left, R = ca["left"], ca["right"]
        if right is not None and right != R:
            left, R = next(p for p in ca["choices"] if p[1] == right)
        sub, pre, first = 8, ca["pre_encode_cache_size"], ca["sampling_frames_first"]
        drop = ca["drop_extra_pre_encoded"]
        T_cache, k1 = ca["left"], K - 1
        look = (HOP + N_FFT // 2 - 1) // HOP
        geo = dict(first_new=first + R * sub, new=sub * (R + 1), input=pre + sub * (R + 1))
        st = dict(next=0, trimmed=0, first=True)
        audio = np.zeros(0, dtype=np.float32)
        tokens, chunks = [], []

        def features():
            if len(audio) // HOP + 1 < 2:
                return None
            return log_mel(audio, nm, normalize=self.normalize)

        cst = self.chunk_state(left, R)

        def chunk(mel, fresh, p, dr):
            base = st["trimmed"] // HOP
            buf = np.zeros((nm, p + fresh), dtype=np.float32)
            for c in range(p + fresh):
                a = st["next"] - p + c
                j = a - base
                if a >= 0 and 0 <= j < mel.shape[1]:
                    buf[:, c] = mel[:, j]
            st["first"] = False
            x, got = self.cached_chunk(cst, buf, dr)
            chunks.append(x)
            tokens.extend(got)
            st["next"] += fresh

        counts = []
        pos = 0
        for size in feeds:
            audio = np.concatenate([audio, samples[pos:pos + size]])
            pos += size
            mel = features()
            while mel is not None:
                fresh = geo["first_new"] if st["first"] else geo["new"]
                inp = geo["first_new"] if st["first"] else geo["input"]
                dr = 0 if st["first"] else drop
                if st["trimmed"] // HOP + mel.shape[1] - st["next"] < fresh + look:
                    break
                chunk(mel, fresh, inp - fresh, dr)
            counts.append(len(tokens))
            keep_from = (st["next"] - (geo["input"] - geo["new"])) * HOP - N_FFT // 2
            if keep_from > st["trimmed"]:
                excess = (keep_from - st["trimmed"]) // HOP * HOP
                if 0 < excess <= len(audio):
                    audio = audio[excess:]
                    st["trimmed"] += excess
        mel = features() if len(audio) else None
        if mel is not None:
            remaining = st["trimmed"] // HOP + mel.shape[1] - st["next"]
            if remaining > 0:
                p = 0 if st["first"] else geo["input"] - geo["new"]
                chunk(mel, remaining, p, 0 if st["first"] else drop)
        return counts, tokens, chunks

    def chunk_state(self, left, R):
        """A fresh cache-aware stream: zero caches and decoder state, attention context (left, R)."""
        g = self.g
        D, T_cache, k1, Ph = g["d_model"], self.cache_aware["left"], g["conv_kernel"] - 1, g["pred_hidden"]
        return dict(left=left, R=R, T_cache=T_cache, fill=0, offset=0,
                    caches=[(torch.zeros(T_cache, D), torch.zeros(k1, D)) for _ in range(g["n_layers"])],
                    carry=([(torch.zeros(Ph), torch.zeros(Ph)) for _ in range(g["pred_layers"])], -1))

    def cached_chunk(self, cst, buf, dr, spk=None, bg=None, mask_frames=0):
        """One chunk through the cached encoder and the streaming decoder. With masks the speaker
        mask is 1 and the background 0 past the mask_frames given. Returns the encoder output and
        the tokens (frames counted from the stream's start)."""
        D = self.g["d_model"]
        T_cache, left, R = cst["T_cache"], cst["left"], cst["R"]
        x = self.pre_encode(buf)[dr:]
        T = x.shape[0]
        if spk is not None:
            n = min(T, mask_frames)
            s_m, b_m = np.ones(T), np.zeros(T)
            s_m[:n], b_m[:n] = spk[:n], bg[:n]
            x = self.inject(x, s_m, b_m)
        else:
            x = self.inject(x)
        Tk = T_cache + T
        pos = self.pos_table(D, T, rows=Tk + T - 1, centre=Tk - 1)
        S = R + 1
        unfilled = T_cache - cst["fill"]
        mask = torch.full((T, Tk), -math.inf)
        for r in range(T):
            c = (Tk - T + r) // S
            lo = max(c - left // S, 0) * S
            for k in range(max(lo, unfilled), min((c + 1) * S, Tk)):
                mask[r, k] = 0.0
        for i in range(self.g["n_layers"]):
            x, cst["caches"][i] = self.block(i, x, pos, mask, cache=cst["caches"][i])
        cst["fill"] = min(cst["fill"] + T, T_cache)
        got, cst["carry"] = self.decode_stream(x, cst["carry"], cst["offset"])
        cst["offset"] += T
        return x, got

    # -- multi-talker: one transcription per active speaker over given speaker probabilities
    MT_ACTIVE, MT_FILL = 0.5, np.float32(-16.6355)

    def _mt_speakers(self, probs):
        frames, S = probs.shape
        active = [s for s in range(S) if (probs[:, s] > self.MT_ACTIVE).any()]
        bgs = {s: np.array([1.0 if any(probs[f, o] > self.MT_ACTIVE for o in active if o != s) else 0.0
                            for f in range(frames)]) for s in active}
        return active, bgs

    @staticmethod
    def _mt_part(p, k, chunk):
        lo, hi = max((k - 1) * chunk, 0), min((k + 1) * chunk, len(p))
        return bool((p[lo:hi] > Model.MT_ACTIVE).any())

    def _mt_tokens(self, tokens, frame_of=lambda f: f):
        """(id, t0, t1) of the kept tokens (locale tags left out) at 80 ms per frame."""
        pieces = vocabulary(self.g["vocab"])
        out = []
        for k, j, u in tokens:
            if re.fullmatch(r"<[a-z]{2,3}-[A-Za-z]{2,4}>", pieces[k]):
                continue
            f = frame_of(j)
            out.append((k, int(round(80.0 * f)), int(round(80.0 * (f + u)))))
        return out

    def multitalker_streaming(self, samples, probs, supervision=True, compat=False):
        """Per speaker a cache-aware stream of the chunks whose window (the chunk and the one before)
        holds that speaker's speech. Returns {speaker: [(id, t0, t1)]}, the chunks each speaker ran
        and the frame maps."""
        ca = self.cache_aware
        nm = self.g["num_mels"]
        mel = log_mel(samples, nm)
        T = mel.shape[1]
        frames = probs.shape[0]
        active, bgs = self._mt_speakers(probs)
        R, sub = ca["right"], 8
        pre_k, drop_k, first = ca["pre_encode_cache_size"], ca["drop_extra_pre_encoded"], ca["sampling_frames_first"]
        cf = R + 1
        F0 = first + sub * R
        states = {s: None for s in active}
        maps = {s: [] for s in active}
        hyps = {s: [] for s in active}
        ran = {s: [] for s in active}
        k = 0
        while True:
            start = 0 if k == 0 else F0 + (k - 1) * sub * cf
            end = min(F0 if k == 0 else start + sub * cf, T)
            if end <= start:
                break
            pre = 0 if k == 0 else pre_k
            drop = 0 if k == 0 else drop_k
            inp = pre + end - start
            chunk = np.zeros((nm, inp), dtype=np.float32)
            for c in range(inp):
                a = start - pre + c
                if a >= 0:
                    chunk[:, c] = mel[:, a]
            base = k * cf
            for s in active:
                p = probs[:, s]
                if not self._mt_part(p, k, cf):
                    continue
                buf = chunk.copy()
                spk = bg = None
                mf = 0
                if not supervision:
                    for c in range(inp):
                        f = base + (c - pre) // sub
                        on = c >= pre and f < frames and p[f] > self.MT_ACTIVE
                        col = buf[:, c]
                        zero = col == 0.0
                        if not on:
                            col[:] = 0.0
                        col[zero] = self.MT_FILL
                else:
                    mf = min(cf, frames - base)
                    if mf >= 1:
                        spk = p[base:base + mf]
                        if compat:
                            n = sum(1 for a in active if self._mt_part(probs[:, a], k, cf))
                            bg = np.array([1.0 if any(i != s and probs[base + j, i] > self.MT_ACTIVE
                                                      for i in range(min(n, probs.shape[1]))) else 0.0
                                           for j in range(mf)])
                        else:
                            bg = bgs[s][base:base + mf]
                    else:
                        mf = 0
                if states[s] is None:
                    states[s] = self.chunk_state(ca["left"], R)
                before = states[s]["offset"]
                _, got = self.cached_chunk(states[s], buf, drop, spk, bg, mf)
                hyps[s].extend(got)
                maps[s].extend(base + f for f in range(states[s]["offset"] - before))
                ran[s].append(k)
            k += 1
        out = {}
        for s in active:
            if hyps[s]:
                m = maps[s]
                out[s] = self._mt_tokens(hyps[s], lambda f: m[min(max(f, 0), len(m) - 1)])
        return out, ran, maps

    def multitalker_offline(self, samples, probs, supervision=True, frame_ms=80.0):
        """Per speaker one offline run over the clip: kernel supervision over the kept frames, or
        log-mel masking. Returns {speaker: [(id, t0, t1)]} and the kept frames."""
        nm = self.g["num_mels"]
        mel0 = log_mel(samples, nm)
        T = mel0.shape[1]
        frames = probs.shape[0]
        active, bgs = self._mt_speakers(probs)
        chunk = max(self.cache_aware["right"] + 1, 1)
        Fm = max(int(frame_ms), 1)
        out, kept_all = {}, {}
        for s in active:
            p = probs[:, s]
            if supervision:
                n = -(-frames // chunk)
                kept = []
                for c in range(n):
                    if self._mt_part(p, c, chunk):
                        kept.extend(range(c * chunk, min((c + 1) * chunk, frames) + (1 if c == n - 1 else 0)))
                if not kept:
                    continue
                pre_len = self.pre_encode(mel0[:, :]).shape[0]
                kept = [f for f in kept if 0 <= f < pre_len]

                def full(v, pad):
                    a = np.full(pre_len, pad)
                    nn = min(pre_len, len(v))
                    a[pre_len - nn:] = v[len(v) - nn:]
                    return a[kept]

                enc = self.encode(mel0, full(p, 1.0), full(bgs[s], 0.0), kept)
                toks, _ = self.decode(enc)
                raw = self._mt_tokens(toks)
                last = len(kept) - 1
                out[s] = [(k, kept[min(max(a, 0) // Fm, last)] * Fm,
                           Fm + Fm * kept[min((max(b, 1) - 1) // Fm, last)]) for k, a, b in raw]
                kept_all[s] = kept
            else:
                mel = mel0.copy()
                for j in range(T):
                    kk = j // 8
                    col = mel[:, j]
                    zero = col == 0.0
                    if kk >= frames or not p[kk] > self.MT_ACTIVE:
                        col[:] = 0.0
                    col[zero] = self.MT_FILL
                toks, _ = self.decode(self.encode(mel))
                out[s] = self._mt_tokens(toks)
        return out, kept_all

    # -- heads
    def _pred(self, token, state):
        t = self.t
        Ph = self.g["pred_hidden"]
        x = t["pred.embed.weight"][token] if token >= 0 else torch.zeros(Ph)
        new = []
        for layer, (h, c) in enumerate(state):
            gates = t["pred.lstm.%d.Wx" % layer] @ x + t["pred.lstm.%d.Wh" % layer] @ h + t["pred.lstm.%d.bias" % layer]
            i, f, gg, o = gates.split(Ph)
            c2 = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(gg)
            h2 = torch.sigmoid(o) * torch.tanh(c2)
            new.append((h2, c2))
            x = h2
        return x, new

    def _joint(self, enc_proj_row, pred):
        t = self.t
        z = enc_proj_row + t["joint.pred.weight"] @ pred + t["joint.pred.bias"]
        return t["joint.out.weight"] @ torch.relu(z) + t["joint.out.bias"]

    def first_logits(self, enc):
        Ph = self.g["pred_hidden"]
        state = [(torch.zeros(Ph), torch.zeros(Ph)) for _ in range(self.g["pred_layers"])]
        proj = enc @ self.t["joint.enc.weight"].T + self.t["joint.enc.bias"]
        pred, _ = self._pred(-1, state)
        return self._joint(proj[0], pred)

    def decode(self, enc, max_symbols=10):
        """Greedy tokens [(id, frame, duration)] and the smallest top-two logit gap seen."""
        V = self.g["vocab"]
        blank = V - 1
        T = enc.shape[0]
        gap = math.inf

        def margin(v):
            s = torch.sort(v, descending=True).values
            return float(s[0] - s[1])

        if self.head == "ctc":
            logits = enc @ self.t["head.ctc.weight"][:, :, 0].T + self.t["head.ctc.bias"]
            out, prev = [], -1
            for j in range(T):
                gap = min(gap, margin(logits[j]))
                k = int(torch.argmax(logits[j]))
                if k != prev and k != blank:
                    out.append((k, j, 1))
                prev = k
            return out, gap
        Ph = self.g["pred_hidden"]
        state = [(torch.zeros(Ph), torch.zeros(Ph)) for _ in range(self.g["pred_layers"])]
        proj = enc @ self.t["joint.enc.weight"].T + self.t["joint.enc.bias"]
        out = []
        t, n, s, last = 0, 0, 0, -1
        cap = 16 * T + 1024
        pred, proposed = self._pred(last, state)
        while t < T and n < cap:
            logits = self._joint(proj[t], pred)
            gap = min(gap, margin(logits[:V]))
            k = int(torch.argmax(logits[:V]))
            if self.head == "tdt":
                gap = min(gap, margin(logits[V:]))
                u = DURATIONS[int(torch.argmax(logits[V:]))]
                if k != blank:
                    out.append((k, t, u))
                    state, last = proposed, k
                t += u
                n += 1
                if u > 0:
                    s = 0
                elif max_symbols >= 1 and s + 1 >= max_symbols:
                    s, t = 0, t + 1
                elif k == blank and max_symbols >= 1 and n + (max_symbols - s - 1) < cap:
                    n += max_symbols - s - 1
                    s, t = 0, t + 1
                else:
                    s += 1
            else:
                n += 1
                if k == blank:
                    s, t = 0, t + 1
                else:
                    out.append((k, t, 1))
                    state, last = proposed, k
                    if s + 1 < max_symbols:
                        s += 1
                    else:
                        s, t = 0, t + 1
            if k != blank:
                pred, proposed = self._pred(last, state)
        return out, gap

    # -- file
    def write_gguf(self, path, variant=None):
        w = self.writer(variant)
        w.write(path)
        return w

    def writer(self, variant=None):
        g = self.g
        w = G.GGUFWriter()
        w.string("general.architecture", "parakeet")
        if variant:
            w.string("stt.variant", variant)
        # A trained model carries its own pieces; the random-weight models make theirs up.
        tokens = getattr(self, "pieces", None) or vocabulary(g["vocab"])
        w.string("tokenizer.ggml.model", "bpe")
        w.array("tokenizer.ggml.tokens", G.T_STRING, tokens)
        w.array("tokenizer.ggml.scores", G.T_FLOAT32, [0.0] * len(tokens))
        w.array("tokenizer.ggml.token_type", G.T_INT32, [1] * len(tokens))
        e = "stt.parakeet.encoder."
        w.u32(e + "n_layers", g["n_layers"])
        w.u32(e + "d_model", g["d_model"])
        w.u32(e + "n_heads", g["n_heads"])
        w.u32(e + "d_ff", g["d_ff"])
        w.u32(e + "conv_kernel", g["conv_kernel"])
        w.u32(e + "subsampling_factor", 8)
        w.u32(e + "subsampling_channels", g["sub_channels"])
        w.u32(e + "pos_emb_max_len", 5000)
        w.bool(e + "use_bias", True)
        w.bool(e + "xscaling", False)
        if self.cache_aware:
            ca = self.cache_aware
            w.string(e + "att_context_style", "chunked_limited")
            w.i32(e + "att_context_left", ca["left"])
            w.i32(e + "att_context_right", ca["right"])
            w.array(e + "att_context_size_choices", G.T_INT32, [v for p in ca["choices"] for v in p])
            w.i32(e + "conv_context_left", g["conv_kernel"] - 1)
            w.i32(e + "conv_context_right", 0)
            w.i32(e + "streaming.pre_encode_cache_size", ca["pre_encode_cache_size"])
            w.i32(e + "streaming.drop_extra_pre_encoded", ca["drop_extra_pre_encoded"])
            w.i32(e + "streaming.sampling_frames_first", ca["sampling_frames_first"])
        if self.speaker_kernels:
            w.array(e + "spk_kernel_layers", G.T_INT32, [0])
            w.string(e + "spk_kernel_type", "ff")
            w.bool(e + "add_bg_spk_kernel", bool(self.speaker_kernels.get("bg")))
        if getattr(self, "menus", None):
            w.string(e + "att_context_style", "chunked_limited_with_rc")
            for nm, vals in zip(("left", "chunk", "right"), self.menus):
                w.array(e + "att_chunk_%s_choices" % nm, G.T_INT32, vals)
        w.string("stt.parakeet.head_kind", self.head)
        if self.head != "ctc":
            w.u32("stt.parakeet.predictor.hidden", g["pred_hidden"])
            w.u32("stt.parakeet.predictor.n_layers", g["pred_layers"])
            w.u32("stt.parakeet.predictor.vocab", g["vocab"])
            w.u32("stt.parakeet.joint.hidden", g["joint_hidden"])
            w.u32("stt.parakeet.joint.num_extra_outputs", len(DURATIONS) if self.head == "tdt" else 0)
            w.string("stt.parakeet.joint.activation", "relu")
        if self.head == "tdt":
            w.array("stt.parakeet.tdt.durations", G.T_INT32, DURATIONS)
            w.u32("stt.parakeet.tdt.max_symbols", 10)
        f = "stt.frontend."
        w.string(f + "type", "mel")
        w.u32(f + "num_mels", g["num_mels"])
        w.u32(f + "sample_rate", SR)
        w.u32(f + "n_fft", N_FFT)
        w.u32(f + "win_length", WIN)
        w.u32(f + "hop_length", HOP)
        w.string(f + "window", "hann")
        w.string(f + "normalize", self.normalize)
        w.f32(f + "dither", 1e-5)
        w.f32(f + "pre_emphasis", 0.97)
        w.f32(f + "f_min", 0.0)
        w.f32(f + "f_max", 8000.0)
        for name, a in self.w.items():
            w.tensor(name, list(reversed(a.shape)), G.GGML_F32, a.astype("<f4").tobytes())
        return w
