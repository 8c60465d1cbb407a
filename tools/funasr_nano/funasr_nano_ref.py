"""A small PyTorch reference of the Fun-ASR-Nano speech model, for the library's tests.

Kaldi filter-bank features (HTK mel scale, Hamming window, pre-emphasis, samples scaled to 16-bit
range) are stacked at a low frame rate (lfr_m frames every lfr_n). The SAN-M encoder scales them by
sqrt(d_model), adds sinusoidal positions counted from 1, and runs a first layer without the attention
residual, the main stack, a layer norm, the "tp" stack and a final layer norm; each layer's attention
adds an FSMN memory (a depthwise convolution of the values over time, plus the values). The adaptor
is linear, ReLU, linear and pre-norm transformer blocks. The decoder is a causal language model (RMS
norms, per-head query/key norms, rotary positions, grouped-query attention, SwiGLU) whose head is the
token embedding; the adaptor rows, one a stacked frame, take the place of the audio positions of a
chat prompt. Weights are random from a seed; decoding is greedy.

Tensors are named as in the model file, in torch layout (Linear [out, in], FSMN kernel [D, 1, K]),
which is the byte order the file stores them in.
"""

import math
import os
import sys
import unicodedata

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
from whisper_ref import byte_alphabet  # noqa: E402

GEOMETRIES = {
    "micro": dict(n_blocks=3, tp_blocks=2, d_model=64, enc_heads=4, d_ff=128, kernel=11, num_mels=40, lfr_m=7,
                  lfr_n=6, ad_blocks=2, pre_ffn=96, ad_heads=4, ad_ffn=128, dec_layers=2, hidden=64, inter=128,
                  heads=4, kv_heads=2, head_dim=16, vocab=512, max_pos=2048, theta=1000000.0, eps=1e-6),
    # A few kilobytes: a seed for the model-file fuzzer.
    "nano": dict(n_blocks=2, tp_blocks=1, d_model=8, enc_heads=2, d_ff=8, kernel=3, num_mels=4, lfr_m=2, lfr_n=1,
                 ad_blocks=1, pre_ffn=8, ad_heads=2, ad_ffn=8, dec_layers=1, hidden=8, inter=8, heads=2,
                 kv_heads=1, head_dim=4, vocab=300, max_pos=512, theta=10000.0, eps=1e-6),
    # The published geometry: a 50 + 20 block SAN-M encoder of 512 over 80 mels x 7, a two-block adaptor
    # into 1024, and a 28-layer decoder of 1024 with a 151936-token vocabulary.
    "real": dict(n_blocks=50, tp_blocks=20, d_model=512, enc_heads=4, d_ff=2048, kernel=11, num_mels=80, lfr_m=7,
                 lfr_n=6, ad_blocks=2, pre_ffn=2048, ad_heads=8, ad_ffn=2048, dec_layers=28, hidden=1024,
                 inter=3072, heads=16, kv_heads=8, head_dim=128, vocab=151936, max_pos=40960, theta=1000000.0,
                 eps=1e-6),
}

WIN, HOP, SR = 400, 160, 16000
AD_EPS = 1e-5
MAX_NEW = 256

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
CORPUS = ("You are a helpful assistant. You are a helpful "
          "assistant. hello world the quick brown fox jumps over the lazy dog speech recognition turns "
          "spoken words into text hello world the speech the words")
PREFIX = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
SUFFIX = "<|im_end|>\n<|im_start|>assistant\n"


def d_input(g):
    return g["num_mels"] * g["lfr_m"]


# ----------------------------------------------------------------------------------------------
# Vocabulary and the byte-level BPE encoder with the qwen2 pre-tokenizer.

def vocabulary(n_vocab):
    alpha = byte_alphabet()
    tokens = [alpha[b] for b in range(256)]
    seen = set(tokens)
    merges = []
    # The chat roles come out of the encoder as whole tokens: they start a line in the prompt.
    pieces = pretokenize(CORPUS) + ["system", "user", "assistant"] * 3
    words = [[alpha[b] for b in p.encode()] for p in pieces]
    for _ in range(400):
        pairs = {}
        for w in words:
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] = pairs.get((a, b), 0) + 1
        if not pairs or len(tokens) >= n_vocab - len(SPECIALS):
            break
        (a, b), cnt = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        if cnt < 2:
            break
        merges.append(a + " " + b)
        j = a + b
        if j not in seen:
            tokens.append(j)
            seen.add(j)
        nw = []
        for w in words:
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    out.append(j)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            nw.append(out)
        words = nw
    types = [1] * len(tokens)
    k = 0
    while len(tokens) < n_vocab - len(SPECIALS):
        tokens.append("<|filler_%d|>" % k)
        types.append(1)
        k += 1
    for s in SPECIALS:
        tokens.append(s)
        types.append(3)
    assert len(tokens) == n_vocab
    return tokens, types, merges


def _letter(c):
    return unicodedata.category(c).startswith("L")


def _number(c):
    return unicodedata.category(c).startswith("N")


def pretokenize(text):
    """The qwen2 pre-tokenizer's pieces (its regular expression, alternative by alternative)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == "'" and i + 1 < n:
            for suf in ("re", "ve", "ll", "s", "t", "m", "d"):
                if text[i + 1:i + 1 + len(suf)].lower() == suf:
                    out.append(text[i:i + 1 + len(suf)])
                    i += 1 + len(suf)
                    break
            else:
                suf = None
            if suf is not None:
                continue
        j = i
        if not _letter(c) and not _number(c) and c not in "\r\n" and i + 1 < n and _letter(text[i + 1]):
            j = i + 1
        if _letter(text[j]):
            while j < n and _letter(text[j]):
                j += 1
            out.append(text[i:j])
            i = j
            continue
        if _number(c):
            out.append(c)
            i += 1
            continue
        j = i + 1 if c == " " else i
        if j < n and not text[j].isspace() and not _letter(text[j]) and not _number(text[j]):
            while j < n and not text[j].isspace() and not _letter(text[j]) and not _number(text[j]):
                j += 1
            while j < n and text[j] in "\r\n":
                j += 1
            out.append(text[i:j])
            i = j
            continue
        k = i
        while k < n and text[k].isspace():
            k += 1
        last_nl = max((p for p in range(i, k) if text[p] in "\r\n"), default=-1)
        if last_nl >= 0:
            out.append(text[i:last_nl + 1])
            i = last_nl + 1
            continue
        if k == n or k - i == 1:
            out.append(text[i:k])
            i = k
        else:
            out.append(text[i:k - 1])
            i = k - 1
    return out


def bpe_encode(tokens, merges, text):
    alpha = byte_alphabet()
    vocab = {t: i for i, t in enumerate(tokens)}
    rank = {tuple(m.split(" ")): r for r, m in enumerate(merges)}
    ids = []
    for piece in pretokenize(text):
        sym = [alpha[b] for b in piece.encode()]
        while len(sym) > 1:
            best = min(range(len(sym) - 1), key=lambda p: (rank.get((sym[p], sym[p + 1]), 1 << 30), p))
            if (sym[best], sym[best + 1]) not in rank:
                break
            sym[best:best + 2] = [sym[best] + sym[best + 1]]
        for s in sym:
            if s in vocab:
                ids.append(vocab[s])
            else:
                ids.extend(vocab[ch] for ch in s)
    return ids


def encode_with_specials(tokens, merges, text):
    vocab = {t: i for i, t in enumerate(tokens)}
    ids, at = [], 0
    while True:
        s, e = text.find("<|im_start|>", at), text.find("<|im_end|>", at)
        cands = [p for p in (s, e) if p >= 0]
        nxt = min(cands) if cands else -1
        stop = len(text) if nxt < 0 else nxt
        if stop > at:
            ids += bpe_encode(tokens, merges, text[at:stop])
        if nxt < 0:
            return ids
        marker = "<|im_end|>" if nxt == e else "<|im_start|>"
        ids.append(vocab[marker])
        at = nxt + len(marker)


def instruction(language=None, itn=False):
    s = ("语音转写成" + language) if language else "语音转写"
    if not itn:
        s += "，不进行文本规整"
    return s + "："


def prompt(tokens, merges, n_audio, language=None, itn=False):
    head = encode_with_specials(tokens, merges, PREFIX + instruction(language, itn))
    return head + [0] * n_audio + encode_with_specials(tokens, merges, SUFFIX), len(head)


def detokenize(tokens, ids):
    inv = {ch: b for b, ch in byte_alphabet().items()}
    out = bytearray()
    for i in ids:
        t = tokens[i]
        if t in SPECIALS:
            out += t.encode()
            continue
        for ch in t:
            if ch in inv:
                out.append(inv[ch])
            else:
                out += ch.encode()
    return out.decode("utf-8", errors="replace")


# ----------------------------------------------------------------------------------------------
# Front end (float64).

def fbank_lfr(x, num_mels, lfr_m, lfr_n):
    x = np.asarray(x, dtype=np.float64) * 32768.0
    if len(x) < WIN:
        return np.zeros((0, num_mels * lfr_m))
    T = (len(x) - WIN) // HOP + 1
    n_fft = 1
    while n_fft < WIN:
        n_fft *= 2
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)  # noqa: E731
    hz = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)  # noqa: E731
    lo, hi = mel(20.0), mel(SR / 2.0)
    step = (hi - lo) / (num_mels + 1)
    f = np.arange(n_fft // 2 + 1) * SR / n_fft
    fb = np.zeros((num_mels, n_fft // 2 + 1))
    for i in range(num_mels):
        left, centre, right = hz(lo + i * step), hz(lo + (i + 1) * step), hz(lo + (i + 2) * step)
        w = np.where(f <= centre, (f - left) / (centre - left), (right - f) / (right - centre))
        fb[i] = np.where((f > left) & (f < right), np.maximum(w, 0.0), 0.0)
    win = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(WIN) / (WIN - 1))
    feats = np.zeros((T, num_mels))
    for t in range(T):
        fr = x[t * HOP:t * HOP + WIN].copy()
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
    return out


# ----------------------------------------------------------------------------------------------
# Weights.

def make_weights(geometry, seed):
    g = GEOMETRIES[geometry]
    rng = np.random.default_rng(seed)
    Di, D, F, K = d_input(g), g["d_model"], g["d_ff"], g["kernel"]
    L, H, I, V, hd = g["hidden"], g["hidden"], g["inter"], g["vocab"], g["head_dim"]

    def mat(n_in, n_out, gain=1.0):  # torch layout [out, in]
        return (rng.standard_normal((n_out, n_in)) * gain / math.sqrt(n_in)).astype(np.float32)

    def vec(n, s=0.02, base=0.0):
        return (base + rng.standard_normal(n) * s).astype(np.float32)

    w = {}

    def sanm(p, d_in):
        w[p + "norm_attn.weight"], w[p + "norm_attn.bias"] = vec(d_in, 0.1, 1.0), vec(d_in, 0.1)
        w[p + "attn.qkv.weight"], w[p + "attn.qkv.bias"] = mat(d_in, 3 * D), vec(3 * D)
        w[p + "attn.out.weight"], w[p + "attn.out.bias"] = mat(D, D, 0.5), vec(D)
        w[p + "attn.fsmn.weight"] = (rng.standard_normal((D, 1, K)) * 0.15).astype(np.float32)
        w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"] = vec(D, 0.1, 1.0), vec(D, 0.1)
        w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"] = mat(D, F), vec(F)
        w[p + "ffn.fc2.weight"], w[p + "ffn.fc2.bias"] = mat(F, D, 0.5), vec(D)

    sanm("enc.encoders0.0.", Di)
    for i in range(g["n_blocks"] - 1):
        sanm("enc.encoders.%d." % i, D)
    w["enc.after_norm.weight"], w["enc.after_norm.bias"] = vec(D, 0.1, 1.0), vec(D, 0.1)
    for i in range(g["tp_blocks"]):
        sanm("enc.tp_encoders.%d." % i, D)
    w["enc.tp_norm.weight"], w["enc.tp_norm.bias"] = vec(D, 0.1, 1.0), vec(D, 0.1)
    w["adaptor.linear1.weight"], w["adaptor.linear1.bias"] = mat(D, g["pre_ffn"]), vec(g["pre_ffn"])
    w["adaptor.linear2.weight"], w["adaptor.linear2.bias"] = mat(g["pre_ffn"], L), vec(L)
    for i in range(g["ad_blocks"]):
        p = "adaptor.blocks.%d." % i
        w[p + "norm_attn.weight"], w[p + "norm_attn.bias"] = vec(L, 0.1, 1.0), vec(L, 0.1)
        for n in ("q", "k", "v"):
            w[p + "attn.%s.weight" % n], w[p + "attn.%s.bias" % n] = mat(L, L), vec(L)
        w[p + "attn.out.weight"], w[p + "attn.out.bias"] = mat(L, L, 0.5), vec(L)
        w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"] = vec(L, 0.1, 1.0), vec(L, 0.1)
        w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"] = mat(L, g["ad_ffn"]), vec(g["ad_ffn"])
        w[p + "ffn.fc2.weight"], w[p + "ffn.fc2.bias"] = mat(g["ad_ffn"], L, 0.5), vec(L)
    w["dec.token_embd.weight"] = rng.standard_normal((V, H)).astype(np.float32)
    for i in range(g["dec_layers"]):
        p = "dec.layers.%d." % i
        w[p + "norm_attn.weight"], w[p + "norm_ffn.weight"] = vec(H, 0.1, 1.0), vec(H, 0.1, 1.0)
        w[p + "attn.q.weight"] = mat(H, g["heads"] * hd)
        w[p + "attn.k.weight"] = mat(H, g["kv_heads"] * hd)
        w[p + "attn.v.weight"] = mat(H, g["kv_heads"] * hd)
        w[p + "attn.o.weight"] = mat(g["heads"] * hd, H, 2.0)
        w[p + "attn.q_norm.weight"], w[p + "attn.k_norm.weight"] = vec(hd, 0.1, 1.0), vec(hd, 0.1, 1.0)
        w[p + "ffn.gate.weight"] = mat(H, I)
        w[p + "ffn.up.weight"] = mat(H, I)
        w[p + "ffn.down.weight"] = mat(I, H, 2.0)
    # A scale of random sign: with the head tied to the embedding, a scale near one would make every
    # step repeat its input token.
    w["dec.output_norm.weight"] = rng.standard_normal(H).astype(np.float32)
    return w


def is_matrix(name):
    """Tensors stored in the file's weight type; norms, biases and the FSMN kernels stay F32."""
    return not (name.endswith(".bias") or "norm" in name or "fsmn" in name)


def storage_roundtrip(weights, wtype):
    if wtype == "f32":
        return dict(weights)
    return {n: (t.astype(np.float16).astype(np.float32) if is_matrix(n) else t) for n, t in weights.items()}


# ----------------------------------------------------------------------------------------------
# The model.

def sinusoids(d, rows):
    """Rows for positions 1 .. rows: sines then cosines; an odd width leaves its last value 0."""
    half = d // 2
    out = np.zeros((rows, d), dtype=np.float64)
    inv = np.exp(-math.log(10000.0) * np.arange(half) / (half - 1))
    a = np.arange(1, rows + 1, dtype=np.float64)[:, None] * inv[None, :]
    out[:, :half] = np.sin(a)
    out[:, half:2 * half] = np.cos(a)
    return torch.from_numpy(out.astype(np.float32))


def rms(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def rope(x, pos, theta):
    hd = x.shape[-1]
    half = hd // 2
    inv = theta ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    ang = pos.double()[:, None] * inv[None, :]
    c, s = torch.cos(ang).float()[:, None, :], torch.sin(ang).float()[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1)


class Reference:
    def __init__(self, weights, geometry):
        self.w = {k: torch.from_numpy(np.ascontiguousarray(v)) for k, v in weights.items()}
        self.g = GEOMETRIES[geometry]

    def lin(self, x, name, bias=True):
        y = x @ self.w[name + ".weight"].t()
        b = name + ".bias"
        return y + self.w[b] if bias and b in self.w else y

    def ln(self, x, name, eps):
        return torch.nn.functional.layer_norm(x, (x.shape[-1],), self.w[name + ".weight"], self.w[name + ".bias"],
                                              eps=eps)

    def sanm(self, x, p, residual):
        D, H, K = self.g["d_model"], self.g["enc_heads"], self.g["kernel"]
        dh = D // H
        T = x.shape[0]
        h = self.ln(x, p + "norm_attn", 1e-12)
        q, k, v = self.lin(h, p + "attn.qkv").split(D, dim=-1)
        pad = (K - 1) // 2
        mem = torch.nn.functional.conv1d(torch.nn.functional.pad(v.t()[None], (pad, pad)),
                                         self.w[p + "attn.fsmn.weight"], groups=D)[0].t() + v
        heads = lambda t: t.reshape(T, H, dh).transpose(0, 1)  # noqa: E731
        a = torch.softmax(heads(q) @ heads(k).transpose(1, 2) / math.sqrt(dh), dim=-1) @ heads(v)
        a = self.lin(a.transpose(0, 1).reshape(T, D), p + "attn.out") + mem
        x = x + a if residual else a
        f = torch.relu(self.lin(self.ln(x, p + "norm_ffn", 1e-12), p + "ffn.fc1"))
        return x + self.lin(f, p + "ffn.fc2")

    def encode(self, feats):
        """feats [T, d_input] -> encoder output [T, d_model]."""
        g = self.g
        x = torch.from_numpy(np.asarray(feats, dtype=np.float32))
        x = x * math.sqrt(g["d_model"]) + sinusoids(x.shape[1], x.shape[0])
        x = self.sanm(x, "enc.encoders0.0.", False)
        for i in range(g["n_blocks"] - 1):
            x = self.sanm(x, "enc.encoders.%d." % i, True)
        x = self.ln(x, "enc.after_norm", 1e-12)
        for i in range(g["tp_blocks"]):
            x = self.sanm(x, "enc.tp_encoders.%d." % i, True)
        return self.ln(x, "enc.tp_norm", 1e-12)

    def adapt(self, enc):
        g = self.g
        L, nh = g["hidden"], g["ad_heads"]
        dh = L // nh
        x = self.lin(torch.relu(self.lin(enc, "adaptor.linear1")), "adaptor.linear2")
        T = x.shape[0]
        for i in range(g["ad_blocks"]):
            p = "adaptor.blocks.%d." % i
            h = self.ln(x, p + "norm_attn", AD_EPS)
            heads = lambda t: t.reshape(T, nh, dh).transpose(0, 1)  # noqa: E731
            q, k, v = (heads(self.lin(h, p + "attn." + n)) for n in ("q", "k", "v"))
            a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(dh), dim=-1) @ v
            x = x + self.lin(a.transpose(0, 1).reshape(T, L), p + "attn.out")
            h = torch.relu(self.lin(self.ln(x, p + "norm_ffn", AD_EPS), p + "ffn.fc1"))
            x = x + self.lin(h, p + "ffn.fc2")
        return x

    def decoder(self, x, pos, cache):
        g, w = self.g, self.w
        nh, nkv, hd, eps = g["heads"], g["kv_heads"], g["head_dim"], g["eps"]
        T = x.shape[0]
        for i in range(g["dec_layers"]):
            p = "dec.layers.%d." % i
            h = rms(x, w[p + "norm_attn.weight"], eps)
            q = rms(self.lin(h, p + "attn.q", False).reshape(T, nh, hd), w[p + "attn.q_norm.weight"], eps)
            k = rms(self.lin(h, p + "attn.k", False).reshape(T, nkv, hd), w[p + "attn.k_norm.weight"], eps)
            v = self.lin(h, p + "attn.v", False).reshape(T, nkv, hd)
            q, k = rope(q, pos, g["theta"]), rope(k, pos, g["theta"])
            if len(cache) <= i:
                cache.append([k, v])
            else:
                cache[i][0] = torch.cat([cache[i][0], k])
                cache[i][1] = torch.cat([cache[i][1], v])
            k, v = cache[i]
            rep = nh // nkv
            kk = k.repeat_interleave(rep, dim=1).transpose(0, 1)
            vv = v.repeat_interleave(rep, dim=1).transpose(0, 1)
            s = q.transpose(0, 1) @ kk.transpose(1, 2) / math.sqrt(hd)
            n_k = kk.shape[1]
            qpos = torch.arange(n_k - T, n_k)[:, None]
            s = s.masked_fill(torch.arange(n_k)[None, :] > qpos, float("-inf"))
            a = (torch.softmax(s, dim=-1) @ vv).transpose(0, 1).reshape(T, nh * hd)
            x = x + self.lin(a, p + "attn.o", False)
            h = rms(x, w[p + "norm_ffn.weight"], eps)
            f = torch.nn.functional.silu(self.lin(h, p + "ffn.gate", False)) * self.lin(h, p + "ffn.up", False)
            x = x + self.lin(f, p + "ffn.down", False)
        return rms(x, w["dec.output_norm.weight"], eps) @ w["dec.token_embd.weight"].t()

    def greedy(self, audio_rows, ids, prefix_len, eos, max_new=MAX_NEW):
        """Prefill the prompt (audio rows in place of the placeholders), then greedy steps. Returns the
        tokens, the first logits, whether the end token came, and the smallest top-1/top-2 gap."""
        emb = self.w["dec.token_embd.weight"][torch.tensor(ids)]
        n = audio_rows.shape[0]
        x = torch.cat([emb[:prefix_len], audio_rows, emb[prefix_len + n:]]) if n > 0 else emb
        cache = []
        logits = self.decoder(x, torch.arange(len(ids)), cache)[-1]
        first = logits.clone()
        out, gap, pos = [], float("inf"), len(ids)
        while True:
            top = torch.topk(logits, 2).values
            gap = min(gap, float(top[0] - top[1]))
            t = int(torch.argmax(logits))
            out.append(t)
            if t == eos or len(out) >= max_new:
                break
            logits = self.decoder(self.w["dec.token_embd.weight"][t][None], torch.tensor([pos]), cache)[-1]
            pos += 1
        return out, first, out[-1] == eos, gap


def audio_token_count(t_lfr):
    """Every adaptor row is an audio position: neither the encoder nor the adaptor drops frames."""
    return max(0, t_lfr)
