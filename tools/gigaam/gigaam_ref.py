"""PyTorch reference of the GigaAM family: its log-mel front end (whole frames, the model's window
and filter bank, clamped natural log), the rotary conformer encoder (two stride-2 convolutions,
macaron feed-forward halves, self-attention with NeoX rotary positions on the normalised input,
a convolution module with layer norm) and the greedy RNN-T and CTC decoders. Random weights at a
chosen geometry, written as a GGUF file with the keys and tensor names the speech library reads.
"""

import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as Fn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
import gguf_write as G  # noqa: E402

GEOMETRIES = {
    # the released v3 models
    "v3": dict(n_layers=16, d_model=768, n_heads=16, d_ff=3072, conv_kernel=5, subs_kernel=5, num_mels=64,
               n_fft=400, win=400, hop=160, pred_hidden=320, joint_hidden=320, vocab=1025),
    # test geometries
    "micro": dict(n_layers=3, d_model=64, n_heads=4, d_ff=128, conv_kernel=5, subs_kernel=5, num_mels=64,
                  n_fft=400, win=400, hop=160, pred_hidden=32, joint_hidden=48, vocab=40),
    # the loader fuzzer's seed file
    "seed": dict(n_layers=1, d_model=8, n_heads=2, d_ff=8, conv_kernel=3, subs_kernel=3, num_mels=4,
                 n_fft=16, win=16, hop=8, pred_hidden=4, joint_hidden=4, vocab=6),
    "narrow": dict(n_layers=1, d_model=32, n_heads=2, d_ff=64, conv_kernel=3, subs_kernel=3, num_mels=20,
                   n_fft=320, win=256, hop=128, pred_hidden=24, joint_hidden=16, vocab=24),
}
ROPE_BASE = 5000.0
MAX_SYMBOLS = 10
PIECES = ["\u2581the", "\u2581a", "\u2581of", "\u2581to", "\u2581and", "\u2581is", "\u2581hello", "\u2581world",
          "ing", "ed", "s", "er", "\u2581"]


def vocabulary(n_classes):
    """The text pieces of every class but the last (the blank, which has no piece)."""
    toks = ["<unk>"] + PIECES
    letters = "abcdefghijklmnopqrstuvwxyz"
    i = 0
    while len(toks) < n_classes - 1:
        toks.append(("\u2581" if i % 3 == 0 else "") + letters[i % 26] + letters[(i // 26) % 26] + str(i))
        i += 1
    toks = toks[:n_classes - 1]
    types = [1] * len(toks)
    types[0] = 2
    return toks, types


# ---- front end
def hann(n):
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)).astype(np.float32)


def mel_filterbank(n_fft, num_mels, sr=16000, f_min=0.0, f_max=8000.0):
    """Triangles equally spaced on the HTK mel scale, rows of n_fft/2+1 bins."""
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    n_bins = n_fft // 2 + 1
    freqs = np.linspace(0, sr / 2, n_bins)
    pts = hz(np.linspace(mel(f_min), mel(f_max), num_mels + 2))
    fb = np.zeros((num_mels, n_bins))
    for m in range(num_mels):
        lo, c, hi = pts[m], pts[m + 1], pts[m + 2]
        up = (freqs - lo) / (c - lo)
        down = (hi - freqs) / (hi - c)
        fb[m] = np.maximum(0.0, np.minimum(up, down))
    return fb.astype(np.float32)


def log_mel(x, window, fb, n_fft, hop):
    """mels x frames, float64 arithmetic over the float32 window and filter bank."""
    x = np.asarray(x, dtype=np.float64)
    L = len(window)
    if len(x) < L:
        return np.zeros((fb.shape[0], 0))
    T = (len(x) - L) // hop + 1
    frames = np.stack([x[t * hop:t * hop + L] for t in range(T)]) * window.astype(np.float64)
    spec = np.fft.rfft(frames, n=n_fft, axis=1)
    power = spec.real ** 2 + spec.imag ** 2
    mel = fb.astype(np.float64) @ power.T
    return np.log(np.clip(mel, 1e-9, 1e9))


# ---- weights
def make_weights(geometry, seed, head):
    g = GEOMETRIES[geometry]
    rng = np.random.default_rng(seed)
    D, F, K, SK, M = g["d_model"], g["d_ff"], g["conv_kernel"], g["subs_kernel"], g["num_mels"]

    def mat(n_in, n_out, gain=1.0):  # torch layout [out, in]
        return (rng.standard_normal((n_out, n_in)) * gain / math.sqrt(n_in)).astype(np.float32)

    def vec(n, s=0.02, base=0.0):
        return (base + rng.standard_normal(n) * s).astype(np.float32)

    def conv(c_out, c_in, k, gain=1.0):
        return (rng.standard_normal((c_out, c_in, k)) * gain / math.sqrt(c_in * k)).astype(np.float32)

    w = {"geometry": geometry, "head": head}
    w["window"] = hann(g["win"])
    w["fb"] = mel_filterbank(g["n_fft"], M)
    w["pre.0.w"], w["pre.0.b"] = conv(D, M, SK, 0.3), vec(D, 0.1)
    w["pre.2.w"], w["pre.2.b"] = conv(D, D, SK, 1.5), vec(D, 0.1)
    layers = []
    for _ in range(g["n_layers"]):
        p = {}
        for n in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out", "conv.ln"):
            p[n + ".weight"], p[n + ".bias"] = vec(D, 0.1, 1.0), vec(D, 0.1)
        for ff in ("ff1", "ff2"):
            p[ff + ".linear1.weight"], p[ff + ".linear1.bias"] = mat(D, F), vec(F)
            p[ff + ".linear2.weight"], p[ff + ".linear2.bias"] = mat(F, D, 0.5), vec(D)
        for n in ("q", "k", "v", "out"):
            p["attn.linear_%s.weight" % n] = mat(D, D, 1.0 if n != "out" else 0.5)
            p["attn.linear_%s.bias" % n] = vec(D)
        p["conv.pointwise1.weight"], p["conv.pointwise1.bias"] = conv(2 * D, D, 1), vec(2 * D)
        p["conv.depthwise.weight"], p["conv.depthwise.bias"] = conv(D, 1, K), vec(D)
        p["conv.pointwise2.weight"], p["conv.pointwise2.bias"] = conv(D, D, 1, 0.5), vec(D)
        layers.append(p)
    w["layers"] = layers
    V = g["vocab"]
    if head == "ctc":
        w["ctc.w"], w["ctc.b"] = conv(V, D, 1, 3.0), vec(V, 0.5)
        w["ctc.b"][V - 1] += 1.5  # blank on about half of the frames
    else:
        H, J = g["pred_hidden"], g["joint_hidden"]
        w["embed"] = (rng.standard_normal((V, H)) * 0.5).astype(np.float32)
        w["lstm.Wx"], w["lstm.Wh"] = mat(H, 4 * H), mat(H, 4 * H)
        w["lstm.bias"] = vec(4 * H, 0.1)
        w["joint.enc.w"], w["joint.enc.b"] = mat(D, J, 2.0), vec(J, 0.1)
        w["joint.pred.w"], w["joint.pred.b"] = mat(H, J, 2.0), vec(J, 0.1)
        w["joint.out.w"], w["joint.out.b"] = mat(J, V, 0.7), vec(V, 0.3)
        w["joint.out.b"][V - 1] += 3.0
    return w


MATRIX_SUFFIXES = ("linear1.weight", "linear2.weight", "linear_q.weight", "linear_k.weight", "linear_v.weight",
                   "linear_out.weight")


def storage_roundtrip(w, wtype):
    """The weights as the model file stores them (F16 matrices round to half precision)."""
    if wtype != "f16":
        return w
    out = dict(w)
    out["layers"] = [{k: (v.astype(np.float16).astype(np.float32) if k.endswith(MATRIX_SUFFIXES) else v)
                      for k, v in p.items()} for p in w["layers"]]
    return out


# ---- encoder
def layer_norm(x, p, name):
    return Fn.layer_norm(x, x.shape[-1:], p[name + ".weight"], p[name + ".bias"], 1e-5)


def linear(x, p, name):
    return x @ p[name + ".weight"].T + p[name + ".bias"]


def rope(x, base=ROPE_BASE):
    """x [B, T, H, hd]; NeoX pairing (j with j + hd/2)."""
    T, hd = x.shape[1], x.shape[3]
    half = hd // 2
    inv = base ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None, :]
    cos, sin = torch.cos(ang).to(x.dtype)[None, :, None, :], torch.sin(ang).to(x.dtype)[None, :, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


class Reference:
    def __init__(self, w, dtype=torch.float64):
        g = GEOMETRIES[w["geometry"]]
        self.g, self.head, self.dtype = g, w["head"], dtype
        t = lambda a: torch.tensor(a, dtype=dtype)
        self.w = {k: t(v) for k, v in w.items() if isinstance(v, np.ndarray)}
        self.layers = [{k: t(v) for k, v in p.items()} for p in w["layers"]]

    def encode(self, mel):
        """mel: mels x frames -> encoder frames, T_enc x d_model."""
        g, w = self.g, self.w
        x = torch.tensor(np.asarray(mel), dtype=self.dtype)[None]
        pad = (g["subs_kernel"] - 1) // 2
        x = torch.relu(Fn.conv1d(x, w["pre.0.w"], w["pre.0.b"], stride=2, padding=pad))
        x = torch.relu(Fn.conv1d(x, w["pre.2.w"], w["pre.2.b"], stride=2, padding=pad))
        x = x.transpose(1, 2)  # [1, T, D]
        self.subsample = x[0]
        D, H = g["d_model"], g["n_heads"]
        hd = D // H
        for p in self.layers:
            x = x + 0.5 * linear(Fn.silu(linear(layer_norm(x, p, "norm_ff1"), p, "ff1.linear1")), p, "ff1.linear2")
            a = layer_norm(x, p, "norm_attn")
            B, T, _ = a.shape
            r = rope(a.reshape(B, T, H, hd)).reshape(B, T, D)
            q = linear(r, p, "attn.linear_q").reshape(B, T, H, hd).transpose(1, 2)
            k = linear(r, p, "attn.linear_k").reshape(B, T, H, hd).transpose(1, 2)
            v = linear(a, p, "attn.linear_v").reshape(B, T, H, hd).transpose(1, 2)
            att = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), dim=-1) @ v
            x = x + linear(att.transpose(1, 2).reshape(B, T, D), p, "attn.linear_out")
            c = layer_norm(x, p, "norm_conv").transpose(1, 2)  # [B, D, T]
            c = Fn.glu(Fn.conv1d(c, p["conv.pointwise1.weight"], p["conv.pointwise1.bias"]), dim=1)
            K = p["conv.depthwise.weight"].shape[-1]
            c = Fn.conv1d(c, p["conv.depthwise.weight"], p["conv.depthwise.bias"], padding=(K - 1) // 2, groups=D)
            c = layer_norm(c.transpose(1, 2), p, "conv.ln").transpose(1, 2)
            c = Fn.conv1d(Fn.silu(c), p["conv.pointwise2.weight"], p["conv.pointwise2.bias"])
            x = x + c.transpose(1, 2)
            x = x + 0.5 * linear(Fn.silu(linear(layer_norm(x, p, "norm_ff2"), p, "ff2.linear1")), p, "ff2.linear2")
            x = layer_norm(x, p, "norm_out")
        return x[0]

    # ---- decoders: (tokens, frames, smallest top-two margin along the greedy path)
    def decode(self, enc):
        return self.decode_ctc(enc) if self.head == "ctc" else self.decode_rnnt(enc)

    def decode_ctc(self, enc):
        w = self.w
        logits = enc @ w["ctc.w"][:, :, 0].T + w["ctc.b"]
        lp = torch.log_softmax(logits, dim=-1)
        blank = lp.shape[1] - 1
        top = torch.topk(lp, 2, dim=-1).values
        gap = float((top[:, 0] - top[:, 1]).min()) if lp.shape[0] else 0.0
        ids = lp.argmax(dim=-1).tolist()
        toks, frames, prev = [], [], -1
        for t, i in enumerate(ids):
            if i != prev and i != blank:
                toks.append(i)
                frames.append(t)
            prev = i
        return toks, frames, gap, lp

    def joint(self, e, h):
        w = self.w
        hidden = torch.relu(e @ w["joint.enc.w"].T + w["joint.enc.b"] + h @ w["joint.pred.w"].T + w["joint.pred.b"])
        return hidden @ w["joint.out.w"].T + w["joint.out.b"]

    def lstm(self, x, h, c):
        w = self.w
        gt = w["lstm.bias"] + w["lstm.Wx"] @ x + w["lstm.Wh"] @ h
        H = h.shape[0]
        i, f, u, o = torch.sigmoid(gt[:H]), torch.sigmoid(gt[H:2 * H]), torch.tanh(gt[2 * H:3 * H]), torch.sigmoid(gt[3 * H:])
        c2 = f * c + i * u
        return o * torch.tanh(c2), c2

    def decode_rnnt(self, enc):
        H = self.g["pred_hidden"]
        blank = self.g["vocab"] - 1
        h = torch.zeros(H, dtype=self.dtype)
        c = torch.zeros(H, dtype=self.dtype)
        hp, cp = self.lstm(torch.zeros(H, dtype=self.dtype), h, c)
        toks, frames, gap = [], [], float("inf")
        self.first_logits = self.joint(enc[0], hp) if enc.shape[0] else None
        for t in range(enc.shape[0]):
            emitted = 0
            while True:
                logits = self.joint(enc[t], hp)
                top = torch.topk(logits, 2).values
                gap = min(gap, float(top[0] - top[1]))
                k = int(logits.argmax())
                if k == blank:
                    break
                toks.append(k)
                frames.append(t)
                h, c = hp, cp
                hp, cp = self.lstm(self.w["embed"][k], h, c)
                emitted += 1
                if emitted >= MAX_SYMBOLS:
                    break
        return toks, frames, gap, None


# ---- model file
def q8_0(a):
    """Q8_0 blocks of 32 values along the innermost extent: an F16 scale, then 32 int8."""
    x = np.asarray(a, dtype=np.float32).reshape(-1, 32)
    d = np.abs(x).max(axis=1) / 127.0
    q = np.round(x / np.where(d == 0, 1, d)[:, None]).astype(np.int8)
    out = np.zeros(len(x), dtype=[("d", "<f2"), ("q", "i1", 32)])
    out["d"], out["q"] = d.astype(np.float16), q
    return out.tobytes()


def write_gguf(path, w, wtype="f32", mutate=None, tokens=None, languages=("ru",)):
    """tokens: the text pieces of every class but the blank (by default vocabulary()'s)."""
    g = GEOMETRIES[w["geometry"]]
    head = w["head"]
    D, V = g["d_model"], g["vocab"]
    mut = mutate or {}
    wr = G.GGUFWriter()
    wr.string("general.architecture", "gigaam")
    wr.string("general.name", "GigaAM test model (%s %s)" % (w["geometry"], head))
    wr.array("general.languages", G.T_STRING, list(languages))
    if "variant" in mut:
        wr.string("stt.variant", mut["variant"])
    u32 = {
        "stt.gigaam.encoder.n_layers": g["n_layers"], "stt.gigaam.encoder.d_model": D,
        "stt.gigaam.encoder.n_heads": g["n_heads"], "stt.gigaam.encoder.d_ff": g["d_ff"],
        "stt.gigaam.encoder.conv_kernel": g["conv_kernel"], "stt.gigaam.encoder.subsampling_factor": 4,
        "stt.gigaam.encoder.subs_kernel_size": g["subs_kernel"], "stt.gigaam.encoder.pos_emb_max_len": 5000,
        "stt.gigaam.encoder.feat_in": g["num_mels"],
        "stt.frontend.num_mels": g["num_mels"], "stt.frontend.sample_rate": 16000,
        "stt.frontend.n_fft": g["n_fft"], "stt.frontend.win_length": g["win"], "stt.frontend.hop_length": g["hop"],
    }
    strings = {"stt.gigaam.head_kind": head, "stt.gigaam.encoder.self_attention_model": "rotary",
               "stt.gigaam.encoder.conv_norm_type": "layer_norm", "stt.frontend.type": "gigaam_log_mel",
               "stt.frontend.window": "hann", "stt.frontend.normalize": "none", "stt.frontend.mel_norm": "none"}
    if head == "ctc":
        u32.update({"stt.gigaam.head.feat_in": D, "stt.gigaam.head.num_classes": V})
    else:
        u32.update({"stt.gigaam.predictor.hidden": g["pred_hidden"], "stt.gigaam.predictor.n_layers": 1,
                    "stt.gigaam.predictor.vocab": V, "stt.gigaam.joint.hidden": g["joint_hidden"],
                    "stt.gigaam.joint.num_classes": V})
        strings["stt.gigaam.joint.activation"] = "relu"
    for k, v in u32.items():
        wr.u32(k, mut.get(k, v))
    for k, v in strings.items():
        wr.string(k, mut.get(k, v))
    for k, v in {"stt.frontend.dither": 0.0, "stt.frontend.pre_emphasis": 0.0, "stt.frontend.f_min": 0.0,
                 "stt.frontend.f_max": 8000.0, "stt.frontend.log_clamp_min": 1e-9,
                 "stt.frontend.log_clamp_max": 1e9}.items():
        wr.f32(k, v)
    wr.bool("stt.frontend.center", False)
    for k in mut.get("remove", []):
        wr.remove(k)
    toks, types = vocabulary(V) if tokens is None else (list(tokens), [2] + [1] * (len(tokens) - 1))
    assert len(toks) == V - 1
    wr.string("tokenizer.ggml.model", "bpe")
    wr.array("tokenizer.ggml.tokens", G.T_STRING, toks)
    wr.array("tokenizer.ggml.token_type", G.T_INT32, types)

    def put(name, a, matrix=False):
        if name in mut.get("drop", []):
            return
        a = np.ascontiguousarray(a, dtype=np.float32)
        ext = list(reversed(a.shape))
        if name in mut.get("reshape", {}):
            a, ext = mut["reshape"][name](a)
        if name in mut.get("q8", []):
            wr.tensor(name, ext, G.GGML_Q8_0, q8_0(a))
        elif (matrix and wtype == "f16") or name in mut.get("f16", []):
            wr.tensor(name, ext, G.GGML_F16, a.astype("<f2").tobytes())
        else:
            wr.tensor(name, ext, G.GGML_F32, a.astype("<f4").tobytes())

    put("frontend.mel_filterbank", w["fb"])
    put("frontend.window", w["window"])
    put("enc.pre_encode.conv.0.weight", w["pre.0.w"])
    put("enc.pre_encode.conv.0.bias", w["pre.0.b"])
    put("enc.pre_encode.conv.2.weight", w["pre.2.w"])
    put("enc.pre_encode.conv.2.bias", w["pre.2.b"])
    for i, p in enumerate(w["layers"]):
        for k, v in p.items():
            put("enc.blocks.%d.%s" % (i, k), v, k.endswith(MATRIX_SUFFIXES))
    if head == "ctc":
        put("head.ctc.weight", w["ctc.w"])
        put("head.ctc.bias", w["ctc.b"])
    else:
        put("pred.embed.weight", w["embed"])
        put("pred.lstm.0.Wx", w["lstm.Wx"])
        put("pred.lstm.0.Wh", w["lstm.Wh"])
        put("pred.lstm.0.bias", w["lstm.bias"])
        put("joint.enc.weight", w["joint.enc.w"])
        put("joint.enc.bias", w["joint.enc.b"])
        put("joint.pred.weight", w["joint.pred.w"])
        put("joint.pred.bias", w["joint.pred.b"])
        put("joint.out.weight", w["joint.out.w"])
        put("joint.out.bias", w["joint.out.b"])
    wr.write(path)
