"""A small PyTorch reference of the realtime Voxtral speech model, for the library's tests.

A clip is preceded by 32 tokens of silence and followed by its rounding to a whole token plus
delay + 11 tokens of silence (one token = hop x audio_length_per_tok samples). Its log-mel frames
(log10, floor at the fixed maximum minus 8, (x + 4) / 4) go through a causal stem (a convolution
of width 3 over two zero frames and the mel, GELU, a second of stride 2 over one zero frame, GELU),
then transformer layers with RMS norms, rotary positions, attention over a sliding window of past
frames (the key projection has no bias) and a SiLU-gated feed-forward with a bias on its way down;
a final RMS norm; groups of downsample_factor frames laid end to end; a projector (linear, GELU,
linear, no biases) to the decoder width. The decoder is a causal language model (RMS norms, rotary
positions, grouped-query attention, SwiGLU, head tied to the token embedding) whose input at
position p is the embedding of the previous token plus audio token p; each layer's feed-forward
norm is scaled by 1 + ada_2(gelu(ada_1(e))) where e holds the cosines then sines of the delay times
the stored frequencies. The prompt is bos and 32 + delay streaming pads; greedy decoding then
emits one token per audio token until the end token or the last audio token.

Weights are random from a seed. Tensors are named as in the model file, in torch layout (Linear
[out, in], Conv1d [out, in, k]).
"""

import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
sys.path.insert(0, os.path.join(HERE, "..", "voxtral"))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import qwen3_asr_ref as Q  # noqa: E402
import voxtral_ref as VR  # noqa: E402

LEFT_PAD = 32
RIGHT_PAD = 11
HOP, WIN, N_FFT = Q.HOP, Q.WIN, Q.N_FFT
LOG_MEL_MAX = 1.5
ENC_CACHE_ROWS = 1536
ENC_CHUNK = 512

GEOMETRIES = {
    # 80 ms tokens: 8 mel frames, 4 encoder frames each; a 20-frame encoder window.
    "micro": dict(enc_layers=2, d_model=32, enc_heads=4, head_dim=8, enc_ffn=64, mels=32, enc_window=20,
                  enc_max_pos=8192, enc_theta=10000.0, downsample=4, per_tok=8, dec_layers=2, hidden=64, inter=128,
                  heads=4, kv_heads=2, dec_head_dim=16, dec_window=2048, dec_max_pos=16384, vocab=512,
                  dec_theta=1000000.0, eps=1e-5, delay=6, ada=32, time_theta=10000.0),
    # A few kilobytes of weights: a seed for the model-file fuzzer.
    "nano": dict(enc_layers=1, d_model=8, enc_heads=2, head_dim=4, enc_ffn=8, mels=8, enc_window=8, enc_max_pos=4096,
                 enc_theta=10000.0, downsample=2, per_tok=4, dec_layers=1, hidden=8, inter=8, heads=2, kv_heads=1,
                 dec_head_dim=4, dec_window=256, dec_max_pos=4096, vocab=360, dec_theta=10000.0, eps=1e-5, delay=1,
                 ada=4, time_theta=10000.0),
    # The released model's geometry (about 4.4 billion parameters): only its keys are used here.
    "real": dict(enc_layers=32, d_model=1280, enc_heads=32, head_dim=64, enc_ffn=5120, mels=128, enc_window=750,
                 enc_max_pos=8192, enc_theta=1000000.0, downsample=4, per_tok=8, dec_layers=26, hidden=3072,
                 inter=9216, heads=32, kv_heads=8, dec_head_dim=128, dec_window=8192, dec_max_pos=131072,
                 vocab=131072, dec_theta=1000000.0, eps=1e-5, delay=6, ada=32, time_theta=10000.0),
}
# The released widths and vocabulary with two of its encoder and decoder layers: what a benchmark
# can hold in memory (the full model is about 4.7 GB even at eight bits).
GEOMETRIES["bench"] = dict(GEOMETRIES["real"], enc_layers=2, dec_layers=2)

SPECIALS = ["<unk>", "<s>", "</s>", "[STREAMING_PAD]", "[STREAMING_WORD]", "[CTRL_5]", "[CTRL_6]", "[CTRL_7]"]


def vocabulary(n_vocab):
    tokens, types, merges = VR.vocabulary(n_vocab)
    tokens = tokens[:len(tokens) - len(SPECIALS)] + SPECIALS
    return tokens, types, merges


def control_ids(tokens):
    ids = {t: i for i, t in enumerate(tokens)}
    return dict(unk=ids["<unk>"], bos=ids["<s>"], eos=ids["</s>"], pad=ids["[STREAMING_PAD]"])


def samples_per_token(g):
    return HOP * g["per_tok"]


def prompt(c, delay):
    return [c["bos"]] + [c["pad"]] * (LEFT_PAD + delay)


def pad_clip(samples, g, delay):
    spt = samples_per_token(g)
    n_tok = -(-len(samples) // spt)
    out = np.zeros((n_tok + LEFT_PAD + delay + RIGHT_PAD) * spt, dtype=np.float32)
    out[LEFT_PAD * spt:LEFT_PAD * spt + len(samples)] = samples
    return out


def log_mel(samples, fb, win):
    """Centred STFT with reflection, log10, a fixed top; the last frame dropped."""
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
    return ((np.maximum(logm, LOG_MEL_MAX - 8.0) + 4.0) / 4.0).astype(np.float32)


def inv_freq(g):
    half = g["hidden"] // 2
    return (1.0 / (g["time_theta"] ** (np.arange(half, dtype=np.float64) / half))).astype(np.float32)


def make_weights(geometry, seed):
    g = GEOMETRIES[geometry]
    E, M, G = g["d_model"], g["mels"], g["enc_ffn"]
    A = g["enc_heads"] * g["head_dim"]
    D, I, V, hd, k, H = g["hidden"], g["inter"], g["vocab"], g["dec_head_dim"], g["downsample"], g["ada"]
    gen = torch.Generator().manual_seed(seed)

    def randn(*shape, std=1.0):
        return torch.randn(*shape, generator=gen, dtype=torch.float32) * std

    def lin(o, i, gain=1.0):
        return randn(o, i, std=gain / math.sqrt(i))

    def scale(n):
        return 1.0 + randn(n, std=0.1)

    w = {"enc.conv.0.weight": randn(E, M, 3, std=1.0 / math.sqrt(3 * M)), "enc.conv.0.bias": randn(E, std=0.05),
         "enc.conv.1.weight": randn(E, E, 3, std=1.0 / math.sqrt(3 * E)), "enc.conv.1.bias": randn(E, std=0.05),
         "enc.final_norm.weight": scale(E)}
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        w[p + "norm_attn.weight"] = scale(E)
        w[p + "attn.q.weight"] = lin(A, E)
        w[p + "attn.q.bias"] = randn(A, std=0.05)
        w[p + "attn.k.weight"] = lin(A, E)
        w[p + "attn.v.weight"] = lin(A, E)
        w[p + "attn.v.bias"] = randn(A, std=0.05)
        w[p + "attn.out.weight"] = lin(E, A, 0.5)
        w[p + "attn.out.bias"] = randn(E, std=0.05)
        w[p + "norm_ffn.weight"] = scale(E)
        w[p + "ffn.gate.weight"] = lin(G, E)
        w[p + "ffn.up.weight"] = lin(G, E)
        w[p + "ffn.down.weight"] = lin(E, G, 0.5)
        w[p + "ffn.down.bias"] = randn(E, std=0.05)
    w["proj.linear_1.weight"] = lin(D, E * k)
    w["proj.linear_2.weight"] = lin(D, D, 4.0)
    w["dec.token_embd.weight"] = randn(V, D)
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_attn.weight"] = scale(D)
        w[p + "norm_ffn.weight"] = scale(D)
        w[p + "attn.q.weight"] = lin(g["heads"] * hd, D)
        w[p + "attn.k.weight"] = lin(g["kv_heads"] * hd, D)
        w[p + "attn.v.weight"] = lin(g["kv_heads"] * hd, D)
        w[p + "attn.o.weight"] = lin(D, g["heads"] * hd, 2.0)
        w[p + "ffn.gate.weight"] = lin(I, D)
        w[p + "ffn.up.weight"] = lin(I, D)
        w[p + "ffn.down.weight"] = lin(D, I, 2.0)
        w[p + "ada.linear_1.weight"] = lin(H, D)
        w[p + "ada.linear_2.weight"] = lin(D, H, 0.5)
    w["dec.output_norm.weight"] = scale(D)
    w["dec.time_embed.inv_freq"] = torch.from_numpy(inv_freq(g))
    return w


def is_matrix(name):
    return not (name.endswith(".bias") or "norm" in name or name.startswith("enc.conv.") or "inv_freq" in name)


def storage_roundtrip(weights, wtype):
    if wtype == "f32":
        return dict(weights)
    return {n: (t.half().float() if is_matrix(n) else t) for n, t in weights.items()}


def gelu(x):
    return torch.nn.functional.gelu(x)


class Reference:
    def __init__(self, weights, geometry):
        self.w = weights
        self.g = GEOMETRIES[geometry]

    def lin(self, x, name, bias=True):
        y = x @ self.w[name + ".weight"].t()
        b = name + ".bias"
        return y + self.w[b] if bias and b in self.w else y

    def features(self, samples, delay):
        return log_mel(pad_clip(samples, self.g, delay), Q.filterbank(self.g["mels"]), Q.window())

    # -- encoder ---------------------------------------------------------------------------------

    def stem(self, mel):
        """mel [M, N] -> [t, E], the causal convolutions over zero frames before the clip."""
        w = self.w
        x = torch.from_numpy(np.ascontiguousarray(mel))[None]
        x = torch.nn.functional.pad(x, (2, 0))
        x = gelu(torch.nn.functional.conv1d(x, w["enc.conv.0.weight"], w["enc.conv.0.bias"]))
        x = torch.nn.functional.pad(x, (1, 0))
        x = gelu(torch.nn.functional.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], stride=2))
        return x[0].t()

    def layer_qkv(self, i, x, pos):
        g = self.g
        p = "enc.blocks.%d." % i
        n, h = g["enc_heads"], g["head_dim"]
        a = Q.rms(x, self.w[p + "norm_attn.weight"], g["eps"])
        T = x.shape[0]
        q = Q.rope(self.lin(a, p + "attn.q").reshape(T, n, h), pos, g["enc_theta"])
        k = Q.rope(self.lin(a, p + "attn.k", False).reshape(T, n, h), pos, g["enc_theta"])
        v = self.lin(a, p + "attn.v").reshape(T, n, h)
        return q, k, v

    def layer_rest(self, i, x, q, k, v, allowed):
        """Attention of q [Tq, n, h] over k, v [Tk, n, h] where allowed [Tq, Tk], then the feed-forward."""
        g = self.g
        p = "enc.blocks.%d." % i
        h = g["head_dim"]
        s = q.transpose(0, 1) @ k.transpose(0, 1).transpose(1, 2) / math.sqrt(h)
        s = s.masked_fill(~allowed[None], float("-inf"))
        a = (torch.softmax(s, dim=-1) @ v.transpose(0, 1)).transpose(0, 1).reshape(q.shape[0], -1)
        x = x + self.lin(a, p + "attn.out")
        f = Q.rms(x, self.w[p + "norm_ffn.weight"], g["eps"])
        f = torch.nn.functional.silu(self.lin(f, p + "ffn.gate", False)) * self.lin(f, p + "ffn.up", False)
        return x + self.lin(f, p + "ffn.down")

    def project(self, x):
        g, w = self.g, self.w
        k = g["downsample"]
        x = Q.rms(x, w["enc.final_norm.weight"], g["eps"])
        m = x.shape[0] // k
        r = x[:m * k].reshape(m, -1)
        return gelu(r @ w["proj.linear_1.weight"].t()) @ w["proj.linear_2.weight"].t()

    def encode(self, mel):
        """mel [M, N] -> audio tokens [m, D] over the whole clip."""
        W = self.g["enc_window"]
        x = self.stem(mel)
        T = x.shape[0]
        pos = torch.arange(T)
        qi, kj = torch.arange(T)[:, None], torch.arange(T)[None, :]
        allowed = (qi - kj >= 0) & (qi - kj < W)
        for i in range(self.g["enc_layers"]):
            q, k, v = self.layer_qkv(i, x, pos)
            x = self.layer_rest(i, x, q, k, v, allowed)
        return self.project(x)

    def encode_chunked(self, mel, chunk_frames):
        """The same audio tokens computed chunk by chunk: the stem over each group of new mel frames
        with two cached mel frames and one cached stem frame, the layers over each chunk's frames
        against the keys and values of at most a window of past frames."""
        g, w = self.g, self.w
        W, k = g["enc_window"], g["downsample"]
        M, E = mel.shape[0], g["d_model"]
        c0 = np.zeros((M, 2), dtype=np.float32)
        c1 = torch.zeros(E, 1)
        caches = [[torch.zeros(0, g["enc_heads"], g["head_dim"])] * 2 for _ in range(g["enc_layers"])]
        done, out, sizes = 0, [], []
        step = 2 * k
        for start in range(0, mel.shape[1] - step + 1, chunk_frames):
            t = min(chunk_frames, (mel.shape[1] - start) // step * step)
            if t < step:
                break
            x = torch.from_numpy(np.concatenate([c0, mel[:, start:start + t]], axis=1))[None]
            y = gelu(torch.nn.functional.conv1d(x, w["enc.conv.0.weight"], w["enc.conv.0.bias"]))
            c0 = mel[:, start + t - 2:start + t].copy()
            z = torch.cat([c1[None], y], dim=2)
            c1 = y[0, :, -1:].clone()
            e = gelu(torch.nn.functional.conv1d(z, w["enc.conv.1.weight"], w["enc.conv.1.bias"], stride=2))[0].t()
            n = e.shape[0]
            pos = torch.arange(done, done + n)
            for i in range(g["enc_layers"]):
                q, kk, v = self.layer_qkv(i, e, pos)
                K = torch.cat([caches[i][0], kk])[-(W - 1 + n):]
                V = torch.cat([caches[i][1], v])[-(W - 1 + n):]
                kp = torch.arange(done + n - K.shape[0], done + n)
                allowed = (pos[:, None] - kp[None, :] >= 0) & (pos[:, None] - kp[None, :] < W)
                caches[i] = [K[-(W - 1):], V[-(W - 1):]]
                e = self.layer_rest(i, e, q, K, V, allowed)
            out.append(self.project(e))
            sizes.append(out[-1].shape[0])
            done += n
        return torch.cat(out), sizes

    # -- decoder ---------------------------------------------------------------------------------

    def ada_scales(self, delay):
        g, w = self.g, self.w
        f = w["dec.time_embed.inv_freq"].double()
        e = torch.cat([torch.cos(delay * f), torch.sin(delay * f)]).float()
        out = []
        for i in range(g["dec_layers"]):
            p = "dec.blocks.%d." % i
            r = gelu(e @ w[p + "ada.linear_1.weight"].t()) @ w[p + "ada.linear_2.weight"].t()
            out.append((1.0 + r) * w[p + "norm_ffn.weight"])
        return out

    def decoder(self, x, pos, cache, scales):
        g, w = self.g, self.w
        nh, nkv, hd, eps = g["heads"], g["kv_heads"], g["dec_head_dim"], g["eps"]
        T = x.shape[0]
        for i in range(g["dec_layers"]):
            p = "dec.blocks.%d." % i
            h = Q.rms(x, w[p + "norm_attn.weight"], eps)
            q = Q.rope(self.lin(h, p + "attn.q", False).reshape(T, nh, hd), pos, g["dec_theta"])
            k = Q.rope(self.lin(h, p + "attn.k", False).reshape(T, nkv, hd), pos, g["dec_theta"])
            v = self.lin(h, p + "attn.v", False).reshape(T, nkv, hd)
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
            s = s.masked_fill(torch.arange(n_k)[None, :] > torch.arange(n_k - T, n_k)[:, None], float("-inf"))
            a = (torch.softmax(s, dim=-1) @ vv).transpose(0, 1).reshape(T, nh * hd)
            x = x + self.lin(a, p + "attn.o", False)
            h = Q.rms(x, scales[i], eps)
            f = torch.nn.functional.silu(self.lin(h, p + "ffn.gate", False)) * self.lin(h, p + "ffn.up", False)
            x = x + self.lin(f, p + "ffn.down", False)
        return Q.rms(x, w["dec.output_norm.weight"], eps) @ w["dec.token_embd.weight"].t()

    def greedy(self, audio, ids, eos, delay):
        """Prefill of the prompt over its audio tokens, then one token per remaining audio token."""
        scales = self.ada_scales(delay)
        emb = self.w["dec.token_embd.weight"]
        P, n = len(ids), audio.shape[0]
        cache = []
        logits = self.decoder(emb[torch.tensor(ids)] + audio[:P], torch.arange(P), cache, scales)[-1]
        first = logits.clone()
        out, gap = [], float("inf")
        pos = P
        while True:
            top = torch.topk(logits, 2).values
            gap = min(gap, float(top[0] - top[1]))
            t = int(torch.argmax(logits))
            if t == eos:
                if not out:
                    out.append(t)
                ended = True
                break
            out.append(t)
            if pos >= n:
                ended = False
                break
            logits = self.decoder((emb[t] + audio[pos])[None], torch.tensor([pos]), cache, scales)[-1]
            pos += 1
        return out, first, ended, gap


def stream_tokens_after_feeds(g, n_samples, chunk, delay):
    """For a stream fed `chunk` samples at a time with a step on every feed, then finalised: the
    audio tokens produced after each feed and after the final step (the family's own framing)."""
    spt = samples_per_token(g)
    k = g["downsample"]
    lead = LEFT_PAD * spt
    consumed, produced, out = 0, 0, []
    received = 0
    while True:
        final = received >= n_samples
        if not final:
            received = min(n_samples, received + chunk)
        c = received
        r = max(consumed, 4) - 4
        s0 = r * HOP
        padded_len = (-(-c // spt) + LEFT_PAD + delay + RIGHT_PAD) * spt
        gend = padded_len if final else c + lead
        if gend > s0:
            n_frames = (gend - s0) // HOP  # the last frame is dropped by the front end
            o = r + n_frames
            if not final:
                o = min(o, (gend - WIN) // HOP + 1)
            if o > 4:
                t = (o - consumed) // (2 * k) * (2 * k)
                if t >= 1:
                    consumed += t
                    produced += t // 2 // k
        out.append(produced)
        if final:
            return out
