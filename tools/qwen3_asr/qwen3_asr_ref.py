"""A small PyTorch reference of the Qwen3-ASR speech model, for the library's tests.

The audio encoder cuts the log-mel matrix into chunks of 2 x n_window frames, runs three stride-2
3x3 convolutions with GELU over each chunk, flattens channel and frequency into one feature per time
step, adds sinusoidal positions that restart in every chunk, and runs pre-norm transformer blocks
over the audio tokens of all chunks, then a layer norm and a two-layer projection. The decoder is a
Qwen3 causal language model (RMS norms, per-head query/key norms, rotary positions, grouped-query
attention, SwiGLU) with the head tied to the token embedding; the audio embeddings replace the
placeholder tokens of a chat prompt. Weights are random from a seed; decoding is greedy.

Tensors are named as in the model file, in torch layout (Linear [out, in], Conv2d [out, in, kh, kw]),
which is the byte order the file stores them in.
"""

import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
from whisper_ref import byte_alphabet  # noqa: E402

GEOMETRIES = {
    "micro": dict(enc_layers=2, d_model=64, enc_heads=4, enc_ffn=128, mels=32, dh=8, n_window=50,
                  dec_layers=2, hidden=64, inter=128, heads=4, kv_heads=2, head_dim=16, sections=(2, 3, 3),
                  max_pos=2048, vocab=512, theta=1000000.0, eps=1e-6),
    # A few kilobytes: a seed for the model-file fuzzer.
    "nano": dict(enc_layers=1, d_model=8, enc_heads=2, enc_ffn=8, mels=8, dh=2, n_window=4, dec_layers=1,
                 hidden=8, inter=8, heads=2, kv_heads=1, head_dim=4, sections=(1, 1, 0), max_pos=512, vocab=336,
                 theta=10000.0, eps=1e-6),
    # The published 0.6B geometry: 18 encoder blocks of 896 over 128 mels, a 28-layer decoder of 1024.
    "real": dict(enc_layers=18, d_model=896, enc_heads=14, enc_ffn=3584, mels=128, dh=480, n_window=50,
                 dec_layers=28, hidden=1024, inter=3072, heads=16, kv_heads=8, head_dim=128,
                 sections=(24, 20, 20), max_pos=65536, vocab=151936, theta=1000000.0, eps=1e-6),
}

N_FFT, HOP, WIN = 400, 160, 400
LN_EPS = 1e-5
MAX_NEW = 256
FIRST_AUDIO = 9

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_pad|>", "<|audio_end|>",
            "<asr_text>"]
CORPUS = ("language English language German language French system user assistant system user assistant "
          "hello world the quick brown fox jumps over the lazy dog speech recognition turns spoken words "
          "into text hello world the speech the words language English German French")


def f3(mels):
    return (((mels + 1) // 2 + 1) // 2 + 1) // 2


# ----------------------------------------------------------------------------------------------
# Vocabulary: the byte-level alphabet, merges learned greedily from a small text (so that the words
# of the prompt and of the language header are single tokens), fillers, then the special tokens.

def vocabulary(n_vocab):
    alpha = byte_alphabet()
    tokens = [alpha[b] for b in range(256)]
    seen = set(tokens)
    merges = []
    words = []
    for i, w in enumerate(CORPUS.split()):
        text = w if w in ("language", "system", "user", "assistant") else " " + w
        words.append([alpha[b] for b in text.encode()])
    for _ in range(400):
        pairs = {}
        for w in words:
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] = pairs.get((a, b), 0) + 1
        if not pairs:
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


def token_ids(tokens):
    return {t: i for i, t in enumerate(tokens)}


def chat_ids(tokens):
    ids = token_ids(tokens)
    return dict(im_start=ids["<|im_start|>"], im_end=ids["<|im_end|>"], newline=ids["\u010a"],
                system=ids["system"], user=ids["user"], assistant=ids["assistant"],
                audio_start=ids["<|audio_start|>"], audio=ids["<|audio_pad|>"], audio_end=ids["<|audio_end|>"],
                marker=ids["<asr_text>"], endoftext=ids["<|endoftext|>"])


def hint_ids(tokens, name):
    ids = token_ids(tokens)
    return [ids["language"], ids["\u0120" + name], ids["<asr_text>"]]


def prompt(c, n_audio, hint=None):
    p = [c["im_start"], c["system"], c["newline"], c["im_end"], c["newline"], c["im_start"], c["user"],
         c["newline"], c["audio_start"]]
    p += [c["audio"]] * n_audio
    p += [c["audio_end"], c["im_end"], c["newline"], c["im_start"], c["assistant"], c["newline"]]
    return p + list(hint or [])


def detokenize(tokens, ids):
    inv = {ch: b for b, ch in byte_alphabet().items()}
    out = bytearray()
    for i in ids:
        t = tokens[i]
        if t.startswith("<") and len(t) > 1 and t in SPECIALS:
            out += t.encode()
        else:
            for ch in t:
                if ch in inv:
                    out.append(inv[ch])
                else:
                    out += ch.encode()
    return out.decode("utf-8", errors="replace")


# ----------------------------------------------------------------------------------------------
# Front end: centred STFT with reflection, the window and filter bank stored in the model file,
# log10, the utterance maximum minus 8 as the floor, (x + 4) / 4, the last frame dropped.

def filterbank(n_mels):
    def mel(f):
        return f / (200.0 / 3) if f < 1000 else 15.0 + math.log(f / 1000.0) / (math.log(6.4) / 27.0)

    def hz(m):
        return m * (200.0 / 3) if m < 15.0 else 1000.0 * math.exp((m - 15.0) * (math.log(6.4) / 27.0))

    lo, hi = mel(0.0), mel(8000.0)
    edges = [hz(lo + (hi - lo) * i / (n_mels + 1)) for i in range(n_mels + 2)]
    nb = N_FFT // 2 + 1
    fb = np.zeros((n_mels, nb), dtype=np.float64)
    for m in range(n_mels):
        for k in range(nb):
            f = k * 16000.0 / N_FFT
            up = (f - edges[m]) / (edges[m + 1] - edges[m])
            down = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1])
            fb[m, k] = max(0.0, min(up, down)) * 2.0 / (edges[m + 2] - edges[m])
    return fb.astype(np.float32)


def window():
    i = np.arange(WIN, dtype=np.float64)
    return (0.5 - 0.5 * np.cos(2.0 * math.pi * i / WIN)).astype(np.float32)


def log_mel(samples, fb, win):
    x = np.asarray(samples, dtype=np.float32).astype(np.float64)
    n = len(x)
    half = N_FFT // 2
    padded = np.concatenate([x[1:half + 1][::-1], x, x[n - 1 - half:n - 1][::-1]])
    n_frames = n // HOP + 1
    idx = np.arange(N_FFT)[None, :] + HOP * np.arange(n_frames)[:, None]
    frames = padded[idx] * win.astype(np.float64)[None, :]
    spec = np.fft.rfft(frames, axis=1)
    power = spec.real ** 2 + spec.imag ** 2
    mel = fb.astype(np.float64) @ power.T
    logm = np.log10(np.maximum(mel, 1e-10)).astype(np.float32).astype(np.float64)[:, :-1]
    top = logm.max()
    return ((np.maximum(logm, top - 8.0) + 4.0) / 4.0).astype(np.float32)


# ----------------------------------------------------------------------------------------------
# Weights.

def make_weights(geometry, seed):
    g = GEOMETRIES[geometry]
    E, O, H, I, V = g["d_model"], g["hidden"], g["hidden"], g["inter"], g["vocab"]
    dh, hd = g["dh"], g["head_dim"]
    gen = torch.Generator().manual_seed(seed)

    def randn(*shape, std=1.0):
        return torch.randn(*shape, generator=gen, dtype=torch.float32) * std

    def lin(o, i, gain=1.0):
        return randn(o, i, std=gain / math.sqrt(i))

    def scale(n):
        return 1.0 + randn(n, std=0.1)

    w = {}
    cin = 1
    for i in range(3):
        w["enc.conv.%d.weight" % i] = randn(dh, cin, 3, 3, std=1.5 / math.sqrt(cin * 9))
        w["enc.conv.%d.bias" % i] = randn(dh, std=0.05)
        cin = dh
    w["enc.conv_out.weight"] = lin(E, dh * f3(g["mels"]))
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        w[p + "norm_attn.weight"] = scale(E)
        w[p + "norm_attn.bias"] = randn(E, std=0.05)
        for n in ("q", "k", "v"):
            w[p + "attn.%s.weight" % n] = lin(E, E)
            w[p + "attn.%s.bias" % n] = randn(E, std=0.05)
        w[p + "attn.out.weight"] = lin(E, E, 0.5)
        w[p + "attn.out.bias"] = randn(E, std=0.05)
        w[p + "norm_ffn.weight"] = scale(E)
        w[p + "norm_ffn.bias"] = randn(E, std=0.05)
        w[p + "ffn.fc1.weight"] = lin(g["enc_ffn"], E)
        w[p + "ffn.fc1.bias"] = randn(g["enc_ffn"], std=0.05)
        w[p + "ffn.fc2.weight"] = lin(E, g["enc_ffn"], 0.5)
        w[p + "ffn.fc2.bias"] = randn(E, std=0.05)
    w["enc.ln_post.weight"] = scale(E)
    w["enc.ln_post.bias"] = randn(E, std=0.05)
    w["enc.proj1.weight"] = lin(E, E)
    w["enc.proj1.bias"] = randn(E, std=0.05)
    w["enc.proj2.weight"] = lin(O, E)
    w["enc.proj2.bias"] = randn(O, std=0.05)
    w["dec.token_embd.weight"] = randn(V, H)
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_attn.weight"] = scale(H)
        w[p + "norm_ffn.weight"] = scale(H)
        w[p + "attn.q.weight"] = lin(g["heads"] * hd, H)
        w[p + "attn.k.weight"] = lin(g["kv_heads"] * hd, H)
        w[p + "attn.v.weight"] = lin(g["kv_heads"] * hd, H)
        w[p + "attn.o.weight"] = lin(H, g["heads"] * hd, 2.0)
        w[p + "attn.q_norm.weight"] = scale(hd)
        w[p + "attn.k_norm.weight"] = scale(hd)
        w[p + "ffn.gate.weight"] = lin(I, H)
        w[p + "ffn.up.weight"] = lin(I, H)
        w[p + "ffn.down.weight"] = lin(H, I, 2.0)
    # A scale of random sign: with the head tied to the embedding, a scale near one would make every
    # step repeat its input token.
    w["dec.output_norm.weight"] = randn(H)
    return w


def is_matrix(name):
    """Tensors stored in the file's weight type; norms, biases and the convolutions stay F32."""
    return not (name.endswith(".bias") or "norm" in name or "ln_post" in name or name.startswith("enc.conv."))


def storage_roundtrip(weights, wtype):
    if wtype == "f32":
        return dict(weights)
    return {n: (t.half().float() if is_matrix(n) else t) for n, t in weights.items()}


# ----------------------------------------------------------------------------------------------
# The model.

def chunk_geometry(n_frames, n_window):
    cf = 2 * n_window
    nc = (n_frames + cf - 1) // cf
    last = n_frames - (nc - 1) * cf
    a = lambda x: (x + 1) // 2  # noqa: E731
    tpc = ((n_window + 1) // 2 + 1) // 2
    return dict(chunk_frames=cf, n_chunks=nc, last_chunk_frames=last, tokens_per_chunk=tpc,
                valid_tokens=a(a(a(last))) + (nc - 1) * tpc)


def sinusoids(d, rows):
    half = d // 2
    inc = math.log(10000.0) / (half - 1)
    w = np.exp(-inc * np.arange(half, dtype=np.float64))
    a = np.arange(rows, dtype=np.float64)[:, None] * w[None, :]
    return torch.from_numpy(np.concatenate([np.sin(a), np.cos(a)], axis=1).astype(np.float32))


def rms(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def rope(x, pos, theta):
    # x [T, heads, hd]; pairs (i, i + hd/2)
    hd = x.shape[-1]
    half = hd // 2
    inv = theta ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    ang = pos.double()[:, None] * inv[None, :]
    c, s = torch.cos(ang).float()[:, None, :], torch.sin(ang).float()[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1)


class Reference:
    def __init__(self, weights, geometry):
        self.w = weights
        self.g = GEOMETRIES[geometry]

    def lin(self, x, name, bias=True):
        y = x @ self.w[name + ".weight"].t()
        b = name + ".bias"
        return y + self.w[b] if bias and b in self.w else y

    def encode(self, mel):
        """mel: band-major [n_mels, frames] numpy -> audio embeddings [valid_tokens, output_dim]."""
        g, w = self.g, self.w
        n_mels, n_frames = mel.shape
        geo = chunk_geometry(n_frames, g["n_window"])
        cf, nc = geo["chunk_frames"], geo["n_chunks"]
        x = torch.zeros(nc, 1, n_mels, cf)
        m = torch.from_numpy(np.ascontiguousarray(mel))
        for c in range(nc):
            seg = m[:, c * cf:(c + 1) * cf]
            x[c, 0, :, :seg.shape[1]] = seg
        for i in range(3):
            x = torch.nn.functional.conv2d(x, w["enc.conv.%d.weight" % i], w["enc.conv.%d.bias" % i], stride=2,
                                           padding=1)
            x = torch.nn.functional.gelu(x)
        b, c, f, t = x.shape
        x = x.permute(0, 3, 1, 2).reshape(b, t, c * f)
        x = x @ w["enc.conv_out.weight"].t()
        x = x + sinusoids(g["d_model"], t)[None]
        x = x.reshape(b * t, -1)[:geo["valid_tokens"]]
        E, nh = g["d_model"], g["enc_heads"]
        hd = E // nh
        for i in range(g["enc_layers"]):
            p = "enc.blocks.%d." % i
            h = torch.nn.functional.layer_norm(x, (E,), w[p + "norm_attn.weight"], w[p + "norm_attn.bias"], LN_EPS)
            q = self.lin(h, p + "attn.q").reshape(-1, nh, hd).transpose(0, 1)
            k = self.lin(h, p + "attn.k").reshape(-1, nh, hd).transpose(0, 1)
            v = self.lin(h, p + "attn.v").reshape(-1, nh, hd).transpose(0, 1)
            a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
            x = x + self.lin(a.transpose(0, 1).reshape(-1, E), p + "attn.out")
            h = torch.nn.functional.layer_norm(x, (E,), w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"], LN_EPS)
            h = torch.nn.functional.gelu(self.lin(h, p + "ffn.fc1"))
            x = x + self.lin(h, p + "ffn.fc2")
        x = torch.nn.functional.layer_norm(x, (E,), w["enc.ln_post.weight"], w["enc.ln_post.bias"], LN_EPS)
        x = torch.nn.functional.gelu(self.lin(x, "enc.proj1"))
        return self.lin(x, "enc.proj2")

    def decoder(self, x, pos, cache=None, attn=None):
        """x [T, hidden] embeddings at positions pos; cache: per-layer (k, v) lists extended in place;
        attn: a list that receives each layer's attention log-weights [heads, T, keys] (for training)."""
        g, w = self.g, self.w
        H, nh, nkv, hd, eps = g["hidden"], g["heads"], g["kv_heads"], g["head_dim"], g["eps"]
        T = x.shape[0]
        for i in range(g["dec_layers"]):
            p = "dec.blocks.%d." % i
            h = rms(x, w[p + "norm_attn.weight"], eps)
            q = rms(self.lin(h, p + "attn.q", False).reshape(T, nh, hd), w[p + "attn.q_norm.weight"], eps)
            k = rms(self.lin(h, p + "attn.k", False).reshape(T, nkv, hd), w[p + "attn.k_norm.weight"], eps)
            v = self.lin(h, p + "attn.v", False).reshape(T, nkv, hd)
            q, k = rope(q, pos, g["theta"]), rope(k, pos, g["theta"])
            if cache is not None:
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
            if attn is not None:
                attn.append(torch.log_softmax(s, dim=-1))
            a = (torch.softmax(s, dim=-1) @ vv).transpose(0, 1).reshape(T, nh * hd)
            x = x + self.lin(a, p + "attn.o", False)
            h = rms(x, w[p + "norm_ffn.weight"], eps)
            f = torch.nn.functional.silu(self.lin(h, p + "ffn.gate", False)) * self.lin(h, p + "ffn.up", False)
            x = x + self.lin(f, p + "ffn.down", False)
        return rms(x, w["dec.output_norm.weight"], eps) @ w["dec.token_embd.weight"].t()

    def greedy(self, enc, ids, eos, max_new=MAX_NEW):
        """Prefill the prompt (audio rows replaced), then greedy steps. Returns tokens, first logits, ended,
        and the smallest gap between the best and second-best logit over the decode."""
        emb = self.w["dec.token_embd.weight"][torch.tensor(ids)]
        n = enc.shape[0]
        x = torch.cat([emb[:FIRST_AUDIO], enc, emb[FIRST_AUDIO + n:]]) if n > 0 else emb
        cache = []
        logits = self.decoder(x, torch.arange(len(ids)), cache)[-1]
        first = logits.clone()
        out, gap = [], float("inf")
        pos = len(ids)
        while True:
            top = torch.topk(logits, 2).values
            gap = min(gap, float(top[0] - top[1]))
            t = int(torch.argmax(logits))
            out.append(t)
            if t == eos or len(out) >= max_new:
                break
            e = self.w["dec.token_embd.weight"][t][None]
            logits = self.decoder(e, torch.tensor([pos]), cache)[-1]
            pos += 1
        return out, first, out[-1] == eos, gap
