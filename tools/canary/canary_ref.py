#!/usr/bin/python3
"""A small PyTorch reference of the canary family (FastConformer encoder, optional projection to
the decoder width, pre-norm transformer decoder with self- and cross-attention and its own head),
written from the public description of the architecture, and a writer of its GGUF files.

The encoder is the FastConformer of tools/parakeet (same tensor names and arithmetic); the decoder
and the task prompts of special tokens are new here. Weights are random at a chosen geometry;
everything is computed in float64 from float32-rounded weights, so the library's float32 results
compare at 1e-3 relative. The decoder is recomputed over the whole sequence at every step (no
cache), so the library's key/value cache is checked against plain attention.
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
import parakeet_ref as P  # noqa: E402

G = P.G
torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)

GEOMETRIES = {
    # the least that loads (fuzzing seed); mel count and subsampling are fixed by the family
    "micro": dict(n_layers=1, d_model=8, n_heads=2, d_ff=8, conv_kernel=3, sub_channels=2, dec_layers=1,
                  dec_d_model=8, dec_heads=2, dec_ff=8, max_position=32, extra_vocab=4),
    # the test geometry: two encoder blocks and three decoder layers (so the middle one is distinct)
    "small": dict(n_layers=2, d_model=32, n_heads=4, d_ff=64, conv_kernel=9, sub_channels=8, dec_layers=3,
                  dec_d_model=32, dec_heads=4, dec_ff=64, max_position=96, extra_vocab=40),
    # the same with a decoder wider than the encoder, joined by the projection
    "proj": dict(n_layers=2, d_model=32, n_heads=4, d_ff=64, conv_kernel=9, sub_channels=8, dec_layers=2,
                 dec_d_model=48, dec_heads=4, dec_ff=96, max_position=96, extra_vocab=40),
    # about the published 180M size: 17 conformer blocks of 512, 4 decoder layers of 1024
    "real": dict(n_layers=17, d_model=512, n_heads=8, d_ff=2048, conv_kernel=9, sub_channels=256, dec_layers=4,
                 dec_d_model=1024, dec_heads=8, dec_ff=4096, max_position=1024, extra_vocab=16360),
}
NUM_MELS = 128
WORD = "\u2581"
LANGS = ["en", "de", "fr"]
SPECIALS = ["<unk>", "<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|transcribe|>",
            "<|translate|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>",
            "<|emo:undefined|>"] + ["<|%s|>" % c for c in LANGS] + [WORD]
SPECIAL_KEYS = {"startoftranscript_id": "<|startoftranscript|>", "endoftext_id": "<|endoftext|>", "pad_id": "<pad>",
                "startofcontext_id": "<|startofcontext|>", "pnc_id": "<|pnc|>", "nopnc_id": "<|nopnc|>",
                "noitn_id": "<|noitn|>", "notimestamp_id": "<|notimestamp|>", "nodiarize_id": "<|nodiarize|>",
                "transcribe_id": "<|transcribe|>", "translate_id": "<|translate|>"}
EOS = SPECIALS.index("<|endoftext|>")
UNK = SPECIALS.index("<unk>")
# The word marker is a plain piece: the canary2 prompt may start with it.
N_CONTROL = len(SPECIALS) - 1


def sid(text):
    return SPECIALS.index(text)


def vocabulary(extra):
    letters = "abcdefghijklmnopqrstuvwxyz"
    out = list(SPECIALS)
    i = 0
    while len(out) < len(SPECIALS) + extra:
        a, b = letters[i % 26], letters[(i // 26) % 26]
        out.append((WORD if i % 3 == 0 else "") + a + b + ("" if i < 676 else str(i)))
        i += 1
    return out


def prompt(fmt, source="en", target=None, task="asr", pnc=True, single_sp=False):
    target = target or source
    src, tgt = sid("<|%s|>" % source), sid("<|%s|>" % target)
    p = sid("<|pnc|>") if pnc else sid("<|nopnc|>")
    if fmt == "canary":
        t = sid("<|transcribe|>") if task != "translate" and src == tgt else sid("<|translate|>")
        return [sid("<|startoftranscript|>"), src, t, tgt, p]
    out = [sid(WORD)] if single_sp else []
    return out + [sid("<|startofcontext|>"), sid("<|startoftranscript|>"), sid("<|emo:undefined|>"), src, tgt, p,
                  sid("<|noitn|>"), sid("<|notimestamp|>"), sid("<|nodiarize|>")]


def log_mel(samples):
    return P.log_mel(samples, NUM_MELS)


class Model:
    def __init__(self, geometry, seed, ramp=0.0, eos_bias=0.0, activation="relu"):
        g = dict(GEOMETRIES[geometry])
        self.g = g
        self.activation = activation
        self.proj = g["d_model"] != g["dec_d_model"]
        key = "canary-" + geometry
        P.GEOMETRIES[key] = dict(n_layers=g["n_layers"], d_model=g["d_model"], n_heads=g["n_heads"], d_ff=g["d_ff"],
                                 conv_kernel=g["conv_kernel"], sub_channels=g["sub_channels"], num_mels=NUM_MELS,
                                 pred_hidden=1, pred_layers=1, joint_hidden=1, vocab=2)
        self.enc = P.Model(key, "ctc", seed)
        self.w = {k: v for k, v in self.enc.w.items() if not k.startswith("head.")}
        rng = np.random.default_rng(seed + 1000)
        E, D, Gf, Pn = g["d_model"], g["dec_d_model"], g["dec_ff"], g["max_position"]
        V = len(vocabulary(g["extra_vocab"]))
        self.V = V

        def p(name, shape, s, offset=0.0):
            self.w[name] = (rng.standard_normal(shape) * s + offset).astype(np.float32)

        if self.proj:
            p("enc.proj.weight", (D, E), 1.0 / math.sqrt(E))
            p("enc.proj.bias", (D,), 0.1)
        p("dec.embed.token.weight", (V, D), 0.4)
        p("dec.embed.pos_enc", (Pn, D), 0.5)
        # A head wider than unit scale keeps the top two logits of random weights apart.
        p("dec.head.weight", (V, D), 4.0 / math.sqrt(D))
        p("dec.head.bias", (V,), 0.1)
        # Random decoders repeat themselves forever; a ramp towards the end token's head row in the
        # positions past 20 makes the transcript end.
        u = self.w["dec.head.weight"][EOS].astype(np.float64)
        u /= np.linalg.norm(u)
        steps = np.clip(np.arange(Pn, dtype=np.float64) - 20.0, 0.0, None)
        self.w["dec.embed.pos_enc"] = (self.w["dec.embed.pos_enc"] + ramp * steps[:, None] * u[None, :]).astype(
            np.float32)
        p("dec.embed.norm.weight", (D,), 0.1, 1.0)
        p("dec.embed.norm.bias", (D,), 0.1)
        for i in range(g["dec_layers"]):
            b = "dec.layer.%d." % i
            for nm in ("norm1", "norm2", "norm3"):
                p(b + nm + ".weight", (D,), 0.1, 1.0)
                p(b + nm + ".bias", (D,), 0.1)
            for att in ("self_attn", "cross_attn"):
                for nm in ("q", "k", "v", "o"):
                    p(b + att + "." + nm + ".weight", (D, D), 1.0 / math.sqrt(D))
                    p(b + att + "." + nm + ".bias", (D,), 0.1)
            p(b + "ffn.up.weight", (Gf, D), 1.0 / math.sqrt(D))
            p(b + "ffn.up.bias", (Gf,), 0.1)
            p(b + "ffn.down.weight", (D, Gf), 1.0 / math.sqrt(Gf))
            p(b + "ffn.down.bias", (D,), 0.1)
        p("dec.norm.weight", (D,), 0.1, 1.0)
        p("dec.norm.bias", (D,), 0.1)
        self.w["dec.head.bias"][EOS] += eos_bias
        # Control tokens never win: the transcripts stay made of pieces and the end token.
        for k in range(N_CONTROL):
            if k != EOS:
                self.w["dec.head.bias"][k] -= 30.0
        self.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in self.w.items()}

    # -- encoder: the FastConformer, then the optional projection to the decoder width
    def encode(self, mel):
        x = self.enc.encode(mel)
        if self.proj:
            x = x @ self.t["enc.proj.weight"].T + self.t["enc.proj.bias"]
        return x  # (T', D)

    # -- decoder
    def _ln(self, x, nm):
        return F.layer_norm(x, (x.shape[-1],), self.t[nm + ".weight"], self.t[nm + ".bias"], 1e-5)

    def _lin(self, x, nm):
        return x @ self.t[nm + ".weight"].T + self.t[nm + ".bias"]

    def _attn(self, q, k, v, causal):
        H = self.g["dec_heads"]
        n, D = q.shape
        hd = D // H
        q = q.reshape(n, H, hd).transpose(0, 1)
        k = k.reshape(-1, H, hd).transpose(0, 1)
        v = v.reshape(-1, H, hd).transpose(0, 1)
        s = q @ k.transpose(1, 2) / math.sqrt(hd)
        if causal:
            s = s + torch.triu(torch.full((n, k.shape[1]), -math.inf), 1)
        o = torch.softmax(s, -1) @ v
        return o.transpose(0, 1).reshape(n, D)

    def logits(self, tokens, enc):
        """Log-softmax logits of every position of the token list."""
        t = self.t
        n = len(tokens)
        x = self._ln(t["dec.embed.token.weight"][tokens] + t["dec.embed.pos_enc"][:n], "dec.embed.norm")
        for i in range(self.g["dec_layers"]):
            b = "dec.layer.%d." % i
            h = self._ln(x, b + "norm1")
            x = x + self._lin(self._attn(self._lin(h, b + "self_attn.q"), self._lin(h, b + "self_attn.k"),
                                         self._lin(h, b + "self_attn.v"), True), b + "self_attn.o")
            h = self._ln(x, b + "norm2")
            x = x + self._lin(self._attn(self._lin(h, b + "cross_attn.q"), self._lin(enc, b + "cross_attn.k"),
                                         self._lin(enc, b + "cross_attn.v"), False), b + "cross_attn.o")
            h = self._lin(self._ln(x, b + "norm3"), b + "ffn.up")
            h = F.relu(h) if self.activation == "relu" else F.silu(h)
            x = x + self._lin(h, b + "ffn.down")
        x = self._ln(x, "dec.norm")
        return torch.log_softmax(self._lin(x, "dec.head"), -1)

    def greedy(self, enc, ids, n_ctx=None):
        """Greedy tokens after the prompt (end token not included), whether the end token came, and
        the smallest top-two gap seen."""
        n_ctx = n_ctx or self.g["max_position"]
        ids = list(ids)
        budget = min(n_ctx - len(ids), 512)
        out, gap, ended = [], math.inf, False
        while True:
            lp = self.logits(ids, enc)[-1]
            s = torch.sort(lp, descending=True).values
            gap = min(gap, float(s[0] - s[1]))
            k = int(torch.argmax(lp))
            if k == EOS:
                ended = True
                break
            out.append(k)
            ids.append(k)
            if len(out) >= max(budget, 1):
                break
        return out, ended, gap

    # -- file
    @classmethod
    def bench(cls, geometry, seed=1, eos_after=None):
        """Random weights at a geometry too large for the float64 reference: F16 matrices, no
        reference outputs, the same names and keys. With eos_after the positions from that one on
        point hard at the end token's head row, so that a transcript ends there rather than at the
        token budget (which a dictation reports as a failure)."""
        g = dict(GEOMETRIES[geometry])
        m = cls.__new__(cls)
        m.g, m.activation = g, "relu"
        m.proj = g["d_model"] != g["dec_d_model"]
        rng = np.random.default_rng(seed)
        E, H, f, K, C = g["d_model"], g["n_heads"], g["d_ff"], g["conv_kernel"], g["sub_channels"]
        D, Gf, Pn, V = g["dec_d_model"], g["dec_ff"], g["max_position"], len(vocabulary(g["extra_vocab"]))
        w = {}

        def mat(name, shape, s=None):
            s = s if s is not None else 1.0 / math.sqrt(shape[-1] if len(shape) > 1 else 1)
            w[name] = (rng.standard_normal(shape, dtype=np.float32) * s).astype(np.float16)

        def vec(name, n, offset=0.0):
            w[name] = (rng.standard_normal(n, dtype=np.float32) * 0.1 + offset).astype(np.float32)

        for i in (0, 2, 5):
            mat("enc.pre_encode.conv.%d.weight" % i, (C, 1, 3, 3), 0.5)
            vec("enc.pre_encode.conv.%d.bias" % i, C)
        for i in (3, 6):
            mat("enc.pre_encode.conv.%d.weight" % i, (C, C, 1, 1))
            vec("enc.pre_encode.conv.%d.bias" % i, C)
        mat("enc.pre_encode.out.weight", (E, C * NUM_MELS // 8))
        vec("enc.pre_encode.out.bias", E)
        for i in range(g["n_layers"]):
            b = "enc.blocks.%d." % i
            for nm in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"):
                vec(b + nm + ".weight", E, 1.0)
                vec(b + nm + ".bias", E)
            for ff in ("ff1", "ff2"):
                mat(b + ff + ".linear1.weight", (f, E))
                vec(b + ff + ".linear1.bias", f)
                mat(b + ff + ".linear2.weight", (E, f))
                vec(b + ff + ".linear2.bias", E)
            for nm in ("linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"):
                mat(b + "attn." + nm + ".weight", (E, E))
                if nm != "linear_pos":
                    vec(b + "attn." + nm + ".bias", E)
            w[b + "attn.pos_bias_u"] = np.zeros((H, E // H), np.float32)
            w[b + "attn.pos_bias_v"] = np.zeros((H, E // H), np.float32)
            mat(b + "conv.pointwise1.weight", (2 * E, E, 1))
            vec(b + "conv.pointwise1.bias", 2 * E)
            mat(b + "conv.depthwise.weight", (E, 1, K), 1.0 / math.sqrt(K))
            vec(b + "conv.depthwise.bias", E)
            mat(b + "conv.pointwise2.weight", (E, E, 1))
            vec(b + "conv.pointwise2.bias", E)
            vec(b + "conv.bn.weight", E, 1.0)
            vec(b + "conv.bn.bias", E)
            vec(b + "conv.bn.running_mean", E)
            w[b + "conv.bn.running_var"] = np.ones(E, np.float32)
        if m.proj:
            mat("enc.proj.weight", (D, E))
            vec("enc.proj.bias", D)
        mat("dec.embed.token.weight", (V, D), 0.4)
        w["dec.embed.pos_enc"] = (rng.standard_normal((Pn, D), dtype=np.float32) * 0.5).astype(np.float32)
        vec("dec.embed.norm.weight", D, 1.0)
        vec("dec.embed.norm.bias", D)
        for i in range(g["dec_layers"]):
            b = "dec.layer.%d." % i
            for nm in ("norm1", "norm2", "norm3"):
                vec(b + nm + ".weight", D, 1.0)
                vec(b + nm + ".bias", D)
            for att in ("self_attn", "cross_attn"):
                for nm in ("q", "k", "v", "o"):
                    mat(b + att + "." + nm + ".weight", (D, D))
                    vec(b + att + "." + nm + ".bias", D)
            mat(b + "ffn.up.weight", (Gf, D))
            vec(b + "ffn.up.bias", Gf)
            mat(b + "ffn.down.weight", (D, Gf))
            vec(b + "ffn.down.bias", D)
        vec("dec.norm.weight", D, 1.0)
        vec("dec.norm.bias", D)
        mat("dec.head.weight", (V, D))
        vec("dec.head.bias", V)
        if eos_after is not None:
            u = w["dec.head.weight"][EOS].astype(np.float32)
            w["dec.embed.pos_enc"][eos_after:] += 50.0 * u / np.linalg.norm(u)
        m.w = w
        return m

    def writer(self, variant=None, fmt="canary", single_sp=False, pairs=None, pad_mode="constant",
               matrix_type="f16"):
        """The model's GGUF; with matrix_type "q8_0" its F16 matrices (two-dimensional, rows of whole
        blocks) are stored as Q8_0, as the released eight-bit file stores them."""
        from whisper_ref import q8_0_bytes
        g = self.g
        w = G.GGUFWriter()
        w.string("general.architecture", "canary")
        if variant:
            w.string("stt.variant", variant)
        tokens = vocabulary(g["extra_vocab"])
        w.string("tokenizer.ggml.model", "bpe")
        w.array("tokenizer.ggml.tokens", G.T_STRING, tokens)
        w.array("tokenizer.ggml.scores", G.T_FLOAT32, [0.0] * len(tokens))
        w.array("tokenizer.ggml.token_type", G.T_INT32, [3 if i < N_CONTROL else 1 for i in range(len(tokens))])
        w.u32("tokenizer.ggml.unknown_token_id", UNK)
        w.u32("tokenizer.ggml.eos_token_id", EOS)
        w.array("general.languages", G.T_STRING, LANGS)
        e = "stt.canary.encoder."
        w.u32(e + "n_layers", g["n_layers"])
        w.u32(e + "d_model", g["d_model"])
        w.u32(e + "n_heads", g["n_heads"])
        w.u32(e + "d_ff", g["d_ff"])
        w.u32(e + "conv_kernel", g["conv_kernel"])
        w.u32(e + "subsampling_factor", 8)
        w.u32(e + "subsampling_channels", g["sub_channels"])
        w.u32(e + "pos_emb_max_len", 5000)
        w.bool(e + "use_bias", True)
        d = "stt.canary.decoder."
        w.u32(d + "n_layers", g["dec_layers"])
        w.u32(d + "d_model", g["dec_d_model"])
        w.u32(d + "n_heads", g["dec_heads"])
        w.u32(d + "d_ff", g["dec_ff"])
        w.u32(d + "max_position", g["max_position"])
        w.u32(d + "vocab_size", len(tokens))
        w.string(d + "activation", self.activation)
        w.bool(d + "pre_ln", True)
        w.bool(d + "learn_positional_encodings", False)
        w.bool(d + "encoder_decoder_proj", self.proj)
        w.string("stt.canary.tokenizer.prompt_format", fmt)
        w.bool("stt.canary.tokenizer.single_sp", single_sp)
        w.array("stt.canary.tokenizer.lang_codes", G.T_STRING, LANGS)
        for key, text in SPECIAL_KEYS.items():
            w.u32("stt.canary.special." + key, sid(text))
        for code in LANGS:
            w.u32("stt.canary.special.lang.%s_id" % code, sid("<|%s|>" % code))
        if pairs is not None:
            w.array("stt.translation.pairs", G.T_STRING, pairs)
        f = "stt.frontend."
        w.string(f + "type", "mel")
        w.u32(f + "num_mels", NUM_MELS)
        w.u32(f + "sample_rate", P.SR)
        w.u32(f + "n_fft", P.N_FFT)
        w.u32(f + "win_length", P.WIN)
        w.u32(f + "hop_length", P.HOP)
        w.string(f + "window", "hann")
        w.string(f + "normalize", "per_feature")
        w.f32(f + "dither", 1e-5)
        w.f32(f + "pre_emphasis", 0.97)
        w.f32(f + "f_min", 0.0)
        w.f32(f + "f_max", 8000.0)
        w.string(f + "pad_mode", pad_mode)
        for name, a in self.w.items():
            if a.dtype == np.float16 and matrix_type == "q8_0" and a.ndim == 2 and a.shape[1] % 32 == 0:
                w.tensor(name, list(reversed(a.shape)), G.GGML_Q8_0, q8_0_bytes(a))
            elif a.dtype == np.float16:
                w.tensor(name, list(reversed(a.shape)), G.GGML_F16, a.astype("<f2").tobytes())
            else:
                w.tensor(name, list(reversed(a.shape)), G.GGML_F32, a.astype("<f4").tobytes())
        return w
