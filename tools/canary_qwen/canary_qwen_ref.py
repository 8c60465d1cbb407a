#!/usr/bin/python3
"""A small PyTorch reference of the canary_qwen family, and a writer of its GGUF files.

The audio encoder is the FastConformer of tools/parakeet (8x subsampling of 128 log-mel bands,
conformer blocks with relative-position attention; same tensor names and arithmetic), followed by
a linear projection into the decoder's width. The decoder is the Qwen3 causal language model of
tools/qwen3_asr (RMS norms, per-head query/key norms, rotary positions, grouped-query attention,
SwiGLU, head tied to the token embedding). The projected frames replace one locator token each in
the chat prompt "<|im_start|>user\\nTranscribe the following: " + audio + "<|im_end|>\\n<|im_start|>
assistant\\n", and the decoder answers greedily.

Weights are random at a chosen geometry; everything is computed in float64 from float32-rounded
weights (F16 files: from F16-rounded matrices), so the library's float32 results compare at 1e-3
relative. The tokenizer is byte-level BPE with a handful of merges, encoded here by the same rule
the library applies (lowest-rank merge first within each pre-token).
"""
import math
import os
import re
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import parakeet_ref as P  # noqa: E402
import qwen3_asr_ref as Q  # noqa: E402
from whisper_ref import byte_alphabet  # noqa: E402

G = P.G
torch.set_default_dtype(torch.float64)

NUM_MELS = 128
MAX_NEW = 256
PREFIX_TEXT = "user\nTranscribe the following: "

GEOMETRIES = {
    # the least that loads (the model-file fuzzer's seed)
    "nano": dict(enc_layers=1, d_model=8, enc_heads=2, d_ff=8, conv_kernel=3, sub_channels=2, dec_layers=1,
                 hidden=8, inter=8, heads=2, kv_heads=1, head_dim=4, max_pos=320, fillers=0, theta=10000.0,
                 eps=1e-6),
    # the test geometry: two conformer blocks, three decoder layers (the middle one distinct)
    "small": dict(enc_layers=2, d_model=32, enc_heads=4, d_ff=64, conv_kernel=9, sub_channels=8, dec_layers=3,
                  hidden=64, inter=128, heads=4, kv_heads=2, head_dim=16, max_pos=512, fillers=40,
                  theta=1000000.0, eps=1e-6),
    # the released widths (FastConformer 1024 x 32 blocks, a 2048-wide decoder of 28 layers) with
    # fewer layers, for the benchmark
    "bench": dict(enc_layers=4, d_model=1024, enc_heads=8, d_ff=4096, conv_kernel=9, sub_channels=256,
                  dec_layers=4, hidden=2048, inter=6144, heads=16, kv_heads=8, head_dim=128, max_pos=40960,
                  fillers=151000, theta=1000000.0, eps=1e-6),
}

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_locator|>"]
# Within-word merges only, so that no pre-token boundary can change what they produce.
MERGES = ["T r", "\u0120 t", "\u0120t h", "\u0120th e", "o w", "i n", "in g"]
WORDS = ["user", "assistant"]


def vocabulary(fillers):
    alpha = byte_alphabet()
    tokens = [alpha[b] for b in range(256)]
    for m in MERGES:
        a, b = m.split(" ")
        tokens.append(a + b)
    tokens += WORDS
    tokens += ["<|filler_%d|>" % k for k in range(fillers)]
    types = [1] * len(tokens)
    for s in SPECIALS:
        tokens.append(s)
        types.append(3)
    return tokens, types, list(MERGES)


PRETOKEN = re.compile(r"[^\r\nA-Za-z0-9]?[A-Za-z]+|[0-9]| ?[^\sA-Za-z0-9]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")


def encode(tokens, text):
    """Byte-level BPE: pre-tokens, then the lowest-rank merge first inside each."""
    alpha = byte_alphabet()
    ids = {t: i for i, t in enumerate(tokens)}
    rank = {tuple(m.split(" ")): r for r, m in enumerate(MERGES)}
    out = []
    for piece in PRETOKEN.findall(text):
        sym = [alpha[b] for b in piece.encode()]
        while len(sym) > 1:
            best = min(range(len(sym) - 1), key=lambda i: rank.get((sym[i], sym[i + 1]), 1 << 30))
            if (sym[best], sym[best + 1]) not in rank:
                break
            sym = sym[:best] + [sym[best] + sym[best + 1]] + sym[best + 2:]
        out += [ids[s] for s in sym]
    return out


def prompt_pieces(tokens):
    ids = {t: i for i, t in enumerate(tokens)}
    prefix = [ids["<|im_start|>"]] + encode(tokens, PREFIX_TEXT)
    suffix = [ids["<|im_end|>"]] + encode(tokens, "\n") + [ids["<|im_start|>"]] + encode(tokens, "assistant\n")
    return prefix, suffix


def detokenize(tokens, ids):
    return Q.detokenize(tokens, ids)


def log_mel(samples):
    return P.log_mel(samples, NUM_MELS)


def is_matrix(name):
    """Stored in the file's matrix type; norms, biases, convolutions and batch norms stay F32."""
    if name.endswith(".bias") or "norm" in name or ".bn." in name or "pos_bias" in name:
        return False
    return not (name.startswith("enc.pre_encode.conv.") or ".conv.depthwise" in name or ".conv.pointwise" in name)


def is_conv_kernel(name):
    return name.endswith(".weight") and (".conv.pointwise" in name or ".conv.depthwise" in name)


def write_keys(w, g, tokens, types, merges, eos, variant="canary-qwen-test", mutate=None):
    """Every key/value of a model file into the writer w; `mutate` names one change the loader must
    accept or refuse."""
    V = len(tokens)
    locator = tokens.index("<|audio_locator|>")
    w.string("general.architecture", "canary_qwen")
    if variant is not None:
        w.string("stt.variant", variant)
    e = "stt.canary_qwen.encoder."
    w.u32(e + "n_layers", g["enc_layers"])
    w.u32(e + "d_model", g["d_model"])
    w.u32(e + "n_heads", g["enc_heads"])
    w.u32(e + "d_ff", g["d_ff"])
    w.u32(e + "conv_kernel", g["conv_kernel"])
    w.u32(e + "subsampling_factor", 4 if mutate == "subsampling_4" else 8)
    w.u32(e + "subsampling_channels", g["sub_channels"])
    w.u32(e + "pos_emb_max_len", 5000)
    if mutate == "output_dim_other":
        w.u32("stt.canary_qwen.perception.output_dim", g["hidden"] * 2)
    elif mutate != "no_output_dim":
        w.u32("stt.canary_qwen.perception.output_dim", g["hidden"])
    if mutate == "locator_negative":
        w.i32("stt.canary_qwen.perception.audio_locator_id", -1)
    elif mutate == "locator_string":
        w.string("stt.canary_qwen.perception.audio_locator_id", "x")
    elif mutate == "locator_range":
        w.u32("stt.canary_qwen.perception.audio_locator_id", V)
    elif mutate == "locator_int32":
        w.i32("stt.canary_qwen.perception.audio_locator_id", locator)
    else:
        w.u32("stt.canary_qwen.perception.audio_locator_id", locator)
    d = "stt.canary_qwen.decoder."
    w.u32(d + "n_layers", {"dec_layers_0": 0, "dec_layers_huge": 1 << 30}.get(mutate, g["dec_layers"]))
    w.u32(d + "hidden_size", g["hidden"])
    w.u32(d + "intermediate_size", g["inter"])
    w.u32(d + "n_heads", g["heads"])
    w.u32(d + "n_kv_heads", {"kv_heads_3": 3, "kv_heads_0": 0}.get(mutate, g["kv_heads"]))
    if mutate != "missing_head_dim":
        w.u32(d + "head_dim", g["head_dim"] * 2 if mutate == "head_dim_wide" else g["head_dim"])
    w.u32(d + "max_position_embeddings", 288 if mutate == "max_pos_288" else g["max_pos"])
    w.u32(d + "vocab_size", V + (1 if mutate == "vocab_plus_one" else 0))
    w.f32(d + "rms_norm_eps", g["eps"])
    w.f32(d + "rope_theta", g["theta"])
    w.bool(d + "tie_word_embeddings", True)
    f = "stt.frontend."
    w.u32(f + "sample_rate", P.SR)
    w.u32(f + "num_mels", 80 if mutate == "mels_80" else NUM_MELS)
    w.u32(f + "n_fft", 0 if mutate == "n_fft_0" else P.N_FFT)
    w.u32(f + "win_length", P.WIN)
    w.u32(f + "hop_length", P.HOP)
    w.f32(f + "pre_emphasis", 0.97)
    w.f32(f + "f_min", 0.0)
    w.f32(f + "f_max", 8000.0)
    w.string(f + "pad_mode", "constant")
    w.string(f + "normalize", "per_feature")

    tokens = list(tokens)
    if mutate == "no_im_end":
        tokens[tokens.index("<|im_end|>")] = "<|im_stop|>"
    if mutate == "no_assistant":
        tokens[tokens.index("assistant")] = "assistant!"
    w.string("tokenizer.ggml.model", "bpe" if mutate == "not_gpt2" else "gpt2")
    w.string("tokenizer.ggml.pre", "qwen2")
    w.array("tokenizer.ggml.tokens", G.T_STRING, tokens)
    w.array("tokenizer.ggml.token_type", G.T_INT32, types)
    if mutate == "not_gpt2":
        w.array("tokenizer.ggml.scores", G.T_FLOAT32, [0.0] * len(tokens))
    if mutate != "no_merges":
        w.array("tokenizer.ggml.merges", G.T_STRING, merges)
    w.u32("tokenizer.ggml.bos_token_id", tokens.index("<|endoftext|>"))
    if mutate != "no_eos":
        w.u32("tokenizer.ggml.eos_token_id", eos)


class Model:
    def __init__(self, geometry, seed, wtype="f32", conv="f32"):
        g = dict(GEOMETRIES[geometry])
        self.g = g
        key = "canary_qwen-" + geometry
        P.GEOMETRIES[key] = dict(n_layers=g["enc_layers"], d_model=g["d_model"], n_heads=g["enc_heads"],
                                 d_ff=g["d_ff"], conv_kernel=g["conv_kernel"], sub_channels=g["sub_channels"],
                                 num_mels=NUM_MELS, pred_hidden=1, pred_layers=1, joint_hidden=1, vocab=2)
        self.enc = P.Model(key, "ctc", seed)
        w = {k: v for k, v in self.enc.w.items() if not k.startswith("head.")}
        self.tokens, self.types, self.merges = vocabulary(g["fillers"])
        V = len(self.tokens)
        self.V = V
        gen = torch.Generator().manual_seed(seed + 7)

        def randn(*shape, std=1.0):
            return (torch.randn(*shape, generator=gen, dtype=torch.float32) * std).numpy()

        def lin(o, i, gain=1.0):
            return randn(o, i, std=gain / math.sqrt(i))

        E, H, I, hd = g["d_model"], g["hidden"], g["inter"], g["head_dim"]
        w["enc.proj.weight"] = lin(H, E)
        w["enc.proj.bias"] = randn(H, std=0.05)
        w["dec.token_embd.weight"] = randn(V, H)
        for i in range(g["dec_layers"]):
            p = "dec.blocks.%d." % i
            w[p + "norm_attn.weight"] = 1.0 + randn(H, std=0.1)
            w[p + "norm_ffn.weight"] = 1.0 + randn(H, std=0.1)
            w[p + "attn.q.weight"] = lin(g["heads"] * hd, H)
            w[p + "attn.k.weight"] = lin(g["kv_heads"] * hd, H)
            w[p + "attn.v.weight"] = lin(g["kv_heads"] * hd, H)
            w[p + "attn.o.weight"] = lin(H, g["heads"] * hd, 2.0)
            w[p + "attn.q_norm.weight"] = 1.0 + randn(hd, std=0.1)
            w[p + "attn.k_norm.weight"] = 1.0 + randn(hd, std=0.1)
            w[p + "ffn.gate.weight"] = lin(I, H)
            w[p + "ffn.up.weight"] = lin(I, H)
            w[p + "ffn.down.weight"] = lin(H, I, 2.0)
        # A scale of random sign: with the head tied to the embedding, a scale near one would make
        # every step repeat its input token.
        w["dec.output_norm.weight"] = randn(H, std=3.0)
        self.wtype, self.conv = wtype, conv
        self.w = {k: np.asarray(v, dtype=np.float32) for k, v in w.items()}
        # What the file stores, as the reference computes with it.
        stored = {}
        for k, v in self.w.items():
            if (wtype == "f16" and is_matrix(k)) or (conv == "f16" and is_conv_kernel(k)):
                stored[k] = v.astype(np.float16).astype(np.float32)
            elif wtype == "bf16" and is_matrix(k):
                stored[k] = bf16_round(v)
            else:
                stored[k] = v
        self.enc.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in stored.items()}
        self.t = self.enc.t
        qg = dict(hidden=H, heads=g["heads"], kv_heads=g["kv_heads"], head_dim=hd, eps=g["eps"],
                  dec_layers=g["dec_layers"], theta=g["theta"])
        self.lm = Q.Reference(self.t, "micro")
        self.lm.g = qg
        self.prefix, self.suffix = prompt_pieces(self.tokens)
        self.locator = self.tokens.index("<|audio_locator|>")

    def ids(self, name):
        return self.tokens.index(name)

    def encode(self, mel):
        """Projected audio, (T', hidden)."""
        x = self.enc.encode(mel)
        return x @ self.t["enc.proj.weight"].T + self.t["enc.proj.bias"]

    def prompt(self, n_audio):
        return self.prefix + [self.locator] * n_audio + self.suffix

    def greedy(self, audio, eos, max_new=MAX_NEW, budget=None):
        """Tokens (end token included when it came), first-step logits, whether it ended, and the
        smallest gap between the best and second-best logit over the decode."""
        ids = self.prompt(audio.shape[0])
        emb = self.t["dec.token_embd.weight"][torch.tensor(ids)]
        n, a = len(self.prefix), audio.shape[0]
        x = torch.cat([emb[:n], audio, emb[n + a:]])
        cache = []
        logits = self.lm.decoder(x, torch.arange(len(ids)), cache)[-1]
        first = logits.clone()
        out, gap, pos = [], float("inf"), len(ids)
        limit = max_new if budget is None else min(max_new, budget)
        while True:
            top = torch.topk(logits, 2).values
            gap = min(gap, float(top[0] - top[1]))
            t = int(torch.argmax(logits))
            out.append(t)
            if t == eos or len(out) >= limit:
                break
            e = self.t["dec.token_embd.weight"][t][None]
            logits = self.lm.decoder(e, torch.tensor([pos]), cache)[-1]
            pos += 1
        return out, first, out[-1] == eos, gap

    def writer(self, eos, variant="canary-qwen-test", mutate=None):
        """The model file. `mutate` names one change the loader must accept or refuse."""
        w = G.GGUFWriter()
        write_keys(w, self.g, self.tokens, self.types, self.merges, eos, variant, mutate)
        for name, a in self.w.items():
            if mutate == "no_tensors":
                break
            if mutate == "missing_tensor" and name == "dec.output_norm.weight":
                continue
            ext = list(reversed(a.shape))
            if mutate == "bad_shape" and name == "enc.proj.weight":
                ext = [ext[1], ext[0]]
            if mutate == "norm_f16" and name == "dec.output_norm.weight":
                w.tensor(name, ext, G.GGML_F16, a.astype("<f2").tobytes())
            elif (self.wtype == "f16" and is_matrix(name)) or (self.conv == "f16" and is_conv_kernel(name)):
                w.tensor(name, ext, G.GGML_F16, a.astype("<f2").tobytes())
            elif self.wtype == "bf16" and is_matrix(name):
                w.tensor(name, ext, GGML_BF16, bf16_bytes(a))
            else:
                w.tensor(name, ext, G.GGML_F32, a.astype("<f4").tobytes())
        return w


GGML_BF16 = 30


def bf16_bytes(a):
    """Round to nearest even, then keep the upper half of each float32."""
    u = np.ascontiguousarray(a, dtype="<f4").view("<u4").astype(np.uint64)
    u = (u + 0x7FFF + ((u >> 16) & 1)) >> 16
    return u.astype("<u2").tobytes()


def bf16_round(a):
    u = np.frombuffer(bf16_bytes(a), dtype="<u2").astype("<u4") << 16
    return u.view("<f4").reshape(a.shape).astype(np.float32)
