"""A small PyTorch reference of the Voxtral speech model, for the library's tests.

The audio is padded with silence to whole windows; each window's log-mel frames go through two
1-D convolutions with GELU (the second of stride 2), learned positions and pre-norm transformer
layers (the key projection has no bias), a final layer norm, then a projector that lays groups of
downsample_factor frames end to end and maps them to the decoder width (linear, GELU, linear, no
biases). The decoder is a causal language model (RMS norms, rotary positions, grouped-query
attention, SwiGLU) with its own output matrix; the audio embeddings replace the placeholder tokens
of an instruction prompt. Weights are random from a seed; decoding is greedy.

Tensors are named as in the model file, in torch layout (Linear [out, in], Conv1d [out, in, k]).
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
from whisper_ref import byte_alphabet  # noqa: E402

GEOMETRIES = {
    # Windows of 0.96 s: 96 mel frames, 48 encoder positions, 12 audio tokens.
    "micro": dict(enc_layers=2, d_model=32, enc_heads=4, enc_ffn=64, mels=32, positions=48, downsample=4,
                  dec_layers=2, hidden=64, inter=128, heads=4, kv_heads=2, head_dim=16, max_pos=2048, vocab=512,
                  theta=1000000.0, eps=1e-5, n_samples=15360, frames=96),
    # A few kilobytes: a seed for the model-file fuzzer.
    "nano": dict(enc_layers=1, d_model=8, enc_heads=2, enc_ffn=8, mels=8, positions=4, downsample=2, dec_layers=1,
                 hidden=8, inter=8, heads=2, kv_heads=1, head_dim=4, max_pos=600, vocab=360, theta=10000.0,
                 eps=1e-5, n_samples=1280, frames=8),
    # The released model: a 32-layer encoder of 1280, a 30-layer decoder of 3072 over 131,072 tokens.
    "real": dict(enc_layers=32, d_model=1280, enc_heads=20, enc_ffn=5120, mels=128, positions=1500, downsample=4,
                 dec_layers=30, hidden=3072, inter=8192, heads=32, kv_heads=8, head_dim=128, max_pos=131072,
                 vocab=131072, theta=100000000.0, eps=1e-5, n_samples=480000, frames=3000),
}
# Its widths with two encoder and two decoder layers: what a shared machine's benchmark can hold.
GEOMETRIES["bench"] = dict(GEOMETRIES["real"], enc_layers=2, dec_layers=2)

GENERATION_RESERVE = 448
SPECIALS = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[AUDIO]", "[TRANSCRIBE]"]
# The pieces the prompts are cut into (a word takes the space before it), each learned as one token.
PIECES = ["lang", ":en", "lang", ":en", ":de", ":de", "Translate", "Translate", " this", " this", " to", " to",
          " English", " English", " hello", " hello"]


def vocabulary(n_vocab):
    alpha = byte_alphabet()
    tokens = [alpha[b] for b in range(256)]
    seen = set(tokens)
    merges = []
    words = [[alpha[b] for b in w.encode()] for w in PIECES]
    for _ in range(200):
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
        tokens.append("<filler_%d>" % k)
        types.append(1)
        k += 1
    for s in SPECIALS:
        tokens.append(s)
        types.append(3)
    assert len(tokens) == n_vocab, len(tokens)
    return tokens, types, merges


def control_ids(tokens):
    ids = {t: i for i, t in enumerate(tokens)}
    return dict(bos=ids["<s>"], eos=ids["</s>"], inst=ids["[INST]"], inst_end=ids["[/INST]"],
                begin_audio=ids["[BEGIN_AUDIO]"], audio=ids["[AUDIO]"], transcribe=ids["[TRANSCRIBE]"],
                unk=ids["<unk>"])


def text_ids(tokens, pieces):
    ids = {t: i for i, t in enumerate(tokens)}
    return [ids[p] for p in pieces]


def transcribe_prompt(c, n_audio, lang_ids=()):
    return [c["bos"], c["inst"], c["begin_audio"]] + [c["audio"]] * n_audio + [c["inst_end"]] + list(lang_ids) + \
        [c["transcribe"]]


def translate_prompt(c, n_audio, instruction_ids):
    return [c["bos"], c["inst"], c["begin_audio"]] + [c["audio"]] * n_audio + list(instruction_ids) + [c["inst_end"]]


def make_weights(geometry, seed):
    g = GEOMETRIES[geometry]
    D, M, P, F = g["d_model"], g["mels"], g["positions"], g["enc_ffn"]
    H, I, V, hd, R = g["hidden"], g["inter"], g["vocab"], g["head_dim"], g["downsample"]
    gen = torch.Generator().manual_seed(seed)

    def randn(*shape, std=1.0):
        return torch.randn(*shape, generator=gen, dtype=torch.float32) * std

    def lin(o, i, gain=1.0):
        return randn(o, i, std=gain / math.sqrt(i))

    def scale(n):
        return 1.0 + randn(n, std=0.1)

    w = {"enc.conv.0.weight": randn(D, M, 3, std=1.0 / math.sqrt(3 * M)), "enc.conv.0.bias": randn(D, std=0.05),
         "enc.conv.1.weight": randn(D, D, 3, std=1.0 / math.sqrt(3 * D)), "enc.conv.1.bias": randn(D, std=0.05),
         "enc.pos_emb.weight": randn(P, D, std=0.5), "enc.ln_post.weight": scale(D),
         "enc.ln_post.bias": randn(D, std=0.05)}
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
    w["proj.linear_1.weight"] = lin(H, D * R)
    w["proj.linear_2.weight"] = lin(H, H)
    w["dec.token_embd.weight"] = randn(V, H)
    w["dec.output.weight"] = randn(V, H)
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_attn.weight"] = scale(H)
        w[p + "norm_ffn.weight"] = scale(H)
        w[p + "attn.q.weight"] = lin(g["heads"] * hd, H)
        w[p + "attn.k.weight"] = lin(g["kv_heads"] * hd, H)
        w[p + "attn.v.weight"] = lin(g["kv_heads"] * hd, H)
        w[p + "attn.o.weight"] = lin(H, g["heads"] * hd, 2.0)
        w[p + "ffn.gate.weight"] = lin(I, H)
        w[p + "ffn.up.weight"] = lin(I, H)
        w[p + "ffn.down.weight"] = lin(H, I, 2.0)
    w["dec.output_norm.weight"] = scale(H)
    return w


def is_matrix(name):
    return not (name.endswith(".bias") or "norm" in name or "ln_post" in name or name.startswith("enc.conv.") or
                name == "enc.pos_emb.weight")


def storage_roundtrip(weights, wtype):
    if wtype == "f32":
        return dict(weights)
    return {n: (t.half().float() if is_matrix(n) else t) for n, t in weights.items()}


class Reference:
    def __init__(self, weights, geometry):
        self.w = weights
        self.g = GEOMETRIES[geometry]

    def lin(self, x, name, bias=True):
        y = x @ self.w[name + ".weight"].t()
        b = name + ".bias"
        return y + self.w[b] if bias and b in self.w else y

    def features(self, samples):
        g = self.g
        S = g["n_samples"]
        n_win = max(1, -(-len(samples) // S))
        padded = np.zeros(n_win * S, dtype=np.float32)
        padded[:len(samples)] = samples
        return Q.log_mel(padded, Q.filterbank(g["mels"]), Q.window()), n_win

    def encode(self, mel, n_win):
        """mel [M, frames] -> audio embeddings [n_win * A, H]."""
        g, w = self.g, self.w
        D, nh, P, R, Wf = g["d_model"], g["enc_heads"], g["positions"], g["downsample"], g["frames"]
        hd = D // nh
        out = []
        for k in range(n_win):
            x = torch.from_numpy(np.ascontiguousarray(mel[:, k * Wf:(k + 1) * Wf]))[None]
            x = torch.nn.functional.gelu(torch.nn.functional.conv1d(x, w["enc.conv.0.weight"], w["enc.conv.0.bias"],
                                                                    padding=1))
            x = torch.nn.functional.gelu(torch.nn.functional.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"],
                                                                    stride=2, padding=1))
            x = x[0].t() + w["enc.pos_emb.weight"]
            for i in range(g["enc_layers"]):
                p = "enc.blocks.%d." % i
                h = torch.nn.functional.layer_norm(x, (D,), w[p + "norm_attn.weight"], w[p + "norm_attn.bias"], 1e-5)
                q = self.lin(h, p + "attn.q").reshape(P, nh, hd).transpose(0, 1)
                kk = self.lin(h, p + "attn.k", False).reshape(P, nh, hd).transpose(0, 1)
                v = self.lin(h, p + "attn.v").reshape(P, nh, hd).transpose(0, 1)
                a = torch.softmax(q @ kk.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
                x = x + self.lin(a.transpose(0, 1).reshape(P, D), p + "attn.out")
                h = torch.nn.functional.layer_norm(x, (D,), w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"], 1e-5)
                x = x + self.lin(torch.nn.functional.gelu(self.lin(h, p + "ffn.fc1")), p + "ffn.fc2")
            x = torch.nn.functional.layer_norm(x, (D,), w["enc.ln_post.weight"], w["enc.ln_post.bias"], 1e-5)
            r = x.reshape(P // R, D * R)
            r = torch.nn.functional.gelu(r @ w["proj.linear_1.weight"].t()) @ w["proj.linear_2.weight"].t()
            out.append(r)
        return torch.cat(out)

    def decoder(self, x, pos, cache):
        g, w = self.g, self.w
        nh, nkv, hd, eps = g["heads"], g["kv_heads"], g["head_dim"], g["eps"]
        T = x.shape[0]
        for i in range(g["dec_layers"]):
            p = "dec.blocks.%d." % i
            h = Q.rms(x, w[p + "norm_attn.weight"], eps)
            q = Q.rope(self.lin(h, p + "attn.q", False).reshape(T, nh, hd), pos, g["theta"])
            k = Q.rope(self.lin(h, p + "attn.k", False).reshape(T, nkv, hd), pos, g["theta"])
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
            h = Q.rms(x, w[p + "norm_ffn.weight"], eps)
            f = torch.nn.functional.silu(self.lin(h, p + "ffn.gate", False)) * self.lin(h, p + "ffn.up", False)
            x = x + self.lin(f, p + "ffn.down", False)
        return Q.rms(x, w["dec.output_norm.weight"], eps) @ w["dec.output.weight"].t()

    def greedy(self, audio, ids, eos, budget):
        emb = self.w["dec.token_embd.weight"][torch.tensor(ids)]
        n = audio.shape[0]
        x = torch.cat([emb[:3], audio, emb[3 + n:]])
        cache = []
        logits = self.decoder(x, torch.arange(len(ids)), cache)[-1]
        first = logits.clone()
        out, gap, pos = [], float("inf"), len(ids)
        while True:
            top = torch.topk(logits, 2).values
            gap = min(gap, float(top[0] - top[1]))
            t = int(torch.argmax(logits))
            out.append(t)
            if t == eos or len(out) >= budget:
                break
            logits = self.decoder(self.w["dec.token_embd.weight"][t][None], torch.tensor([pos]), cache)[-1]
            pos += 1
        return out, first, out[-1] == eos, gap
