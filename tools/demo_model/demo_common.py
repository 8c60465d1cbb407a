"""What the demo model's data maker, trainer, exporter and scorer share: the word list, the
vocabulary and its special ids, the window, and the trainable model.

The model is the Whisper encoder-decoder of tools/whisper/whisper_ref.py with a small geometry,
a short window and a word-level vocabulary. Parameters carry the model file's tensor names, so the
exporter writes them as they are and the reference can run on the exported weights.
"""

import math
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import whisper_ref as R  # noqa: E402

torch.backends.mkldnn.enabled = False  # its convolution backward gave non-finite, varying gradients

# Window: 4 s of 16 kHz audio, 400 mel frames, 200 encoder positions. Nearly all sentences end
# within 3.6 s; a longer clip is cut to the window (only its noise tail is lost).
WINDOW_S = 4
N_SAMPLES = WINDOW_S * R.SAMPLE_RATE
N_FRAMES = N_SAMPLES // R.HOP
N_AUDIO_CTX = N_FRAMES // 2
FRAME_S = N_SAMPLES / N_AUDIO_CTX / R.SAMPLE_RATE  # seconds an encoder position covers
N_TEXT_CTX = 64
N_TIMESTAMPS = WINDOW_S * 50 + 1  # 0.00 ... WINDOW_S in steps of 0.02 s

GEOMETRY = dict(n_audio_layer=4, n_text_layer=2, d_model=192, n_heads=4)
R.GEOMETRIES["demo"] = GEOMETRY
# The reference front end pads every input to its short-form length; ours is the window.
R.N_SAMPLES = N_SAMPLES
R.N_FRAMES = N_FRAMES
R.N_TEXT_CTX = N_TEXT_CTX


def read_words(path=os.path.join(HERE, "words.txt")):
    with open(path, encoding="utf-8") as f:
        return [w.strip() for w in f if w.strip() and not w.startswith("#")]


# ----------------------------------------------------------------------------------------------
# Vocabulary: the 256 byte tokens, the prefixes that build each " word" by merges (so that text
# of the list encodes to one token per word, and any other text still encodes byte by byte), then
# the special tokens and the timestamps. Only whole-word tokens are ever predicted; the rest are
# suppressed.

def build_vocab(words):
    alpha = R.byte_alphabet()
    tokens = [alpha[b] for b in range(256)]
    index = {t: i for i, t in enumerate(tokens)}
    merges = []
    word_ids = {}
    for w in words:
        chars = [alpha[b] for b in (" " + w).encode()]
        cur = chars[0]
        for c in chars[1:]:
            nxt = cur + c
            if nxt not in index:
                merges.append(cur + " " + c)
                index[nxt] = len(tokens)
                tokens.append(nxt)
            cur = nxt
        word_ids[w] = index[cur]
    n_text = len(tokens)
    ids = {}
    for name, text in (("eot", "<|endoftext|>"), ("sot", "<|startoftranscript|>"),
                       ("solm", "<|startoflm|>"), ("prev", "<|startofprev|>"),
                       ("nospeech", "<|nospeech|>"), ("notimestamps", "<|notimestamps|>")):
        ids[name] = len(tokens)
        tokens.append(text)
    ids["ts_begin"] = len(tokens)
    for i in range(N_TIMESTAMPS):
        tokens.append("<|%.2f|>" % (i * 0.02))
    types = [1] * n_text + [3] * (len(tokens) - n_text)
    keep = set(word_ids.values())
    ids["suppress"] = [i for i in range(n_text) if i not in keep] + \
        [ids["sot"], ids["solm"], ids["prev"], ids["nospeech"], ids["notimestamps"]]
    ids["begin_suppress"] = [ids["eot"]]
    ids["n_text"] = n_text
    ids["multilingual"] = False
    return tokens, types, merges, word_ids, ids


def ts_token(ids, seconds):
    i = int(round(seconds / 0.02))
    return ids["ts_begin"] + max(0, min(N_TIMESTAMPS - 1, i))


def target_tokens(ids, word_ids, text, timestamps=False, start_s=0.0, end_s=0.0, next_s=None):
    """Decoder input and target for one clip: prompt, then the words, then the end token. With
    next_s (the window cuts the speech) the timestamped body closes at the last whole word and
    then names where the cut word starts, the pair that lets a long run seek to that word."""
    words = [word_ids[w] for w in text.split()]
    if not words:
        # No speech in the window. Timestamped: one timestamp, then the end (the form the
        # decoder's timestamp rules allow, and which advances a long run by the whole window).
        # Otherwise the start position names <|nospeech|>, whose probability marks the window
        # silent, and the end follows the prompt.
        if timestamps:
            return [ids["sot"], ts_token(ids, 0.0)], [ts_token(ids, 0.0), ids["eot"]]
        return [ids["sot"], ids["notimestamps"]], [ids["nospeech"], ids["eot"]]
    if timestamps:
        prompt = [ids["sot"]]
        body = [ts_token(ids, start_s)] + words + [ts_token(ids, end_s)]
        if next_s is not None:
            body.append(ts_token(ids, next_s))
    else:
        prompt = [ids["sot"], ids["notimestamps"]]
        body = words
    seq = prompt + body + [ids["eot"]]
    # Position i predicts seq[i + 1]; the prompt tokens themselves are not predicted.
    inp = seq[:-1]
    tgt = [-100] * (len(prompt) - 1) + body + [ids["eot"]]
    return inp, tgt


# ----------------------------------------------------------------------------------------------
# Mel: clips are stored as the log-mel of their speech part plus the value of silence, which is
# exactly what the reference front end gives for the clip zero-padded to the window.

def clip_mel(samples):
    """(mel [80, n] float32 up to the last non-silent frame, silence value)."""
    x = np.asarray(samples, dtype=np.float32)
    saved = R.N_SAMPLES
    R.N_SAMPLES = max(saved, len(x) + R.SAMPLE_RATE // 2)  # at least half a second of silence after
    try:
        m = R.log_mel(x)
    finally:
        R.N_SAMPLES = saved
    fill = float(m[:, -1].max())
    cols = np.nonzero((m != fill).any(axis=0))[0]
    n = int(cols[-1]) + 1 if len(cols) else 1
    return m[:, :n].copy(), fill


def window_mel(part, fill):
    out = np.full((R.N_MELS, N_FRAMES), fill, dtype=np.float32)
    n = min(N_FRAMES, part.shape[1])
    out[:, :n] = part[:, :n]
    return out


# ----------------------------------------------------------------------------------------------
# The trainable model, batched. Same math as the reference: two GELU convolutions, sinusoidal
# encoder positions, pre-norm blocks, keys without bias, learned decoder positions, tied output.

def param_names(geometry=GEOMETRY):
    names = ["enc.conv.0.weight", "enc.conv.0.bias", "enc.conv.1.weight", "enc.conv.1.bias"]
    for i in range(geometry["n_audio_layer"]):
        p = "enc.blocks.%d." % i
        names += [p + s for s in ("norm_attn.weight", "norm_attn.bias", "attn.q.weight", "attn.q.bias",
                                  "attn.k.weight", "attn.v.weight", "attn.v.bias", "attn.out.weight",
                                  "attn.out.bias", "norm_ffn.weight", "norm_ffn.bias", "ffn.fc1.weight",
                                  "ffn.fc1.bias", "ffn.fc2.weight", "ffn.fc2.bias")]
    names += ["enc.final_norm.weight", "enc.final_norm.bias", "dec.token_embd.weight", "dec.pos_emb.weight"]
    for i in range(geometry["n_text_layer"]):
        p = "dec.blocks.%d." % i
        names += [p + s for s in (
            "norm_self.weight", "norm_self.bias", "self_attn.q.weight", "self_attn.q.bias",
            "self_attn.k.weight", "self_attn.v.weight", "self_attn.v.bias", "self_attn.out.weight",
            "self_attn.out.bias", "norm_cross.weight", "norm_cross.bias", "cross_attn.q.weight",
            "cross_attn.q.bias", "cross_attn.k.weight", "cross_attn.v.weight", "cross_attn.v.bias",
            "cross_attn.out.weight", "cross_attn.out.bias", "norm_ffn.weight", "norm_ffn.bias",
            "ffn.fc1.weight", "ffn.fc1.bias", "ffn.fc2.weight", "ffn.fc2.bias")]
    names += ["dec.final_norm.weight", "dec.final_norm.bias"]
    return names


class DemoWhisper(nn.Module):
    def __init__(self, n_vocab, geometry=GEOMETRY, seed=0, frame_classes=0):
        super().__init__()
        self.g = geometry
        E = geometry["d_model"]
        self.E, self.H = E, geometry["n_heads"]
        gen = torch.Generator().manual_seed(seed)
        self.names = param_names(geometry)
        shapes = {}
        for n in self.names:
            shapes[n] = self._shape(n, E, n_vocab)
        self.params = nn.ParameterList()
        for n in self.names:
            self.params.append(nn.Parameter(self._init(n, shapes[n], gen)))
        self.idx = {n: i for i, n in enumerate(self.names)}
        self.register_buffer("enc_pos", R.sinusoids(N_AUDIO_CTX, E))
        # Training aid only, never exported: a classifier naming the word under each encoder
        # frame, which teaches the encoder to find the words long before the decoder can.
        self.aux = nn.Linear(E, frame_classes) if frame_classes else None
        if self.aux is not None:
            with torch.no_grad():
                self.aux.weight.copy_(torch.randn(self.aux.weight.shape, generator=gen) / math.sqrt(E))
                self.aux.bias.zero_()
        # When set, decode() keeps each layer's cross-attention weights [B, H, n, m] here, for
        # the trainer's attention guide.
        self.keep_cross = False
        self.cross = []

    @staticmethod
    def _shape(n, E, V):
        if n == "enc.conv.0.weight":
            return (E, R.N_MELS, 3)
        if n == "enc.conv.1.weight":
            return (E, E, 3)
        if n == "dec.token_embd.weight":
            return (V, E)
        if n == "dec.pos_emb.weight":
            return (N_TEXT_CTX, E)
        if n.endswith("fc1.weight"):
            return (4 * E, E)
        if n.endswith("fc1.bias"):
            return (4 * E,)
        if n.endswith("fc2.weight"):
            return (E, 4 * E)
        if n.endswith(".weight") and "norm" not in n:
            return (E, E)
        return (E,)

    @staticmethod
    def _init(n, shape, gen):
        if "norm" in n and n.endswith(".weight"):
            return torch.ones(shape)
        if n.endswith(".bias"):
            return torch.zeros(shape)
        if n in ("dec.token_embd.weight", "dec.pos_emb.weight"):
            return torch.randn(shape, generator=gen) * 0.02
        fan_in = shape[1] * (shape[2] if len(shape) == 3 else 1)
        std = 1.0 / math.sqrt(fan_in)
        if n.endswith("out.weight") or n.endswith("fc2.weight"):
            std *= 0.5
        return torch.randn(shape, generator=gen) * std

    def p(self, n):
        return self.params[self.idx[n]]

    def weights(self):
        """The parameters under their file names, detached (torch layout)."""
        w = {n: self.p(n).detach().clone() for n in self.names}
        w["enc.pos_emb.weight"] = self.enc_pos.clone()
        return w

    def lin(self, x, n, bias=True):
        return F.linear(x, self.p(n + ".weight"), self.p(n + ".bias") if bias else None)

    def attn(self, x_q, x_kv, pre, mask=None, keep=False):
        B, n, E = x_q.shape
        m = x_kv.shape[1]
        H, hd = self.H, E // self.H
        q = self.lin(x_q, pre + ".q").view(B, n, H, hd).transpose(1, 2)
        k = self.lin(x_kv, pre + ".k", bias=False).view(B, m, H, hd).transpose(1, 2)
        v = self.lin(x_kv, pre + ".v").view(B, m, H, hd).transpose(1, 2)
        s = (q @ k.transpose(-1, -2)) * (1.0 / math.sqrt(hd))
        if mask is not None:
            s = s + mask
        w = torch.softmax(s, dim=-1)
        if keep:
            self.cross.append(w)
        a = w @ v
        return self.lin(a.transpose(1, 2).reshape(B, n, E), pre + ".out")

    def encode(self, mel):
        x = F.gelu(F.conv1d(mel, self.p("enc.conv.0.weight"), self.p("enc.conv.0.bias"), padding=1))
        x = F.gelu(F.conv1d(x, self.p("enc.conv.1.weight"), self.p("enc.conv.1.bias"), stride=2, padding=1))
        x = x.transpose(1, 2) + self.enc_pos[: x.shape[2]]
        for i in range(self.g["n_audio_layer"]):
            p = "enc.blocks.%d." % i
            h = R._ln(x, self.p(p + "norm_attn.weight"), self.p(p + "norm_attn.bias"))
            x = x + self.attn(h, h, p + "attn")
            h = R._ln(x, self.p(p + "norm_ffn.weight"), self.p(p + "norm_ffn.bias"))
            x = x + self.lin(F.gelu(self.lin(h, p + "ffn.fc1")), p + "ffn.fc2")
        return R._ln(x, self.p("enc.final_norm.weight"), self.p("enc.final_norm.bias"))

    def decode(self, tokens, enc):
        B, n = tokens.shape
        x = F.embedding(tokens, self.p("dec.token_embd.weight")) + self.p("dec.pos_emb.weight")[:n]
        # Causal: every row sees at least its own position, so no row is fully masked.
        mask = torch.full((n, n), float("-inf")).triu(1)
        self.cross = []
        for i in range(self.g["n_text_layer"]):
            p = "dec.blocks.%d." % i
            h = R._ln(x, self.p(p + "norm_self.weight"), self.p(p + "norm_self.bias"))
            x = x + self.attn(h, h, p + "self_attn", mask)
            h = R._ln(x, self.p(p + "norm_cross.weight"), self.p(p + "norm_cross.bias"))
            x = x + self.attn(h, enc, p + "cross_attn", keep=self.keep_cross)
            h = R._ln(x, self.p(p + "norm_ffn.weight"), self.p(p + "norm_ffn.bias"))
            x = x + self.lin(F.gelu(self.lin(h, p + "ffn.fc1")), p + "ffn.fc2")
        x = R._ln(x, self.p("dec.final_norm.weight"), self.p("dec.final_norm.bias"))
        return x @ self.p("dec.token_embd.weight").T

    def forward(self, mel, tokens):
        return self.decode(tokens, self.encode(mel))


# ----------------------------------------------------------------------------------------------
# Reading a model file back, so that training can continue from the shipped weights.

def read_gguf_tensors(path):
    """{name: float32 torch tensor in torch layout} of the F32 and F16 tensors of a GGUF file."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"GGUF":
        raise SystemExit("%s is not a GGUF file" % path)
    _, n_tensors, n_kv = struct.unpack_from("<IQQ", data, 4)
    pos = 24
    scalar = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<B", 10: "<Q", 11: "<q",
              12: "<d"}

    def string(p):
        (n,) = struct.unpack_from("<Q", data, p)
        return data[p + 8:p + 8 + n].decode("utf-8"), p + 8 + n

    def value(t, p):
        if t in scalar:
            return struct.unpack_from(scalar[t], data, p)[0], p + struct.calcsize(scalar[t])
        if t == 8:
            return string(p)
        if t == 9:
            et, n = struct.unpack_from("<IQ", data, p)
            p += 12
            out = []
            for _ in range(n):
                v, p = value(et, p)
                out.append(v)
            return out, p
        raise SystemExit("unknown GGUF value type %d" % t)

    align = 32
    for _ in range(n_kv):
        key, pos = string(pos)
        (t,) = struct.unpack_from("<I", data, pos)
        v, pos = value(t, pos + 4)
        if key == "general.alignment":
            align = int(v)
    infos = []
    for _ in range(n_tensors):
        name, pos = string(pos)
        (nd,) = struct.unpack_from("<I", data, pos)
        dims = struct.unpack_from("<%dQ" % nd, data, pos + 4)
        t, off = struct.unpack_from("<IQ", data, pos + 4 + 8 * nd)
        pos += 4 + 8 * nd + 12
        infos.append((name, dims, t, off))
    base = (pos + align - 1) // align * align
    out = {}
    for name, dims, t, off in infos:
        n = int(np.prod(dims))
        if t == 0:
            a = np.frombuffer(data, "<f4", n, base + off)
        elif t == 1:
            a = np.frombuffer(data, "<f2", n, base + off)
        else:
            continue
        out[name] = torch.from_numpy(a.astype(np.float32).reshape(tuple(reversed(dims))).copy())
    return out


def load_model_file(model, path):
    """Sets a DemoWhisper's parameters from a model file written by export.py."""
    t = read_gguf_tensors(path)
    with torch.no_grad():
        for n in model.names:
            if tuple(t[n].shape) != tuple(model.p(n).shape):
                raise SystemExit("%s: %s has shape %s, the model %s" % (path, n, tuple(t[n].shape),
                                                                     tuple(model.p(n).shape)))
            model.p(n).copy_(t[n])
