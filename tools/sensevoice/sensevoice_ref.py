"""PyTorch reference of the SenseVoice family: Kaldi filter-bank features with low-frame-rate
stacking and CMVN, the four prefix frames, the SAN-M encoder (self-attention plus an FSMN memory
block), the CTC head and the greedy CTC decode. Random weights at a chosen geometry, written as a
GGUF file with the keys and tensor names the speech library's loader reads.
"""

import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
import gguf_write as G  # noqa: E402

GEOMETRIES = {
    # the released small model
    "small": dict(n_blocks=50, tp_blocks=20, d_model=512, n_heads=4, d_ff=2048, kernel=11,
                  num_mels=80, lfr_m=7, lfr_n=6, vocab=25055),
    # test geometries
    "micro": dict(n_blocks=3, tp_blocks=2, d_model=64, n_heads=4, d_ff=128, kernel=11,
                  num_mels=80, lfr_m=7, lfr_n=6, vocab=120),
    # the loader fuzzer's seed file
    "seed": dict(n_blocks=2, tp_blocks=1, d_model=8, n_heads=2, d_ff=8, kernel=3,
                 num_mels=4, lfr_m=2, lfr_n=1, vocab=36),
    "narrow": dict(n_blocks=2, tp_blocks=0, d_model=48, n_heads=2, d_ff=96, kernel=5,
                   num_mels=40, lfr_m=3, lfr_n=2, vocab=96),
}

# Rows of the prefix table (the released model's choice).
SPECIAL = dict(lang_auto=0, lang_zh=3, lang_en=4, lang_yue=7, lang_ja=11, lang_ko=12, lang_nospeech=13,
               withitn=14, woitn=15)
CONTROL = ["<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>", "<|HAPPY|>", "<|SAD|>",
           "<|NEUTRAL|>", "<|EMO_UNKNOWN|>", "<|Speech|>", "<|BGM|>", "<|withitn|>", "<|woitn|>"]
PIECES = ["\u2581the", "\u2581a", "\u2581of", "\u2581to", "\u2581and", "\u2581is", "\u2581it", "\u2581in",
          "\u2581hello", "\u2581world", "\u2581speech", "ing", "ed", "s", "er", "ly", "\u2581"]
LANGUAGES = ["auto", "zh", "en", "yue", "ja", "ko"]


def vocabulary(n):
    """<unk> (the CTC blank) <s> </s>, the control tags, then word pieces up to n tokens."""
    toks = ["<unk>", "<s>", "</s>"] + CONTROL + PIECES
    letters = "abcdefghijklmnopqrstuvwxyz"
    i = 0
    while len(toks) < n:
        toks.append(("\u2581" if i % 3 == 0 else "") + letters[i % 26] + letters[(i // 26) % 26] + str(i))
        i += 1
    toks = toks[:n]
    types = [3 if (t.startswith("<|") or t in ("<s>", "</s>")) else 1 for t in toks]
    types[0] = 2
    return toks, types


# ---- front end (float64, as the front end's own test reference)
def fbank_lfr(x, num_mels, lfr_m, lfr_n, shift, scale, L=400, S=160, sr=16000):
    x = np.asarray(x, dtype=np.float64) * 32768.0
    if len(x) < L:
        return np.zeros((0, num_mels * lfr_m))
    T = (len(x) - L) // S + 1
    n_fft = 1
    while n_fft < L:
        n_fft *= 2
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)
    lo, hi = mel(20.0), mel(sr / 2.0)
    step = (hi - lo) / (num_mels + 1)
    f = np.arange(n_fft // 2 + 1) * sr / n_fft
    fb = np.zeros((num_mels, n_fft // 2 + 1))
    for i in range(num_mels):
        left, centre, right = hz(lo + i * step), hz(lo + (i + 1) * step), hz(lo + (i + 2) * step)
        w = np.where(f <= centre, (f - left) / (centre - left), (right - f) / (right - centre))
        fb[i] = np.where((f > left) & (f < right), np.maximum(w, 0.0), 0.0)
    win = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(L) / (L - 1))
    feats = np.zeros((T, num_mels))
    for t in range(T):
        fr = x[t * S:t * S + L].copy()
        fr -= fr.mean()
        fr[1:] = fr[1:] - 0.97 * fr[:-1]
        fr[0] *= 1.0 - 0.97
        spec = np.fft.rfft(fr * win, n=n_fft)
        feats[t] = np.log(np.maximum(fb @ (spec.real ** 2 + spec.imag ** 2), 1.1920929e-7))
    T_lfr = -(-T // lfr_n)
    out = np.zeros((T_lfr, num_mels * lfr_m))
    for h in range(T_lfr):
        for j in range(lfr_m):
            k = min(max(h * lfr_n + j - (lfr_m - 1) // 2, 0), T - 1)
            out[h, j * num_mels:(j + 1) * num_mels] = feats[k]
    return (out + shift) * scale


# ---- weights
def make_weights(geometry, seed):
    g = GEOMETRIES[geometry]
    rng = np.random.default_rng(seed)
    Di, D, F, K, V = g["num_mels"] * g["lfr_m"], g["d_model"], g["d_ff"], g["kernel"], g["vocab"]

    def mat(n_in, n_out, gain=1.0):  # torch layout [out, in]
        return (rng.standard_normal((n_out, n_in)) * gain / math.sqrt(n_in)).astype(np.float32)

    def vec(n, s=0.02, base=0.0):
        return (base + rng.standard_normal(n) * s).astype(np.float32)

    def layer(d_in):
        return {
            "norm_attn.weight": vec(d_in, 0.1, 1.0), "norm_attn.bias": vec(d_in, 0.1),
            "attn.qkv.weight": mat(d_in, 3 * D), "attn.qkv.bias": vec(3 * D),
            "attn.out.weight": mat(D, D, 0.5), "attn.out.bias": vec(D),
            "attn.fsmn.weight": (rng.standard_normal((D, 1, K)) * 0.15).astype(np.float32),
            "norm_ffn.weight": vec(D, 0.1, 1.0), "norm_ffn.bias": vec(D, 0.1),
            "ffn.fc1.weight": mat(D, F), "ffn.fc1.bias": vec(F),
            "ffn.fc2.weight": mat(F, D, 0.5), "ffn.fc2.bias": vec(D),
        }

    w = {"geometry": geometry}
    # CMVN as the released model stores it: minus the mean, then the inverse deviation.
    w["cmvn.shift"] = (-10.0 - rng.standard_normal(Di) * 2.0).astype(np.float32)
    w["cmvn.scale"] = (0.25 + rng.random(Di) * 0.1).astype(np.float32)
    w["embed"] = (rng.standard_normal((16, Di)) * 0.5).astype(np.float32)
    w["encoders0"] = [layer(Di)]
    w["encoders"] = [layer(D) for _ in range(g["n_blocks"] - 1)]
    w["after_norm.weight"], w["after_norm.bias"] = vec(D, 0.1, 1.0), vec(D, 0.1)
    w["tp_encoders"] = [layer(D) for _ in range(g["tp_blocks"])]
    w["tp_norm.weight"], w["tp_norm.bias"] = vec(D, 0.1, 1.0), vec(D, 0.1)
    # A wide head and a blank bias so that decisions have clear margins and blanks separate tokens.
    w["ctc.weight"] = mat(D, V, 4.0)
    b = vec(V, 0.5)
    b[0] += 3.0
    w["ctc.bias"] = b
    return w


MATRIX_SUFFIXES = ("attn.qkv.weight", "attn.out.weight", "ffn.fc1.weight", "ffn.fc2.weight")
# Stored as F16 in an F16 model too (the loader accepts F32 or F16 for the FSMN kernel).
F16_SUFFIXES = MATRIX_SUFFIXES + ("attn.fsmn.weight",)


def storage_roundtrip(w, wtype):
    """The weights as the engine sees them after F16 storage of the matrices."""
    if wtype == "f32":
        return w
    out = dict(w)
    conv = lambda a: a.astype(np.float16).astype(np.float32)
    for key in ("encoders0", "encoders", "tp_encoders"):
        out[key] = [{k: (conv(v) if k in F16_SUFFIXES else v) for k, v in l.items()} for l in w[key]]
    out["ctc.weight"] = conv(w["ctc.weight"])
    return out


# ---- encoder
class Reference:
    def __init__(self, w):
        g = GEOMETRIES[w["geometry"]]
        self.g = g
        self.w = {k: (torch.from_numpy(v) if isinstance(v, np.ndarray) else v) for k, v in w.items()}
        for key in ("encoders0", "encoders", "tp_encoders"):
            self.w[key] = [{k: torch.from_numpy(v) for k, v in l.items()} for l in w[key]]

    @staticmethod
    def ln(x, wt, b):
        return torch.nn.functional.layer_norm(x, (x.shape[-1],), wt, b, eps=1e-12)

    def attention(self, x, p, mask):
        """x [B, T, d_in]; mask [B, T] of 1 (valid) and 0 (padding) or None."""
        B, T, _ = x.shape
        D, H, K = self.g["d_model"], self.g["n_heads"], self.g["kernel"]
        dh = D // H
        qkv = x @ p["attn.qkv.weight"].T + p["attn.qkv.bias"]
        q, k, v = qkv.split(D, dim=-1)
        vin = v if mask is None else v * mask[:, :, None]
        pad = (K - 1) // 2
        mem = torch.nn.functional.conv1d(torch.nn.functional.pad(vin.transpose(1, 2), (pad, K - 1 - pad)),
                                         p["attn.fsmn.weight"], groups=D).transpose(1, 2)
        mem = mem + v
        heads = lambda t: t.reshape(B, T, H, dh).transpose(1, 2)
        s = (heads(q) * dh ** -0.5) @ heads(k).transpose(-1, -2)
        if mask is not None:
            s = s.masked_fill(mask[:, None, None, :] == 0, -1e30)
        a = torch.softmax(s, dim=-1) @ heads(v)
        a = a.transpose(1, 2).reshape(B, T, D)
        return a @ p["attn.out.weight"].T + p["attn.out.bias"] + mem

    def ffn(self, x, p):
        h = torch.relu(x @ p["ffn.fc1.weight"].T + p["ffn.fc1.bias"])
        return h @ p["ffn.fc2.weight"].T + p["ffn.fc2.bias"]

    def layer(self, x, p, mask, residual):
        a = self.attention(self.ln(x, p["norm_attn.weight"], p["norm_attn.bias"]), p, mask)
        h = x + a if residual else a
        return h + self.ffn(self.ln(h, p["norm_ffn.weight"], p["norm_ffn.bias"]), p)

    def prefix(self, language, itn):
        lid = {"zh": SPECIAL["lang_zh"], "en": SPECIAL["lang_en"], "yue": SPECIAL["lang_yue"],
               "ja": SPECIAL["lang_ja"], "ko": SPECIAL["lang_ko"],
               "nospeech": SPECIAL["lang_nospeech"]}.get(language or "auto", SPECIAL["lang_auto"])
        rows = [lid, 1, 2, SPECIAL["withitn"] if itn else SPECIAL["woitn"]]
        return self.w["embed"][rows]

    def encode(self, feats, language=None, itn=False, lengths=None):
        """feats [B, T, d_input] (padded); returns the tp-norm output and CTC log-probabilities."""
        feats = torch.as_tensor(feats, dtype=torch.float32)
        if feats.dim() == 2:
            feats = feats[None]
        B, T, Di = feats.shape
        x = torch.cat([self.prefix(language, itn)[None].expand(B, 4, Di), feats], dim=1)
        x = x * math.sqrt(self.g["d_model"])
        pos = torch.arange(1, T + 5, dtype=torch.float32)[:, None]
        inv = torch.exp(torch.arange(Di // 2, dtype=torch.float32) * -(math.log(10000.0) / (Di / 2 - 1)))
        x = x + torch.cat([torch.sin(pos * inv), torch.cos(pos * inv)], dim=1)
        mask = None
        if lengths is not None:
            mask = (torch.arange(T + 4)[None, :] < torch.as_tensor(lengths)[:, None] + 4).float()
        x = self.layer(x, self.w["encoders0"][0], mask, False)
        for p in self.w["encoders"]:
            x = self.layer(x, p, mask, True)
        x = self.ln(x, self.w["after_norm.weight"], self.w["after_norm.bias"])
        for p in self.w["tp_encoders"]:
            x = self.layer(x, p, mask, True)
        x = self.ln(x, self.w["tp_norm.weight"], self.w["tp_norm.bias"])
        logits = x @ self.w["ctc.weight"].T + self.w["ctc.bias"]
        return x, torch.log_softmax(logits, dim=-1)


def greedy_ctc(log_probs):
    """Collapsed ids (blank 0 dropped) and the smallest top-1 / top-2 gap over the frames."""
    lp = torch.as_tensor(log_probs)
    top = torch.topk(lp, 2, dim=-1).values
    gap = float((top[:, 0] - top[:, 1]).min())
    ids, prev = [], -1
    for t in torch.argmax(lp, dim=-1).tolist():
        if t == 0:
            prev = -1
            continue
        if t != prev:
            ids.append(int(t))
        prev = t
    return ids, gap


# ---- GGUF
def write_gguf(path, w, wtype="f32", mutate=None, tokens=None, name=None):
    """tokens: the vocabulary (by default vocabulary()'s); "<|...|>", "<s>" and "</s>" are control
    tokens and the first, the CTC blank, is the unknown token."""
    g = GEOMETRIES[w["geometry"]]
    Di, D = g["num_mels"] * g["lfr_m"], g["d_model"]
    if tokens is None:
        toks, types = vocabulary(g["vocab"])
    else:
        toks = list(tokens)
        types = [3 if (t.startswith("<|") or t in ("<s>", "</s>")) else 1 for t in toks]
        types[0] = 2
    assert len(toks) == g["vocab"]
    wr = G.GGUFWriter()
    wr.string("general.architecture", "sensevoice")
    wr.string("general.name", name or "SenseVoice test model (%s)" % w["geometry"])
    wr.array("general.languages", G.T_STRING, LANGUAGES)
    kv_u32 = {
        "stt.sensevoice.encoder.n_blocks": g["n_blocks"], "stt.sensevoice.encoder.tp_blocks": g["tp_blocks"],
        "stt.sensevoice.encoder.d_model": D, "stt.sensevoice.encoder.d_input": Di,
        "stt.sensevoice.encoder.n_heads": g["n_heads"], "stt.sensevoice.encoder.d_ff": g["d_ff"],
        "stt.sensevoice.encoder.kernel_size": g["kernel"], "stt.sensevoice.encoder.sanm_shift": 0,
    }
    for k, v in SPECIAL.items():
        kv_u32["stt.sensevoice.special." + k] = v
    kv_u32.update({"stt.frontend.num_mels": g["num_mels"], "stt.frontend.sample_rate": 16000,
                   "stt.frontend.n_fft": 512, "stt.frontend.win_length": 400, "stt.frontend.hop_length": 160,
                   "stt.frontend.lfr_m": g["lfr_m"], "stt.frontend.lfr_n": g["lfr_n"]})
    mut = mutate or {}
    for k, v in kv_u32.items():
        wr.u32(k, mut.get(k, v))
    strings = {"stt.sensevoice.encoder.attention_type": "sanm", "stt.frontend.type": "kaldi_fbank_lfr",
               "stt.frontend.window": "hamming", "stt.frontend.normalize": "per_feature",
               "stt.frontend.fbank_style": "kaldi_htk"}
    for k, v in strings.items():
        wr.string(k, mut.get(k, v))
    wr.bool("stt.sensevoice.encoder.normalize_before", True)
    wr.f32("stt.frontend.dither", 0.0)
    wr.bool("stt.frontend.upscale_samples", True)
    wr.bool("stt.frontend.snip_edges", True)
    if "variant" in mut:
        wr.string("stt.variant", mut["variant"])
    for k in mut.get("remove", []):
        wr.remove(k)
    wr.string("tokenizer.ggml.model", "bpe")
    wr.array("tokenizer.ggml.tokens", G.T_STRING, toks[:mut.get("n_tokens", len(toks))])
    wr.array("tokenizer.ggml.token_type", G.T_INT32, types[:mut.get("n_tokens", len(toks))])

    def put(name, a, matrix=False):
        if name in mut.get("drop", []):
            return
        a = np.ascontiguousarray(a, dtype=np.float32)
        ext = list(reversed(a.shape))
        if name in mut.get("reshape", {}):
            a, ext = mut["reshape"][name](a)
        if matrix and wtype == "f16":
            wr.tensor(name, ext, G.GGML_F16, a.astype("<f2").tobytes())
        else:
            wr.tensor(name, ext, G.GGML_F32, a.astype("<f4").tobytes())

    put("frontend.cmvn.shift", w["cmvn.shift"])
    put("frontend.cmvn.scale", w["cmvn.scale"])
    put("enc.embed.weight", w["embed"])

    def layer(prefix, p):
        for k, v in p.items():
            put(prefix + "." + k, v, k in F16_SUFFIXES)

    layer("enc.encoders0.0", w["encoders0"][0])
    for i, p in enumerate(w["encoders"]):
        layer("enc.encoders.%d" % i, p)
    put("enc.after_norm.weight", w["after_norm.weight"])
    put("enc.after_norm.bias", w["after_norm.bias"])
    for i, p in enumerate(w["tp_encoders"]):
        layer("enc.tp_encoders.%d" % i, p)
    put("enc.tp_norm.weight", w["tp_norm.weight"])
    put("enc.tp_norm.bias", w["tp_norm.bias"])
    put("ctc.head.weight", w["ctc.weight"], True)
    put("ctc.head.bias", w["ctc.bias"])
    wr.write(path)
