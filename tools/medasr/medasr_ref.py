"""PyTorch reference of the MedASR family: the log-mel front end (whole frames, the model's window
and filter bank, no padding or normalisation, a clamped natural log), the subsampling (a dense
projection, two valid stride-2 convolutions, a dense projection), conformer layers with weighted
residuals, rotary attention (NeoX pairing) on the projected queries and keys, a convolution module
with an inference batch norm, and the greedy CTC decode. Random weights at a chosen geometry,
written as a GGUF file with the keys and tensor names the speech library reads.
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
    # the released model's shape
    "real": dict(n_layers=17, hidden=512, n_heads=8, intermediate=2048, conv_kernel=32, sub_kernel=3,
                 sub_channels=512, num_mels=128, n_fft=512, win=400, hop=160, vocab=512,
                 ff_w=(1.0, 0.5), conv_w=(1.0, 1.0)),
    # test geometries
    "micro": dict(n_layers=2, hidden=64, n_heads=4, intermediate=128, conv_kernel=8, sub_kernel=3,
                  sub_channels=48, num_mels=32, n_fft=512, win=400, hop=160, vocab=40,
                  ff_w=(1.0, 0.5), conv_w=(1.0, 1.0)),
    "narrow": dict(n_layers=1, hidden=32, n_heads=2, intermediate=64, conv_kernel=5, sub_kernel=5,
                   sub_channels=24, num_mels=16, n_fft=256, win=200, hop=100, vocab=24,
                   ff_w=(0.7, 0.6), conv_w=(0.9, 1.1)),
    # the loader fuzzer's seed file
    "seed": dict(n_layers=1, hidden=8, n_heads=2, intermediate=8, conv_kernel=3, sub_kernel=3, sub_channels=4,
                 num_mels=4, n_fft=16, win=16, hop=8, vocab=8, ff_w=(1.0, 0.5), conv_w=(1.0, 1.0)),
}
ROPE_THETA = 10000.0
EPS = 1e-5
LOG_FLOOR = 1e-5
BLANK = 0
PIECES = ["\u2581the", "\u2581a", "\u2581patient", "\u2581dose", "\u2581mg", "\u2581is", "\u2581of", "ing",
          "ed", "s", "\u2581"]


def vocabulary(n):
    toks = ["<epsilon>", "<s>", "</s>", "<unk>"] + PIECES
    letters = "abcdefghijklmnopqrstuvwxyz"
    i = 0
    while len(toks) < n:
        toks.append(("\u2581" if i % 3 == 0 else "") + letters[i % 26] + letters[(i // 26) % 26] + str(i))
        i += 1
    toks = toks[:n]
    types = [1] * n
    types[1] = types[2] = 3
    types[3] = 2
    return toks, types


# ---- front end
def hann_symmetric(n):
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / (n - 1))).astype(np.float32)


def mel_filterbank(n_fft, num_mels, sr=16000, f_min=0.0, f_max=8000.0):
    """Mel-major triangles (rows of n_fft/2+1 bins) on the HTK scale."""
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    n_bins = n_fft // 2 + 1
    freqs = np.arange(n_bins) * sr / n_fft
    pts = hz(np.linspace(mel(f_min), mel(f_max), num_mels + 2))
    fb = np.zeros((num_mels, n_bins))
    for m in range(num_mels):
        lo, c, hi = pts[m], pts[m + 1], pts[m + 2]
        fb[m] = np.maximum(0.0, np.minimum((freqs - lo) / (c - lo), (hi - freqs) / (hi - c)))
    return fb.astype(np.float32)


def log_mel(x, window, fb, n_fft, hop):
    """frames x mels: the power spectrum and the filter bank in float64, the log in float32."""
    x = np.asarray(x, dtype=np.float64)
    L = len(window)
    if len(x) < L:
        return np.zeros((0, fb.shape[0]), np.float32)
    T = (len(x) - L) // hop + 1
    frames = np.stack([x[t * hop:t * hop + L] for t in range(T)]) * window.astype(np.float64)
    spec = np.fft.rfft(frames, n=n_fft, axis=1)
    mel = (spec.real ** 2 + spec.imag ** 2) @ fb.astype(np.float64).T
    return np.log(np.maximum(mel.astype(np.float32), np.float32(LOG_FLOOR)))


# ---- weights
def make_weights(geometry, seed):
    g = GEOMETRIES[geometry]
    rng = np.random.default_rng(seed)
    D, I, K, SK, M, C, V = (g["hidden"], g["intermediate"], g["conv_kernel"], g["sub_kernel"], g["num_mels"],
                            g["sub_channels"], g["vocab"])

    def mat(n_in, n_out, gain=1.0):
        return (rng.standard_normal((n_out, n_in)) * gain / math.sqrt(n_in)).astype(np.float32)

    def vec(n, s=0.02, base=0.0):
        return (base + rng.standard_normal(n) * s).astype(np.float32)

    def conv(c_out, c_in, k, gain=1.0):
        return (rng.standard_normal((c_out, c_in, k)) * gain / math.sqrt(c_in * k)).astype(np.float32)

    w = {"geometry": geometry}
    w["window"] = hann_symmetric(g["win"])
    w["fb"] = mel_filterbank(g["n_fft"], M)
    w["dense0.w"] = mat(M, D, 0.9)
    # Centred on a typical log-mel level, so that frames differ by more than their common offset.
    w["dense0.b"] = (vec(D, 0.1) - w["dense0.w"] @ np.full(M, -6.0, np.float32)).astype(np.float32)
    w["conv0.w"], w["conv0.b"] = conv(D, D, SK, 1.5), vec(D, 0.1)
    w["conv1.w"], w["conv1.b"] = conv(C, D, SK, 1.5), vec(C, 0.1)
    w["dense1.w"], w["dense1.b"] = mat(C, D), vec(D, 0.1)
    layers = []
    for _ in range(g["n_layers"]):
        p = {}
        for n in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"):
            p[n + ".weight"] = vec(D, 0.1, 1.0)
        for ff in ("ff1", "ff2"):
            p[ff + "_up.weight"], p[ff + "_down.weight"] = mat(D, I), mat(I, D, 0.5)
        for n in ("q", "k", "v", "o"):
            p["attn_%s.weight" % n] = mat(D, D, 1.0 if n != "o" else 0.5)
        p["conv_pointwise1.weight"] = conv(2 * D, D, 1)
        p["conv_depthwise.weight"] = conv(D, 1, K)
        p["conv_pointwise2.weight"] = conv(D, D, 1, 0.5)
        p["conv_bn.weight"], p["conv_bn.bias"] = vec(D, 0.1, 1.0), vec(D, 0.1)
        p["conv_bn.running_mean"] = vec(D, 0.2)
        p["conv_bn.running_var"] = (0.5 + rng.random(D)).astype(np.float32)
        layers.append(p)
    w["layers"] = layers
    w["out_norm"] = vec(D, 0.1, 1.0)
    w["ctc.w"], w["ctc.b"] = conv(V, D, 1, 3.0), vec(V, 0.5)
    w["ctc.b"][BLANK] += 1.5  # blank on about half of the frames
    return w


MATRIX_SUFFIXES = ("_up.weight", "_down.weight", "attn_q.weight", "attn_k.weight", "attn_v.weight",
                   "attn_o.weight")


def storage_roundtrip(w, wtype):
    if wtype != "f16":
        return w
    out = dict(w)
    out["layers"] = [{k: (v.astype(np.float16).astype(np.float32) if k.endswith(MATRIX_SUFFIXES) else v)
                      for k, v in p.items()} for p in w["layers"]]
    return out


def encoder_frames(g, T):
    k = g["sub_kernel"]
    if T < k:
        return 0
    t1 = (T - k) // 2 + 1
    return 0 if t1 < k else (t1 - k) // 2 + 1


def rope(x, base=ROPE_THETA):
    """x [T, H, d], NeoX pairing."""
    T, d = x.shape[0], x.shape[2]
    half = d // 2
    inv = base ** (-torch.arange(half, dtype=torch.float64) * 2.0 / d)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None, :]
    cos, sin = torch.cos(ang).to(x.dtype)[:, None, :], torch.sin(ang).to(x.dtype)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


class Reference:
    def __init__(self, w, dtype=torch.float64):
        self.g, self.dtype = GEOMETRIES[w["geometry"]], dtype
        t = lambda a: torch.tensor(a, dtype=dtype)
        self.w = {k: t(v) for k, v in w.items() if isinstance(v, np.ndarray)}
        self.layers = [{k: t(v) for k, v in p.items()} for p in w["layers"]]

    def ln(self, x, weight):
        return Fn.layer_norm(x, x.shape[-1:], weight, None, EPS)

    def encode(self, mel):
        """mel: frames x mels -> CTC logits, T2 x vocab (and the out-norm output)."""
        g, w = self.g, self.w
        x = torch.tensor(np.asarray(mel), dtype=self.dtype)
        x = torch.relu(x @ w["dense0.w"].T + w["dense0.b"]).T[None]  # [1, D, T]
        x = torch.relu(Fn.conv1d(x, w["conv0.w"], w["conv0.b"], stride=2))
        x = torch.relu(Fn.conv1d(x, w["conv1.w"], w["conv1.b"], stride=2))
        x = x[0].T @ w["dense1.w"].T + w["dense1.b"]  # [T2, D]
        D, H = g["hidden"], g["n_heads"]
        d = D // H
        fw0, fw1 = g["ff_w"]
        cw0, cw1 = g["conv_w"]
        for p in self.layers:
            def ff(x, n):
                h = self.ln(x, p["norm_%s.weight" % n])
                return x * fw0 + (Fn.silu(h @ p["%s_up.weight" % n].T) @ p["%s_down.weight" % n].T) * fw1
            x = ff(x, "ff1")
            a = self.ln(x, p["norm_attn.weight"])
            T = a.shape[0]
            q = rope((a @ p["attn_q.weight"].T).reshape(T, H, d)).transpose(0, 1)
            k = rope((a @ p["attn_k.weight"].T).reshape(T, H, d)).transpose(0, 1)
            v = (a @ p["attn_v.weight"].T).reshape(T, H, d).transpose(0, 1)
            att = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d), dim=-1) @ v
            x = x + att.transpose(0, 1).reshape(T, D) @ p["attn_o.weight"].T
            c = self.ln(x, p["norm_conv.weight"]).T[None]
            c = Fn.glu(Fn.conv1d(c, p["conv_pointwise1.weight"]), dim=1)
            K = p["conv_depthwise.weight"].shape[-1]
            left = (K - 1) // 2
            c = Fn.conv1d(Fn.pad(c, (left, K - 1 - left)), p["conv_depthwise.weight"], groups=D)
            scale = p["conv_bn.weight"] / torch.sqrt(p["conv_bn.running_var"] + 1e-5)
            c = (c - p["conv_bn.running_mean"][None, :, None]) * scale[None, :, None] + p["conv_bn.bias"][None, :, None]
            c = Fn.conv1d(Fn.silu(c), p["conv_pointwise2.weight"])
            x = x * cw0 + c[0].T * cw1
            x = ff(x, "ff2")
            x = self.ln(x, p["norm_post.weight"])
        x = self.ln(x, w["out_norm"])
        return x @ w["ctc.w"][:, :, 0].T + w["ctc.b"], x


def greedy_ctc(logits):
    """(ids, frames, smallest top-two margin)."""
    if logits.shape[0] == 0:
        return [], [], 0.0
    top = torch.topk(logits, 2, dim=-1).values
    gap = float((top[:, 0] - top[:, 1]).min())
    ids, frames, prev = [], [], -1
    for t, d in enumerate(logits.argmax(dim=-1).tolist()):
        if d == BLANK:
            prev = -1
            continue
        if d != prev and d not in (1, 2, 3):
            ids.append(d)
            frames.append(t)
        prev = d
    return ids, frames, gap


def write_gguf(path, w, wtype="f32", mutate=None, tokens=None, name=None):
    """tokens: the vocabulary, <epsilon> (the blank), <s>, </s> and <unk> first (by default
    vocabulary()'s)."""
    g = GEOMETRIES[w["geometry"]]
    D, V = g["hidden"], g["vocab"]
    mut = mutate or {}
    wr = G.GGUFWriter()
    wr.string("general.architecture", "medasr")
    wr.string("general.name", name or "MedASR test model (%s)" % w["geometry"])
    wr.array("general.languages", G.T_STRING, ["en"])
    if "variant" in mut:
        wr.string("stt.variant", mut["variant"])
    e = "stt.medasr.encoder."
    u32 = {e + "n_layers": g["n_layers"], e + "hidden": D, e + "n_heads": g["n_heads"], e + "n_kv_heads": g["n_heads"],
           e + "head_dim": D // g["n_heads"], e + "intermediate": g["intermediate"], e + "conv_kernel": g["conv_kernel"],
           e + "max_pos_emb": 5000, e + "num_mel_bins": g["num_mels"], e + "sub_kernel": g["sub_kernel"],
           e + "sub_stride": 2, e + "sub_channels": g["sub_channels"], e + "sub_n_layers": 2,
           "stt.medasr.ctc.vocab_size": V, "stt.medasr.ctc.blank_id": BLANK,
           "stt.frontend.sample_rate": 16000, "stt.frontend.num_mels": g["num_mels"], "stt.frontend.n_fft": g["n_fft"],
           "stt.frontend.win_length": g["win"], "stt.frontend.hop_length": g["hop"]}
    f32 = {e + "conv_residual_w0": g["conv_w"][0], e + "conv_residual_w1": g["conv_w"][1],
           e + "ff_residual_w0": g["ff_w"][0], e + "ff_residual_w1": g["ff_w"][1], e + "layer_norm_eps": EPS,
           e + "batch_norm_momentum": 0.01, e + "rope_theta": ROPE_THETA, "stt.frontend.log_clamp_min": LOG_FLOOR,
           "stt.frontend.mel_lower_hz": 0.0, "stt.frontend.mel_upper_hz": 8000.0}
    strings = {e + "hidden_act": "silu", e + "rope_type": "default", "stt.frontend.type": "mel",
               "stt.frontend.window": "hann", "stt.frontend.normalize": "none", "stt.frontend.pad_mode": "none",
               "stt.frontend.mel_norm": "none"}
    for k, v in u32.items():
        wr.u32(k, mut.get(k, v))
    for k, v in f32.items():
        wr.f32(k, mut.get(k, v))
    for k, v in strings.items():
        wr.string(k, mut.get(k, v))
    for k in mut.get("remove", []):
        wr.remove(k)
    toks, types = vocabulary(V)
    if tokens is not None:
        assert len(tokens) == V
        toks = list(tokens)
    wr.string("tokenizer.ggml.model", "bpe")
    wr.array("tokenizer.ggml.tokens", G.T_STRING, toks)
    wr.array("tokenizer.ggml.token_type", G.T_INT32, types)

    def put(name, a, matrix=False):
        if name in mut.get("drop", []):
            return
        a = np.ascontiguousarray(a, dtype=np.float32)
        ext = list(reversed(a.shape))
        if matrix and wtype == "f16":
            wr.tensor(name, ext, G.GGML_F16, a.astype("<f2").tobytes())
        else:
            wr.tensor(name, ext, G.GGML_F32, a.astype("<f4").tobytes())

    put("frontend.mel_filterbank", w["fb"].T)  # stored bin-major
    put("frontend.window", w["window"])
    s = "enc.subsampling."
    put(s + "dense_0.weight", w["dense0.w"])
    put(s + "dense_0.bias", w["dense0.b"])
    put(s + "conv_0.weight", w["conv0.w"])
    put(s + "conv_0.bias", w["conv0.b"])
    put(s + "conv_1.weight", w["conv1.w"])
    put(s + "conv_1.bias", w["conv1.b"])
    put(s + "dense_1.weight", w["dense1.w"])
    put(s + "dense_1.bias", w["dense1.b"])
    for i, p in enumerate(w["layers"]):
        for k, v in p.items():
            put("enc.blocks.%d.%s" % (i, k), v, k.endswith(MATRIX_SUFFIXES))
    put("enc.out_norm.weight", w["out_norm"])
    put("ctc.proj.weight", w["ctc.w"])
    put("ctc.proj.bias", w["ctc.b"])
    wr.write(path)
