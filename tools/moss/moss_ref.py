"""A small PyTorch reference of the moss speech model, for the library's tests.

The recording is cut into chunks of a fixed number of samples; each chunk, padded with silence,
goes through a log-mel front end and a Whisper-style encoder (a stride-1 and a stride-2
convolution with GELU, learned positions, pre-norm transformer layers, a final layer norm), and
only the encoder frames of the chunk's real samples are kept. An adaptor joins every
audio_merge_size consecutive frames end to end and projects them (linear, SiLU, linear, layer
norm) into the decoder's width. The decoder is a Qwen3 causal language model with its head tied to
the token embedding (the one of tools/qwen3_asr); its prompt is fixed prefix ids, one position per
audio embedding with the spoken seconds written in digit tokens after each block of
audio_tokens_per_second x time_marker_every_seconds positions, and fixed suffix ids. Weights are
random from a seed; decoding is greedy. The transcript is read into speaker turns by the grammar
of "[S<n>]" speaker tags and "[<seconds>]" time stamps.

Tensors are named as in the model file, in torch layout (Linear [out, in], Conv1d [out, in, k]),
which is the byte order the file stores them in.
"""

import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import qwen3_asr_ref as Q  # noqa: E402

GEOMETRIES = {
    # The decoder is wider than the encoder, as in the released model: the adaptor's input width is
    # the encoder's times the merge.
    "micro": dict(enc_layers=2, d_model=64, enc_heads=4, enc_ffn=128, mels=32, merge=4, chunk=32000, positions=100,
                  dec_layers=2, hidden=96, inter=128, heads=4, kv_heads=2, head_dim=16, max_pos=2048, vocab=512,
                  theta=1000000.0, eps=1e-6, rate=12.5, every=1),
    # A few kilobytes: a seed for the model-file fuzzer.
    "nano": dict(enc_layers=1, d_model=8, enc_heads=2, enc_ffn=8, mels=8, merge=2, chunk=3200, positions=10,
                 dec_layers=1, hidden=8, inter=8, heads=2, kv_heads=1, head_dim=4, max_pos=512, vocab=64,
                 theta=10000.0, eps=1e-6, rate=25.0, every=1),
    # About the released size (its exact geometry is assumed): a 24-layer encoder of 1024 over 128
    # mels in 30 s chunks, four frames to an audio embedding (12.5 per second), a 28-layer decoder
    # of 2048 with a 128k context.
    "real": dict(enc_layers=24, d_model=1024, enc_heads=16, enc_ffn=4096, mels=128, merge=4, chunk=0,
                 positions=1500, dec_layers=28, hidden=2048, inter=6144, heads=16, kv_heads=8, head_dim=128,
                 max_pos=131072, vocab=151936, theta=1000000.0, eps=1e-6, rate=12.5, every=5),
}
# The benchmark's model: the widths, vocabulary and chunking of "real" with a third of the encoder
# layers and six decoder layers, so that it fits beside the other work of a shared machine.
GEOMETRIES["bench"] = dict(GEOMETRIES["real"], enc_layers=8, dec_layers=6)

N_FFT, HOP, WIN = 400, 160, 400
SAMPLE_RATE = 16000
LN_EPS = 1e-5
GLOBAL_TOP = 1.5
RESERVE = 256

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>", "<|user|>", "<|assistant|>"]
N_WORDS_FIRST = 10 + len(SPECIALS)


def chunk_samples(g):
    return g["chunk"] if g["chunk"] > 0 else 30 * SAMPLE_RATE


# ----------------------------------------------------------------------------------------------
# Vocabulary: the ten digits, the special tokens, then words "Ġw<k>" (a space and a word once
# decoded through the byte-level alphabet).

def vocabulary(n_vocab):
    tokens = [str(d) for d in range(10)] + list(SPECIALS)
    types = [1] * 10 + [3] * len(SPECIALS)
    k = 0
    while len(tokens) < n_vocab:
        tokens.append("\u0120w%d" % k)
        types.append(1)
        k += 1
    return tokens, types


def ids(tokens):
    t = {s: i for i, s in enumerate(tokens)}
    return dict(digits=[t[str(d)] for d in range(10)], endoftext=t["<|endoftext|>"], audio=t["<|audio|>"],
                prefix=[t["<|im_start|>"], t["<|user|>"], t["\u0120w0"], t["\u0120w1"], t["<|im_end|>"]],
                suffix=[t["<|im_end|>"], t["<|im_start|>"], t["<|assistant|>"], t["\u0120w2"]])


def detokenize(tokens, seq):
    inv = {ch: b for b, ch in Q.byte_alphabet().items()}
    out = bytearray()
    for i in seq:
        for ch in tokens[i]:
            if ch in inv:
                out.append(inv[ch])
            else:
                out += ch.encode()
    return out.decode("utf-8", errors="replace")


# ----------------------------------------------------------------------------------------------
# Front end: the filter bank and window stored in the model file, a centred STFT with reflection,
# log10, a floor 8 below the fixed ceiling of the "global" normalisation, (x + 4) / 4, the last
# frame dropped.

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
    return ((np.maximum(logm, GLOBAL_TOP - 8.0) + 4.0) / 4.0).astype(np.float32)


# ----------------------------------------------------------------------------------------------
# Weights.

def make_weights(geometry, seed):
    g = GEOMETRIES[geometry]
    D, F, M, H, I, V = g["d_model"], g["enc_ffn"], g["mels"], g["hidden"], g["inter"], g["vocab"]
    hd = g["head_dim"]
    gen = torch.Generator().manual_seed(seed)

    def randn(*shape, std=1.0):
        return torch.randn(*shape, generator=gen, dtype=torch.float32) * std

    def lin(o, i, gain=1.0):
        return randn(o, i, std=gain / math.sqrt(i))

    def scale(n):
        return 1.0 + randn(n, std=0.1)

    w = {}
    w["enc.conv.0.weight"] = randn(D, M, 3, std=1.5 / math.sqrt(3 * M))
    w["enc.conv.0.bias"] = randn(D, std=0.05)
    w["enc.conv.1.weight"] = randn(D, D, 3, std=1.5 / math.sqrt(3 * D))
    w["enc.conv.1.bias"] = randn(D, std=0.05)
    w["enc.pos_emb.weight"] = randn(g["positions"], D, std=0.5)
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        w[p + "norm_attn.weight"] = scale(D)
        w[p + "norm_attn.bias"] = randn(D, std=0.05)
        w[p + "attn.q.weight"] = lin(D, D)
        w[p + "attn.q.bias"] = randn(D, std=0.05)
        w[p + "attn.k.weight"] = lin(D, D)
        w[p + "attn.v.weight"] = lin(D, D)
        w[p + "attn.v.bias"] = randn(D, std=0.05)
        w[p + "attn.out.weight"] = lin(D, D, 0.5)
        w[p + "attn.out.bias"] = randn(D, std=0.05)
        w[p + "norm_ffn.weight"] = scale(D)
        w[p + "norm_ffn.bias"] = randn(D, std=0.05)
        w[p + "ffn.fc1.weight"] = lin(F, D)
        w[p + "ffn.fc1.bias"] = randn(F, std=0.05)
        w[p + "ffn.fc2.weight"] = lin(D, F, 0.5)
        w[p + "ffn.fc2.bias"] = randn(D, std=0.05)
    w["enc.final_norm.weight"] = scale(D)
    w["enc.final_norm.bias"] = randn(D, std=0.05)
    w["adaptor.fc1.weight"] = lin(H, D * g["merge"])
    w["adaptor.fc1.bias"] = randn(H, std=0.05)
    w["adaptor.fc2.weight"] = lin(H, H)
    w["adaptor.fc2.bias"] = randn(H, std=0.05)
    w["adaptor.norm_out.weight"] = scale(H)
    w["adaptor.norm_out.bias"] = randn(H, std=0.05)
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
    """Tensors stored in the file's weight type; norms, biases, positions and convolutions stay F32."""
    return not (name.endswith(".bias") or "norm" in name or name.startswith("enc.conv.") or "pos_emb" in name)


def storage_roundtrip(weights, wtype):
    if wtype == "f32":
        return dict(weights)
    return {n: (t.half().float() if is_matrix(n) else t) for n, t in weights.items()}


# ----------------------------------------------------------------------------------------------
# Prompt.

def tokens_for_samples(n, g):
    div = 2 * HOP * g["merge"]
    return 0 if n <= 0 else (n + div - 1) // div


def audio_section(g, c, t_enc, markers=True):
    """(ids, positions within the section) of t_enc audio embeddings with their time markers."""
    out, pos = [], []

    def audio(n):
        for _ in range(n):
            pos.append(len(out))
            out.append(c["audio"])

    if t_enc < 1:
        return out, pos
    E = g["every"]
    r = np.float32(g["rate"])
    p = np.float32(r * np.float32(E)) if E > 0 else np.float32(0)
    if not markers or E <= 0 or not p >= 1:
        audio(t_enc)
        return out, pos
    P = int(p)
    D = int(np.float32(np.float32(t_enc) / r))
    if E > D:
        audio(t_enc)
        return out, pos
    emitted = 0
    t = E
    while t <= D and emitted < t_enc:
        target = min(t_enc, (t // E) * P)
        if target > emitted:
            audio(target - emitted)
            emitted = target
        out += [c["digits"][int(ch)] for ch in str(t)]
        t += E
    audio(t_enc - emitted)
    return out, pos


def prompt(g, c, t_enc):
    sec, pos = audio_section(g, c, t_enc)
    n = len(c["prefix"])
    return c["prefix"] + sec + c["suffix"], [p + n for p in pos]


def budget(t_enc):
    return 2 * t_enc + 128 if t_enc > 64 else RESERVE


# ----------------------------------------------------------------------------------------------
# Transcript grammar.

def _stamp(text, p):
    """Milliseconds and the next position of a "[<seconds>]" stamp at p, or None."""
    n = len(text)
    if p + 1 >= n or text[p] != "[" or not text[p + 1].isdigit():
        return None
    q = p + 1
    s = 0
    while q < n and text[q].isdigit():
        s = s * 10 + int(text[q])
        q += 1
    if q >= n:
        return None
    f, round_up = 0, False
    if text[q] == ".":
        q += 1
        if q >= n or not text[q].isdigit():
            return None
        k = 0
        while q < n and text[q].isdigit():
            if k < 3:
                f = f * 10 + int(text[q])
            elif k == 3:
                round_up = text[q] > "4"
            k += 1
            q += 1
        f *= 10 ** max(0, 3 - k)
    if q >= n or text[q] != "]":
        return None
    return s * 1000 + f + (1 if round_up else 0), q + 1


def _speaker(text, p):
    n = len(text)
    if p + 2 >= n or text[p] != "[" or text[p + 1] != "S" or not text[p + 2].isdigit():
        return None
    q = p + 2
    v = 0
    while q < n and text[q].isdigit():
        v = v * 10 + int(text[q])
        q += 1
    if q >= n or text[q] != "]" or v < 1 or v > 2147483647:
        return None
    return v, q + 1


def parse_transcript(text, duration_ms):
    """(segments [(text, t0, t1, speaker)], speaker turns [(t0, t1, speaker)], full text), or None
    when no speaker tag opens a turn."""
    turns, leftover = [], []
    cur = None  # [start, end, speaker, text pieces]

    def add(s):
        (cur[3] if cur is not None else leftover).append(s)

    def close(end):
        cur[1] = end
        turns.append(cur)

    i, n = 0, len(text)
    while i < n:
        if text[i] != "[":
            add(text[i])
            i += 1
            continue
        st = _stamp(text, i)
        if st is not None:
            t1, j = st
            sp = _speaker(text, j)
            if sp is not None:
                if cur is not None:
                    close(t1)
                cur = [t1, -1, sp[0], []]
                i = sp[1]
                continue
            st2 = _stamp(text, j)
            sp2 = _speaker(text, st2[1]) if st2 is not None else None
            if sp2 is not None:
                if cur is not None:
                    close(t1)
                    cur = [st2[0], -1, sp2[0], []]
                    i = sp2[1]
                else:
                    leftover.append(text[i:j])
                    i = j
                continue
            if j == n and cur is not None:
                close(t1)
                cur = None
            else:
                add(text[i:j])
            i = j
            continue
        sp = _speaker(text, i)
        if sp is not None:
            if cur is not None:
                close(-1)
            cur = [-1, -1, sp[0], []]
            i = sp[1]
            continue
        add("[")
        i += 1
    if cur is not None:
        close(-1)
    if not turns:
        return None
    if turns[0][0] < 0:
        turns[0][0] = 0
    for k in range(1, len(turns)):
        if turns[k][0] == -1:
            turns[k][0] = turns[k - 1][1] if turns[k - 1][1] != -1 else turns[k - 1][0]
        if turns[k][0] < 0:
            turns[k][0] = 0
    for k in range(len(turns) - 1, -1, -1):
        if turns[k][1] == -1:
            turns[k][1] = turns[k + 1][0] if k + 1 < len(turns) else duration_ms
        if turns[k][1] < turns[k][0]:
            turns[k][1] = turns[k][0]
    ws = " \t\n\r"
    segments, speakers, full = [], [], ""
    intro = "".join(leftover).strip(ws)
    if intro:
        segments.append((intro, 0, turns[0][0], 0))
        full = intro
    for start, end, spk, pieces in turns:
        body = "".join(pieces).strip(ws)
        if body:
            full = full + " " + body if full else body
        segments.append((body, start, end, spk))
        speakers.append((start, end, spk))
    return segments, speakers, full


# ----------------------------------------------------------------------------------------------
# The model.

class Reference(Q.Reference):
    def __init__(self, weights, geometry):  # noqa: super().__init__ reads the other family's table
        self.w = weights
        self.g = GEOMETRIES[geometry]

    def encoder(self, mel):
        """mel: band-major [n_mels, frames] numpy -> [frames / 2, d_model]."""
        g, w = self.g, self.w
        x = torch.from_numpy(np.ascontiguousarray(mel))[None]
        x = torch.nn.functional.gelu(torch.nn.functional.conv1d(x, w["enc.conv.0.weight"], w["enc.conv.0.bias"],
                                                                padding=1))
        x = torch.nn.functional.gelu(torch.nn.functional.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"],
                                                                stride=2, padding=1))
        x = x[0].t()
        x = x + w["enc.pos_emb.weight"][:x.shape[0]]
        D, nh = g["d_model"], g["enc_heads"]
        e = D // nh
        for i in range(g["enc_layers"]):
            p = "enc.blocks.%d." % i
            h = torch.nn.functional.layer_norm(x, (D,), w[p + "norm_attn.weight"], w[p + "norm_attn.bias"], LN_EPS)
            q = self.lin(h, p + "attn.q").reshape(-1, nh, e).transpose(0, 1)
            k = self.lin(h, p + "attn.k").reshape(-1, nh, e).transpose(0, 1)
            v = self.lin(h, p + "attn.v").reshape(-1, nh, e).transpose(0, 1)
            a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(e), dim=-1) @ v
            x = x + self.lin(a.transpose(0, 1).reshape(-1, D), p + "attn.out")
            h = torch.nn.functional.layer_norm(x, (D,), w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"], LN_EPS)
            x = x + self.lin(torch.nn.functional.gelu(self.lin(h, p + "ffn.fc1")), p + "ffn.fc2")
        return torch.nn.functional.layer_norm(x, (D,), w["enc.final_norm.weight"], w["enc.final_norm.bias"], LN_EPS)

    def adaptor(self, frames):
        g, w = self.g, self.w
        m = frames.reshape(-1, g["d_model"] * g["merge"])
        y = self.lin(torch.nn.functional.silu(self.lin(m, "adaptor.fc1")), "adaptor.fc2")
        return torch.nn.functional.layer_norm(y, (g["hidden"],), w["adaptor.norm_out.weight"],
                                              w["adaptor.norm_out.bias"], g["eps"])

    def encode(self, samples, fb, win):
        """Samples -> (audio embeddings [T_enc, hidden], per-chunk mels, per-chunk encoder outputs)."""
        g = self.g
        C = chunk_samples(g)
        kept, mels, encs = [], [], []
        for start in range(0, len(samples), C):
            real = samples[start:start + C]
            chunk = np.zeros(C, dtype=np.float32)
            chunk[:len(real)] = real
            mel = log_mel(chunk, fb, win)
            enc = self.encoder(mel)
            mels.append(mel)
            encs.append(enc)
            kept.append(enc[:tokens_for_samples(len(real), g) * g["merge"]])
        return self.adaptor(torch.cat(kept)), mels, encs

    def first_logits(self, emb, ids, positions):
        """The decoder's last-position logits over the prompt with the audio rows in place, and the cache."""
        x = self.w["dec.token_embd.weight"][torch.tensor(ids)].clone()
        x[torch.tensor(positions, dtype=torch.long)] = emb
        cache = []
        return self.decoder(x, torch.arange(len(ids)), cache)[-1], cache

    def greedy(self, emb, ids, positions, eos, max_new):
        """Tokens, first logits, whether the end token came, and the smallest top-two logit gap."""
        logits, cache = self.first_logits(emb, ids, positions)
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
