#!/usr/bin/python3
"""A small PyTorch reference of the sortformer diarizer (FastConformer encoder, linear projection,
post-norm transformer, sigmoid speaker head), run in chunks with a FIFO and a speaker cache as the
library does, written from the public description of the model, and a writer of its GGUF files.

The encoder is the FastConformer of tools/parakeet (same tensor names and arithmetic). The network
is computed in float64 from float32-rounded weights; the FIFO and cache bookkeeping (which frames
stay, the silence profile) runs in float32, as the library keeps it, so both take the same choices.
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
import parakeet_ref as P  # noqa: E402

G = P.G
torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)

GEOMETRIES = {
    # the least that loads (fuzzing seed)
    "micro": dict(n_layers=1, d_model=8, n_heads=2, d_ff=8, conv_kernel=3, sub_channels=2, num_mels=8,
                  tf_layers=1, tf_d_model=8, tf_heads=2, tf_ff=8, speakers=2),
    # the test geometry: two conformer blocks, two transformer blocks of another width, four speakers
    "small": dict(n_layers=2, d_model=32, n_heads=4, d_ff=64, conv_kernel=9, sub_channels=8, num_mels=32,
                  tf_layers=2, tf_d_model=24, tf_heads=4, tf_ff=48, speakers=4),
    # the released geometry: 17 conformer blocks of 512 and 18 transformer blocks of 192 (about 120 M)
    "real": dict(n_layers=17, d_model=512, n_heads=8, d_ff=2048, conv_kernel=9, sub_channels=256, num_mels=128,
                 tf_layers=18, tf_d_model=192, tf_heads=8, tf_ff=768, speakers=4),
}
SUB = 8
FRAME_HOP = SUB * P.HOP

# Streaming constants of the library's configuration record.
SILENCE_SLOTS = 3
SILENCE_THRESHOLD = np.float32(0.2)
SCORE_FLOOR = np.float32(0.25)
RECENT_BOOST = np.float32(0.05)
STRONG_SHARE, WEAK_SHARE, POSITIVE_SHARE = np.float32(0.75), np.float32(1.5), np.float32(0.5)
LN2 = np.float32(0.6931472)
PRESETS = {  # chunk_len, rc, fifo_len, update_period, spkcache_len
    "very_high_latency": (340, 40, 40, 300, 188),
    "high_latency": (124, 1, 124, 124, 188),
    "low_latency": (6, 7, 188, 144, 188),
    "small": (20, 1, 10, 20, 24),
}


def log_mel(samples, num_mels):
    return P.log_mel(samples, num_mels)


class Model:
    def __init__(self, geometry, seed, stream=(6, 10, 24, 8), torch_weights=True, head_bias=0.0, head_scale=3.0,
                 value_scale=1.0):
        """stream: the file's default (chunk_len, fifo_len, spkcache_len, update_period). value_scale
        shrinks the attention values: deep random stacks otherwise average every frame into the same
        vector, and a model whose frames all look alike would hide faults of the frame order."""
        g = dict(GEOMETRIES[geometry])
        self.g = g
        self.stream = stream
        key = "sortformer-" + geometry
        P.GEOMETRIES[key] = dict(n_layers=g["n_layers"], d_model=g["d_model"], n_heads=g["n_heads"], d_ff=g["d_ff"],
                                 conv_kernel=g["conv_kernel"], sub_channels=g["sub_channels"],
                                 num_mels=g["num_mels"], pred_hidden=1, pred_layers=1, joint_hidden=1, vocab=2)
        self.enc = P.Model(key, "ctc", seed, torch_weights=torch_weights)
        self.w = {k: v for k, v in self.enc.w.items() if not k.startswith("head.")}
        rng = np.random.default_rng(seed + 500)
        E, W, Fd, S = g["d_model"], g["tf_d_model"], g["tf_ff"], g["speakers"]

        def p(name, shape, s, offset=0.0):
            self.w[name] = (rng.standard_normal(shape) * s + offset).astype(np.float32)

        p("diar.encoder_proj.weight", (W, E), 1.0 / math.sqrt(E))
        p("diar.encoder_proj.bias", (W,), 0.1)
        for i in range(g["tf_layers"]):
            b = "tf.blocks.%d." % i
            for nm in ("q", "k", "v", "out"):
                p(b + "attn." + nm + ".weight", (W, W), 1.0 / math.sqrt(W))
                p(b + "attn." + nm + ".bias", (W,), 0.1)
            for nm in ("norm_1", "norm_2"):
                p(b + nm + ".weight", (W,), 0.1, 1.0)
                p(b + nm + ".bias", (W,), 0.1)
            p(b + "ff.in.weight", (Fd, W), 1.0 / math.sqrt(W))
            p(b + "ff.in.bias", (Fd,), 0.1)
            p(b + "ff.out.weight", (W, Fd), 1.0 / math.sqrt(Fd))
            p(b + "ff.out.bias", (W,), 0.1)
        p("diar.fc1.weight", (W, W), 1.0 / math.sqrt(W))
        p("diar.fc1.bias", (W,), 0.1)
        # A wide head keeps most probabilities away from the 0.5 threshold.
        p("diar.single_spk_head.weight", (S, W), head_scale / math.sqrt(W))
        p("diar.single_spk_head.bias", (S,), 0.3, head_bias)
        p("diar.spk_head.weight", (S, 2 * W), 1.0 / math.sqrt(2 * W))
        p("diar.spk_head.bias", (S,), 0.1)
        if value_scale != 1.0:
            for w in (self.w, self.enc.w):
                for name in w:
                    if name.endswith(("attn.linear_v.weight", "attn.v.weight")):
                        w[name] = (w[name] * np.float32(value_scale)).astype(np.float32)
            if torch_weights:
                self.enc.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in self.enc.w.items()}
        self.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in self.w.items()} if torch_weights else {}

    def round_matrices_to_f16(self):
        """The weights as a file with F16 matrices holds them (norms, biases and position biases stay F32)."""
        for w in (self.w, self.enc.w):
            for name, a in w.items():
                if half_precision(name, a):
                    w[name] = a.astype(np.float16).astype(np.float32)
        self.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in self.w.items()}
        self.enc.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in self.enc.w.items()}
        return self

    # -- network
    def pre_encode(self, mel):
        return self.enc.pre_encode(mel)  # (V, E)

    def _ln(self, x, nm):
        return F.layer_norm(x, (x.shape[-1],), self.t[nm + ".weight"], self.t[nm + ".bias"], 1e-5)

    def _lin(self, x, nm):
        return x @ self.t[nm + ".weight"].T + self.t[nm + ".bias"]

    def tf_block(self, i, x):
        b = "tf.blocks.%d." % i
        T, W = x.shape
        H = self.g["tf_heads"]
        h = W // H
        q = self._lin(x, b + "attn.q").reshape(T, H, h).transpose(0, 1)
        k = self._lin(x, b + "attn.k").reshape(T, H, h).transpose(0, 1)
        v = self._lin(x, b + "attn.v").reshape(T, H, h).transpose(0, 1)
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(h), -1) @ v
        a = self._lin(a.transpose(0, 1).reshape(T, W), b + "attn.out")
        y = self._ln(x + a, b + "norm_1")
        z = self._lin(F.relu(self._lin(y, b + "ff.in")), b + "ff.out")
        return self._ln(y + z, b + "norm_2")

    def network(self, frames):
        """Speaker probabilities (T, S) of T pre-encoded frames."""
        x = torch.as_tensor(frames, dtype=torch.float64) * math.sqrt(self.g["d_model"])
        pos = P.Model.pos_table(self.g["d_model"], x.shape[0])
        for i in range(self.g["n_layers"]):
            x = self.enc.block(i, x, pos)
        x = self._lin(x, "diar.encoder_proj")
        for i in range(self.g["tf_layers"]):
            x = self.tf_block(i, x)
        x = F.relu(self._lin(F.relu(x), "diar.fc1"))
        return torch.sigmoid(self._lin(x, "diar.single_spk_head"))

    # -- streaming
    def config(self, preset=None):
        chunk, fifo, cache, period = self.stream
        c = dict(chunk_len=chunk or 188, lc=1, rc=1, fifo_len=fifo, spkcache_len=cache or 188,
                 update_period=period or 188)
        if preset:
            c["chunk_len"], c["rc"], c["fifo_len"], c["update_period"], c["spkcache_len"] = PRESETS[preset]
        return c

    def diarize(self, mel, cfg):
        """Output probabilities (frames, S) and the number of cache compressions."""
        st = Stream(self.g["speakers"], self.g["d_model"], cfg)
        d = SUB
        n = mel.shape[1]
        g = 0
        while g < n:
            left = min(g, cfg["lc"] * d)
            new_end = min(g + cfg["chunk_len"] * d, n)
            right = min(n - new_end, cfg["rc"] * d)
            start, end = g - left, new_end + right
            lc_e, rc_e = (left + d // 2) // d, (right + d - 1) // d
            g = new_end
            chunk = self.pre_encode(mel[:, start:end]).numpy()
            x = np.concatenate([st.cache.reshape(-1, st.E), st.fifo.reshape(-1, st.E), chunk], 0)
            probs = self.network(x).numpy().astype(np.float32)
            st.update(chunk.astype(np.float32), probs, lc_e, rc_e)
        return np.array(st.out, dtype=np.float32).reshape(-1, st.S), st.compressions

    # -- GGUF
    def writer(self, variant=None, f16=False):
        g = self.g
        chunk, fifo, cache, period = self.stream
        w = G.GGUFWriter()
        w.string("general.architecture", "sortformer")
        if variant is not None:
            w.string("stt.variant", variant)
        s = "stt.sortformer."
        w.u32(s + "max_speakers", g["speakers"])
        w.u32(s + "frame_hop", FRAME_HOP)
        e = s + "encoder."
        w.u32(e + "n_layers", g["n_layers"])
        w.u32(e + "d_model", g["d_model"])
        w.u32(e + "n_heads", g["n_heads"])
        w.u32(e + "d_ff", g["d_ff"])
        w.u32(e + "conv_kernel", g["conv_kernel"])
        w.u32(e + "subsampling_factor", SUB)
        w.u32(e + "subsampling_channels", g["sub_channels"])
        w.u32(e + "feat_in", g["num_mels"])
        w.u32(e + "pos_emb_max_len", 5000)
        w.string(e + "conv_norm_type", "batch_norm")
        t = s + "transformer."
        w.u32(t + "n_layers", g["tf_layers"])
        w.u32(t + "d_model", g["tf_d_model"])
        w.u32(t + "n_heads", g["tf_heads"])
        w.u32(t + "d_ff", g["tf_ff"])
        w.string(t + "activation", "relu")
        f = "stt.frontend."
        w.u32(f + "num_mels", g["num_mels"])
        w.u32(f + "sample_rate", P.SR)
        w.u32(f + "n_fft", P.N_FFT)
        w.u32(f + "win_length", P.WIN)
        w.u32(f + "hop_length", P.HOP)
        w.string(f + "window", "hann")
        w.string(f + "normalize", "per_feature")
        w.f32(f + "dither", 1e-5)
        w.f32(f + "pre_emphasis", 0.97)
        w.u32(s + "stream.chunk_len", chunk)
        w.u32(s + "stream.spkcache_len", cache)
        w.u32(s + "stream.fifo_len", fifo)
        w.u32(s + "stream.spkcache_update_period", period)
        for name, a in self.w.items():
            if f16 and half_precision(name, a):
                w.tensor(name, list(reversed(a.shape)), G.GGML_F16, a.astype("<f2").tobytes())
            else:
                w.tensor(name, list(reversed(a.shape)), G.GGML_F32, a.astype("<f4").tobytes())
        return w


def half_precision(name, a):
    """Whether a file with F16 matrices stores this weight in F16."""
    return a.ndim >= 2 and not name.endswith("pos_bias_u") and not name.endswith("pos_bias_v")


class Stream:
    """The FIFO, the speaker cache and the silence profile, in float32."""

    def __init__(self, S, E, cfg):
        self.S, self.E, self.cfg = S, E, cfg
        self.cache = np.zeros((0, E), np.float32)
        self.cache_probs = np.zeros((0, S), np.float32)
        self.keep = False
        self.fifo = np.zeros((0, E), np.float32)
        self.fifo_probs = np.zeros((0, S), np.float32)
        self.mean = np.zeros(E, np.float32)
        self.count = 0
        self.out = []
        self.compressions = 0

    def update(self, chunk, probs, lc_e, rc_e):
        cfg, S = self.cfg, self.S
        C, Fl, V = len(self.cache), len(self.fifo), len(chunk)
        m = max(V - lc_e - rc_e, 0)
        self.fifo_probs = probs[C:C + Fl].copy()
        new_probs = probs[C + Fl + lc_e:C + Fl + lc_e + m]
        self.fifo = np.concatenate([self.fifo, chunk[lc_e:lc_e + m]], 0)
        self.fifo_probs = np.concatenate([self.fifo_probs, new_probs], 0)
        n = len(self.fifo)
        if n > cfg["fifo_len"]:
            pop = min(max(n - cfg["fifo_len"], cfg["update_period"]), n)
            pe, pp = self.fifo[:pop], self.fifo_probs[:pop]
            silent = pp.sum(axis=1, dtype=np.float32) < SILENCE_THRESHOLD
            k = int(silent.sum())
            if k > 0:
                total = self.count + k
                acc = np.zeros(self.E, np.float32)
                for row in pe[silent]:
                    acc = (acc + row).astype(np.float32)
                self.mean = ((acc + self.mean * np.float32(self.count)) / np.float32(max(total, 1))).astype(np.float32)
                self.count = total
            self.fifo, self.fifo_probs = self.fifo[pop:], self.fifo_probs[pop:]
            self.cache = np.concatenate([self.cache, pe], 0)
            if self.keep:
                self.cache_probs = np.concatenate([self.cache_probs, pp], 0)
            if len(self.cache) > cfg["spkcache_len"]:
                if not self.keep:
                    self.cache_probs = np.concatenate([probs[:C], pp], 0)
                    self.keep = True
                self.compress()
        self.out.extend(new_probs.reshape(-1).tolist())

    def compress(self):
        cfg, S = self.cfg, self.S
        N, K, z = len(self.cache), cfg["spkcache_len"], SILENCE_SLOTS
        q = K // S - z
        p = self.cache_probs.astype(np.float32)
        a = SCORE_FLOOR
        one = np.float32(1.0)
        lq = np.log(np.maximum(one - p, a)).astype(np.float32)
        base = np.zeros(N, np.float32)
        for s in range(S):
            base = (base + lq[:, s]).astype(np.float32)
        sc = (base[:, None] + np.log(np.maximum(p, a)).astype(np.float32) - lq + LN2).astype(np.float32)
        sc[~(p > 0.5)] = -np.inf
        limit = int(math.floor(float(POSITIVE_SHARE * np.float32(q))))
        for s in range(S):
            if int((sc[:, s] > 0).sum()) >= limit:
                sc[(p[:, s] > 0.5) & (sc[:, s] <= 0), s] = -np.inf
        if RECENT_BOOST > 0 and K < N:
            sc[K:] = (sc[K:] + RECENT_BOOST).astype(np.float32)
        for share, factor in ((STRONG_SHARE, 2.0), (WEAK_SHARE, 1.0)):
            k = int(math.floor(float(share * np.float32(q))))
            if k <= 0:
                continue
            for s in range(S):
                order = sorted(range(N), key=lambda f: (-sc[f, s], f))[:min(N, k)]
                for f in order:
                    sc[f, s] = np.float32(sc[f, s] + np.float32(factor) * LN2)
        rows = N + z
        full = np.concatenate([sc, np.full((z, S), np.inf, np.float32)], 0)
        flat = full.T.reshape(-1)  # speaker-major
        order = sorted(range(len(flat)), key=lambda i: (-flat[i], i))[:min(len(flat), K)]
        disabled = max(99999, len(flat))
        slots = [disabled if flat[i] == -np.inf else i for i in order]
        slots += [disabled] * (K - len(slots))
        slots.sort()
        cache = np.zeros((K, self.E), np.float32)
        probs = np.zeros((K, S), np.float32)
        for j, idx in enumerate(slots):
            frame = 0 if idx == disabled else idx % rows
            if idx == disabled or frame >= N:
                cache[j] = self.mean
            else:
                cache[j] = self.cache[frame]
                probs[j] = p[frame]
        self.cache, self.cache_probs = cache, probs
        self.compressions += 1


def segments(probs, ms, threshold=0.5):
    """(start ms, end ms, speaker from 1), speaker by speaker."""
    out = []
    T, S = probs.shape
    for s in range(S):
        begin = None
        for i in range(T + 1):
            active = i < T and probs[i, s] > threshold
            if active and begin is None:
                begin = i
            if not active and begin is not None:
                out.append((int(math.floor(begin * ms + 0.5)), int(math.floor(i * ms + 0.5)), s + 1))
                begin = None
    return out
