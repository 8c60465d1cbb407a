"""Reference Whisper encoder-decoder in PyTorch, with the log-mel front end in numpy.

The C++ family in transcribe/whisper is checked against this file: same tensors, same names, same
math (two GELU convolutions over the log-mel, sinusoidal encoder positions, pre-norm attention
blocks, learned decoder positions, tied output embedding). Weights are random, drawn from a seeded
generator, at the real tiny/base geometries; the vocabulary is synthetic but laid out like the real
one (byte tokens, merges, then the special and timestamp tokens at their usual ids).
"""

import math
import numpy as np
import torch
import torch.nn.functional as F

torch.backends.mkldnn.enabled = False  # its convolution path was not deterministic here
torch.set_num_threads(8)

GEOMETRIES = {
    "tiny": dict(n_audio_layer=4, n_text_layer=4, d_model=384, n_heads=6),
    "base": dict(n_audio_layer=6, n_text_layer=6, d_model=512, n_heads=8),
}

N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
# Decoder residual branches are damped and positions made strong, so that greedy output varies
# from step to step instead of repeating the token the constant part of the state favours.
DEC_GAIN = 0.3
N_MELS = 80
SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
N_SAMPLES = 480000
N_FRAMES = 3000

LANGUAGES = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no "
             "th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw "
             "gl mr pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl "
             "mg as tt haw ln ha ba jw su yue").split()

SUPPRESS_MULTI = [1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93,
                  359, 503, 522, 542, 873, 893, 902, 918, 922, 931, 1350, 1853, 1982, 2460, 2627, 3246,
                  3253, 3268, 3536, 3846, 3961, 4183, 4667, 6585, 6647, 7273, 9061, 9383, 10428, 10929,
                  11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362,
                  18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470,
                  36865, 42863, 47425, 49870, 50254]
SUPPRESS_EN = [1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93,
               357, 366, 438, 532, 685, 705, 796, 930, 1058, 1220, 1267, 1279, 1303, 1343, 1377, 1391,
               1635, 1782, 1875, 2162, 2361, 2488, 3467, 4008, 4211, 4600, 4808, 5299, 5855, 6329, 7203,
               9609, 9959, 10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410,
               16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949,
               40283, 40493, 40549, 47282, 49146]


# ----------------------------------------------------------------------------------------------
# Special token ids, as the real vocabularies place them.

def special_ids(n_vocab):
    multi = n_vocab > 51864
    v = n_vocab
    if multi:
        ids = dict(eot=50257, sot=50258, translate=v - 1507, transcribe=v - 1506, solm=v - 1505,
                   prev=v - 1504, nospeech=v - 1503, notimestamps=v - 1502, ts_begin=v - 1501)
        n_langs = n_vocab - 51765 - 1
    else:
        ids = dict(eot=50256, sot=50257, translate=-1, transcribe=-1, solm=50359, prev=50360,
                   nospeech=50361, notimestamps=50362, ts_begin=50363)
        n_langs = 0
    ids["multilingual"] = multi
    ids["n_langs"] = min(n_langs, 100)
    ids["lang_base"] = 50259
    tr = ids["translate"] if multi else 50357
    tc = ids["transcribe"] if multi else 50358
    fixed = SUPPRESS_MULTI if multi else SUPPRESS_EN
    ids["suppress"] = fixed + [ids["sot"], tr, tc, ids["solm"], ids["prev"], ids["nospeech"]]
    ids["begin_suppress"] = [220, ids["eot"]]
    return ids


# ----------------------------------------------------------------------------------------------
# Synthetic vocabulary: 256 byte-level tokens, merge tokens learned greedily from a small text,
# filler tokens up to the first special id, then the specials and 1501 timestamps.

def byte_alphabet():
    """The byte-level alphabet: printable bytes map to themselves, the rest to U+0100 onwards."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    table = {}
    n = 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + n)
            n += 1
    return table


CORPUS = ("the quick brown fox jumps over the lazy dog and the cat sat on the mat while "
          "speech recognition turns spoken words into written text for dictation on the desktop "
          "hello world this is a test of the transcription system with some ordinary english words "
          "there are many ways to say the same thing in a sentence that people speak every day")


def build_vocab(n_vocab):
    ids = special_ids(n_vocab)
    alpha = byte_alphabet()
    tokens = [alpha[b] for b in range(256)]
    merges = []
    # Greedy byte-pair learning over the corpus words (with the leading-space marker).
    words = [[alpha[b] for b in (" " + w).encode()] for w in CORPUS.split()]
    seen = set(tokens)
    for _ in range(600):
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
        joined = a + b
        if joined not in seen:
            tokens.append(joined)
            seen.add(joined)
        new_words = []
        for w in words:
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    out.append(joined)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            new_words.append(out)
        words = new_words
    first_special = ids["eot"]
    k = 0
    while len(tokens) < first_special:
        tokens.append("<|filler_%d|>" % k)
        k += 1
    specials = {ids["eot"]: "<|endoftext|>", ids["sot"]: "<|startoftranscript|>"}
    if ids["multilingual"]:
        for i in range(ids["n_langs"]):
            specials[ids["lang_base"] + i] = "<|%s|>" % LANGUAGES[i]
        specials[ids["translate"]] = "<|translate|>"
        specials[ids["transcribe"]] = "<|transcribe|>"
    specials[ids["solm"]] = "<|startoflm|>"
    specials[ids["prev"]] = "<|startofprev|>"
    specials[ids["nospeech"]] = "<|nospeech|>"
    specials[ids["notimestamps"]] = "<|notimestamps|>"
    for i in range(1501):
        specials[ids["ts_begin"] + i] = "<|%.2f|>" % (i * 0.02)
    types = [1] * len(tokens)
    while len(tokens) < n_vocab:
        tid = len(tokens)
        tokens.append(specials.get(tid, "<|extra_%d|>" % tid))
        types.append(3)
    assert len(tokens) == n_vocab
    return tokens, types, merges


def raw_bytes_vocab(tokens):
    """The legacy file stores raw bytes: undo the byte-level alphabet for ordinary tokens."""
    inv = {c: b for b, c in byte_alphabet().items()}
    out = []
    for t in tokens:
        if t.startswith("<|"):
            out.append(t.encode())
        else:
            out.append(bytes(inv[c] for c in t))
    return out


# ----------------------------------------------------------------------------------------------
# Front end: log-mel of 16 kHz samples, centred STFT with reflection, periodic Hann, Slaney bank.

def slaney_mel_filterbank(n_mels=N_MELS, n_fft=N_FFT, sr=SAMPLE_RATE, f_min=0.0, f_max=8000.0):
    f_sp = 200.0 / 3.0
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0

    def mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / logstep

    def hz(m):
        return m * f_sp if m < min_log_mel else min_log_hz * math.exp((m - min_log_mel) * logstep)

    lo, hi = mel(f_min), mel(f_max)
    edges = [hz(lo + (hi - lo) * i / (n_mels + 1)) for i in range(n_mels + 2)]
    n_bins = n_fft // 2 + 1
    fb = np.zeros((n_mels, n_bins), dtype=np.float64)
    for m in range(n_mels):
        for k in range(n_bins):
            f = k * sr / n_fft
            up = (f - edges[m]) / (edges[m + 1] - edges[m])
            down = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1])
            fb[m, k] = max(0.0, min(up, down)) * 2.0 / (edges[m + 2] - edges[m])
    return fb.astype(np.float32)


def hann_periodic(n=N_FFT):
    i = np.arange(n, dtype=np.float64)
    return (0.5 * (1.0 - np.cos(2.0 * math.pi * i / n))).astype(np.float32)


def log_mel(samples, fb=None):
    """Band-major log-mel [n_mels, frames] of the given samples (padded to 30 s when shorter)."""
    x = np.asarray(samples, dtype=np.float32)
    if len(x) <= N_SAMPLES:
        x = np.concatenate([x, np.zeros(N_SAMPLES - len(x), dtype=np.float32)])
    x = x.astype(np.float64)
    n = len(x)
    half = N_FFT // 2
    left = x[1:half + 1][::-1]
    right = x[n - 1 - half:n - 1][::-1]
    padded = np.concatenate([left, x, right])
    n_frames = n // HOP + 1
    win = hann_periodic().astype(np.float64)
    idx = np.arange(N_FFT)[None, :] + HOP * np.arange(n_frames)[:, None]
    frames = padded[idx] * win[None, :]
    spec = np.fft.rfft(frames, axis=1)
    power = (spec.real ** 2 + spec.imag ** 2).astype(np.float32)  # [frames, bins]
    if fb is None:
        fb = slaney_mel_filterbank()
    mel = fb.astype(np.float64) @ power.astype(np.float64).T  # [mels, frames]
    logm = np.log10(np.maximum(mel, 1e-10))
    m = logm[:, :-1].max()
    logm = (np.maximum(logm, m - 8.0) + 4.0) / 4.0
    return logm[:, :-1].astype(np.float32)


# ----------------------------------------------------------------------------------------------
# Weights. Names are the model's own (the GGUF names); the legacy writer renames them.

def sinusoids(length, channels, max_timescale=10000):
    inc = math.log(max_timescale) / (channels // 2 - 1)
    inv = torch.exp(-inc * torch.arange(channels // 2, dtype=torch.float32))
    t = torch.arange(length, dtype=torch.float32)[:, None] * inv[None, :]
    return torch.cat([torch.sin(t), torch.cos(t)], dim=1)


def make_weights(geometry, n_vocab, seed, eot_after=None, varied_text=False):
    """Random weights (torch layout: Linear [out, in], Conv1d [out, in, k]).

    eot_after: when set, decoder positions from this index on get a strong push towards the
    end-of-transcript token, so that greedy decoding stops there instead of running to the limit.
    varied_text: with eot_after, each position before it gets the same push towards a text token of
    its own, so the text never repeats itself: a random decoder's text can, and a repetitive text
    makes a run decode it again at a higher temperature (each temperature another full decode).
    """
    g = GEOMETRIES[geometry]
    E = g["d_model"]
    Fd = 4 * E
    gen = torch.Generator().manual_seed(seed)

    def randn(*shape, std=1.0):
        return torch.randn(*shape, generator=gen, dtype=torch.float32) * std

    def linear(out_f, in_f, bias=True, gain=1.0):
        w = randn(out_f, in_f, std=gain / math.sqrt(in_f))
        return w, (randn(out_f, std=0.02) if bias else None)

    def norm(n):
        return 1.0 + randn(n, std=0.1), randn(n, std=0.05)

    w = {}
    w["enc.conv.0.weight"] = randn(E, N_MELS, 3, std=1.0 / math.sqrt(3 * N_MELS))
    w["enc.conv.0.bias"] = randn(E, std=0.02)
    w["enc.conv.1.weight"] = randn(E, E, 3, std=1.0 / math.sqrt(3 * E))
    w["enc.conv.1.bias"] = randn(E, std=0.02)
    w["enc.pos_emb.weight"] = sinusoids(N_AUDIO_CTX, E)
    for i in range(g["n_audio_layer"]):
        p = "enc.blocks.%d." % i
        w[p + "norm_attn.weight"], w[p + "norm_attn.bias"] = norm(E)
        w[p + "attn.q.weight"], w[p + "attn.q.bias"] = linear(E, E)
        w[p + "attn.k.weight"], _ = linear(E, E, bias=False)
        w[p + "attn.v.weight"], w[p + "attn.v.bias"] = linear(E, E)
        w[p + "attn.out.weight"], w[p + "attn.out.bias"] = linear(E, E)
        w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"] = norm(E)
        w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"] = linear(Fd, E)
        w[p + "ffn.fc2.weight"], w[p + "ffn.fc2.bias"] = linear(E, Fd)
    w["enc.final_norm.weight"], w["enc.final_norm.bias"] = norm(E)
    tok = randn(n_vocab, E, std=0.5)
    pos = randn(N_TEXT_CTX, E, std=3.0)
    if eot_after is not None:
        eot = special_ids(n_vocab)["eot"]
        u = tok[eot] / tok[eot].norm()
        pos[eot_after:] += 40.0 * u
        if varied_text:
            suppressed = set(special_ids(n_vocab)["suppress"]) | {220}
            picks = [t for t in range(1000, eot, 97) if t not in suppressed][:eot_after]
            for p, t in enumerate(picks):
                pos[p] += 40.0 * tok[t] / tok[t].norm()
    w["dec.token_embd.weight"] = tok
    w["dec.pos_emb.weight"] = pos
    for i in range(g["n_text_layer"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_self.weight"], w[p + "norm_self.bias"] = norm(E)
        w[p + "self_attn.q.weight"], w[p + "self_attn.q.bias"] = linear(E, E)
        w[p + "self_attn.k.weight"], _ = linear(E, E, bias=False)
        w[p + "self_attn.v.weight"], w[p + "self_attn.v.bias"] = linear(E, E)
        w[p + "self_attn.out.weight"], w[p + "self_attn.out.bias"] = linear(E, E, gain=DEC_GAIN)
        w[p + "norm_cross.weight"], w[p + "norm_cross.bias"] = norm(E)
        w[p + "cross_attn.q.weight"], w[p + "cross_attn.q.bias"] = linear(E, E)
        w[p + "cross_attn.k.weight"], _ = linear(E, E, bias=False)
        w[p + "cross_attn.v.weight"], w[p + "cross_attn.v.bias"] = linear(E, E)
        w[p + "cross_attn.out.weight"], w[p + "cross_attn.out.bias"] = linear(E, E, gain=DEC_GAIN)
        w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"] = norm(E)
        w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"] = linear(Fd, E)
        w[p + "ffn.fc2.weight"], w[p + "ffn.fc2.bias"] = linear(E, Fd, gain=DEC_GAIN)
    w["dec.final_norm.weight"], w["dec.final_norm.bias"] = norm(E)
    return w


def is_matrix(name):
    """Tensors stored in the file's weight type; norms, biases and positions stay F32."""
    if name.endswith(".bias") or "norm" in name or "pos_emb" in name:
        return False
    return name.endswith(".weight")


# ----------------------------------------------------------------------------------------------
# Storage types and their round trips, so the reference can run on what the file holds.

def to_f16_roundtrip(t):
    return t.to(torch.float16).to(torch.float32)


def quantize_q8_0(a):
    """ggml Q8_0 blocks of 32 along the innermost axis: f16 scale then 32 int8 values."""
    a = np.asarray(a, dtype=np.float32).reshape(-1, 32)
    amax = np.abs(a).max(axis=1)
    d = amax / 127.0
    inv = np.where(d > 0, 1.0 / np.where(d > 0, d, 1.0), 0.0).astype(np.float32)
    q = np.rint(a * inv[:, None]).astype(np.int8)  # ties to even, as lrintf does
    return d.astype(np.float16), q


def q8_0_bytes(a):
    """The bytes of a's values as ggml Q8_0 blocks (34 bytes each: the scale, then the values)."""
    d, q = quantize_q8_0(a)
    blocks = np.empty(d.shape[0], dtype=[("d", "<f2"), ("q", "i1", 32)])
    blocks["d"], blocks["q"] = d, q
    return blocks.tobytes()


def dequantize_q8_0(d, q, shape):
    return (d.astype(np.float32)[:, None] * q.astype(np.float32)).reshape(shape)


def storage_roundtrip(weights, wtype):
    """The weights as the C++ side will see them after loading a file of this type."""
    out = {}
    for name, t in weights.items():
        if wtype == "f32" or not is_matrix(name):
            out[name] = t
        elif wtype == "f16" or name.startswith("enc.conv"):
            out[name] = to_f16_roundtrip(t)
        elif wtype == "q8_0":
            d, q = quantize_q8_0(t.numpy())
            out[name] = torch.from_numpy(dequantize_q8_0(d, q, tuple(t.shape)))
        else:
            raise ValueError(wtype)
    return out


# ----------------------------------------------------------------------------------------------
# The model.

def _ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-5)


def _attention(q, k, v, n_heads, mask=None):
    # q [n, W], k/v [m, W] -> [n, W]
    n, W = q.shape
    hd = W // n_heads
    qh = q.view(n, n_heads, hd).transpose(0, 1)
    kh = k.view(-1, n_heads, hd).transpose(0, 1)
    vh = v.view(-1, n_heads, hd).transpose(0, 1)
    s = qh @ kh.transpose(1, 2) * (1.0 / math.sqrt(hd))
    if mask is not None:
        s = s + mask
    p = torch.softmax(s, dim=-1)
    return (p @ vh).transpose(0, 1).reshape(n, W)


class Reference:
    def __init__(self, weights, geometry):
        self.w = weights
        g = GEOMETRIES[geometry]
        self.n_heads = g["n_heads"]
        self.n_enc = g["n_audio_layer"]
        self.n_dec = g["n_text_layer"]

    def lin(self, x, name, bias=True):
        y = x @ self.w[name + ".weight"].T
        b = self.w.get(name + ".bias")
        return y + b if (bias and b is not None) else y

    @torch.no_grad()
    def encode(self, mel):
        """mel: band-major [n_mels, frames] numpy -> encoder output [T_enc, E] torch."""
        w = self.w
        x = torch.from_numpy(np.ascontiguousarray(mel))[None]
        x = F.gelu(F.conv1d(x, w["enc.conv.0.weight"], w["enc.conv.0.bias"], padding=1))
        x = F.gelu(F.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], stride=2, padding=1))
        x = x[0].T
        x = x + w["enc.pos_emb.weight"][: x.shape[0]]
        for i in range(self.n_enc):
            p = "enc.blocks.%d." % i
            h = _ln(x, w[p + "norm_attn.weight"], w[p + "norm_attn.bias"])
            a = _attention(self.lin(h, p + "attn.q"), self.lin(h, p + "attn.k", bias=False),
                           self.lin(h, p + "attn.v"), self.n_heads)
            x = x + self.lin(a, p + "attn.out")
            h = _ln(x, w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"])
            x = x + self.lin(F.gelu(self.lin(h, p + "ffn.fc1")), p + "ffn.fc2")
        return _ln(x, w["enc.final_norm.weight"], w["enc.final_norm.bias"])

    @torch.no_grad()
    def cross_kv(self, enc):
        out = []
        for i in range(self.n_dec):
            p = "dec.blocks.%d." % i
            out.append((self.lin(enc, p + "cross_attn.k", bias=False), self.lin(enc, p + "cross_attn.v")))
        return out

    @torch.no_grad()
    def decode(self, tokens, cross, cache):
        """Feeds tokens after the cached positions; returns raw logits [n, vocab]."""
        w = self.w
        n_past = cache["n"]
        ids = torch.tensor(tokens, dtype=torch.long)
        x = w["dec.token_embd.weight"][ids] + w["dec.pos_emb.weight"][n_past:n_past + len(tokens)]
        n = len(tokens)
        total = n_past + n
        mask = torch.full((n, total), float("-inf"))
        for r in range(n):
            mask[r, : n_past + r + 1] = 0.0
        for i in range(self.n_dec):
            p = "dec.blocks.%d." % i
            h = _ln(x, w[p + "norm_self.weight"], w[p + "norm_self.bias"])
            k = self.lin(h, p + "self_attn.k", bias=False)
            v = self.lin(h, p + "self_attn.v")
            if i in cache["kv"]:
                k = torch.cat([cache["kv"][i][0], k])
                v = torch.cat([cache["kv"][i][1], v])
            cache["kv"][i] = (k, v)
            a = _attention(self.lin(h, p + "self_attn.q"), k, v, self.n_heads, mask)
            x = x + self.lin(a, p + "self_attn.out")
            h = _ln(x, w[p + "norm_cross.weight"], w[p + "norm_cross.bias"])
            ck, cv = cross[i]
            a = _attention(self.lin(h, p + "cross_attn.q"), ck, cv, self.n_heads)
            x = x + self.lin(a, p + "cross_attn.out")
            h = _ln(x, w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"])
            x = x + self.lin(F.gelu(self.lin(h, p + "ffn.fc1")), p + "ffn.fc2")
        cache["n"] = total
        x = _ln(x, w["dec.final_norm.weight"], w["dec.final_norm.bias"])
        return x @ w["dec.token_embd.weight"].T


def greedy(ref, enc, prompt, ids, n_vocab, max_steps=256):
    """Greedy decoding without timestamps: suppression lists as the run applies them.

    Returns (tokens without the end token, first-step raw logits, ended_with_eot, min_gap) where
    min_gap is the smallest margin between the chosen logit and the runner-up over all steps (a
    small one would make the comparison fragile).
    """
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # one-token steps are far faster without thread hand-offs
    try:
        return _greedy(ref, enc, prompt, ids, n_vocab, max_steps)
    finally:
        torch.set_num_threads(threads)


def _greedy(ref, enc, prompt, ids, n_vocab, max_steps):
    cross = ref.cross_kv(enc)
    cache = {"n": 0, "kv": {}}
    logits = ref.decode(prompt, cross, cache)[-1].clone()
    first = logits.clone()
    out = []
    min_gap = float("inf")
    eot = ids["eot"]

    def choose(lg, begin):
        lg = lg.clone()
        for t in ids["suppress"]:
            if 0 <= t < n_vocab:
                lg[t] = float("-inf")
        if begin:
            for t in ids["begin_suppress"]:
                if 0 <= t < n_vocab:
                    lg[t] = float("-inf")
        top = torch.topk(lg, 2)
        return int(top.indices[0]), float(top.values[0] - top.values[1])

    tok, gap = choose(logits, True)
    min_gap = min(min_gap, gap)
    ended = False
    for _ in range(max_steps):
        if tok == eot:
            ended = True
            break
        out.append(tok)
        if cache["n"] >= N_TEXT_CTX:
            break
        logits = ref.decode([tok], cross, cache)[-1]
        tok, gap = choose(logits, False)
        min_gap = min(min_gap, gap)
    if tok == eot:
        ended = True
    return out, first, ended, min_gap


def forced_prompt(ids, language="en"):
    if ids["multilingual"]:
        lang = ids["lang_base"] + LANGUAGES.index(language)
        return [ids["sot"], lang, ids["transcribe"], ids["notimestamps"]]
    return [ids["sot"], ids["notimestamps"]]
