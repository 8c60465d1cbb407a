#!/usr/bin/python3
"""A small PyTorch reference of the cohere family (FastConformer encoder, projection, transformer
decoder with self- and cross-attention and a head tied to the token embedding), written from the
public description of the architecture, and a writer of its GGUF files.

The encoder is the FastConformer of tools/parakeet (same tensor names and arithmetic); the decoder
is new here. Weights are random at a chosen geometry; everything is computed in float64 from
float32-rounded weights, so the library's float32 results compare at 1e-3 relative.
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
from whisper_ref import q8_0_bytes  # noqa: E402

G = P.G
GGML_Q5_K = 13


def q5_k_blocks(a, seed=0):
    """Random Q5_K blocks for a matrix of a's shape (256 values in 176 bytes: an F16 scale and
    minimum, twelve bytes of six-bit sub-block scales and minima, the high bits, the low nibbles).
    The writer has no K-quant quantizer, so a benchmark model carries random blocks of the right
    size, which every product reads as it would a quantized file."""
    n = a.size // 256
    rng = np.random.default_rng(seed)
    rec = np.empty(n, dtype=[("d", "<f2"), ("dmin", "<f2"), ("rest", "u1", 172)])
    # Scales that give values of about the F16 matrices' spread, centred on zero: a sub-block's
    # scale and quantum average about 32 and 16, its minimum about 32.
    rec["d"] = np.float16(1.0 / 16384)
    rec["dmin"] = np.float16(1.0 / 1024)
    rec["rest"] = rng.integers(0, 256, size=(n, 172), dtype=np.uint8)
    return rec.tobytes()


torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)

GEOMETRIES = {
    # the least that loads (fuzzing seed): the mel count and subsampling are fixed by the family
    "micro": dict(n_layers=1, d_model=8, n_heads=2, d_ff=8, conv_kernel=3, sub_channels=2, dec_layers=1,
                  dec_hidden=8, dec_heads=2, dec_inner=8, max_seq_len=24, extra_vocab=4),
    # the test geometry: two encoder and two decoder blocks
    "small": dict(n_layers=2, d_model=32, n_heads=4, d_ff=64, conv_kernel=9, sub_channels=8, dec_layers=2,
                  dec_hidden=32, dec_heads=4, dec_inner=64, max_seq_len=96, extra_vocab=40),
    # about the published 2B size: 48 conformer blocks of 1280, 8 decoder blocks of 1024
    "real": dict(n_layers=48, d_model=1280, n_heads=8, d_ff=5120, conv_kernel=9, sub_channels=256, dec_layers=8,
                 dec_hidden=1024, dec_heads=8, dec_inner=4096, max_seq_len=1024, extra_vocab=16374),
}
NUM_MELS = 128
WORD = "\u2581"
SPECIALS = [WORD, "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>",
            "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "<|endoftext|>", "<unk>"]
EOS = SPECIALS.index("<|endoftext|>")
UNK = SPECIALS.index("<unk>")


def vocabulary(extra):
    letters = "abcdefghijklmnopqrstuvwxyz"
    out = list(SPECIALS)
    i = 0
    while len(out) < len(SPECIALS) + extra:
        a, b = letters[i % 26], letters[(i // 26) % 26]
        out.append((WORD if i % 3 == 0 else "") + a + b + ("" if i < 676 else str(i)))
        i += 1
    return out


def prompt(language="en"):
    tag = "<|%s|>" % language
    texts = [WORD, "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag, "<|pnc|>",
             "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
    return [SPECIALS.index(t) for t in texts]


def log_mel(samples):
    return P.log_mel(samples, NUM_MELS)


class Model:
    def __init__(self, geometry, seed, ramp=0.0, eos_bias=0.0, activation="relu"):
        g = dict(GEOMETRIES[geometry])
        self.g = g
        self.activation = activation
        key = "cohere-" + geometry
        P.GEOMETRIES[key] = dict(n_layers=g["n_layers"], d_model=g["d_model"], n_heads=g["n_heads"], d_ff=g["d_ff"],
                                 conv_kernel=g["conv_kernel"], sub_channels=g["sub_channels"], num_mels=NUM_MELS,
                                 pred_hidden=1, pred_layers=1, joint_hidden=1, vocab=2)
        self.enc = P.Model(key, "ctc", seed)
        self.w = {k: v for k, v in self.enc.w.items() if not k.startswith("head.")}
        rng = np.random.default_rng(seed + 1000)
        d, D, I, Pn = g["d_model"], g["dec_hidden"], g["dec_inner"], g["max_seq_len"]
        V = len(vocabulary(g["extra_vocab"]))
        self.V = V

        def p(name, shape, s, offset=0.0):
            self.w[name] = (rng.standard_normal(shape) * s + offset).astype(np.float32)

        p("enc_dec_proj.weight", (D, d), 1.0 / math.sqrt(d))
        p("enc_dec_proj.bias", (D,), 0.1)
        p("dec.embed.token.weight", (V, D), 0.4)
        p("dec.embed.pos_enc", (Pn, D), 0.5)
        # Random decoders repeat themselves forever; a ramp towards the end token's embedding in the
        # positions past 20 makes the transcript end.
        u = self.w["dec.embed.token.weight"][EOS].astype(np.float64)
        u /= np.linalg.norm(u)
        steps = np.clip(np.arange(Pn, dtype=np.float64) - 20.0, 0.0, None)
        self.w["dec.embed.pos_enc"] = (self.w["dec.embed.pos_enc"] + ramp * steps[:, None] * u[None, :]).astype(np.float32)
        p("dec.embed.norm.weight", (D,), 0.1, 1.0)
        p("dec.embed.norm.bias", (D,), 0.1)
        for i in range(g["dec_layers"]):
            b = "dec.blocks.%d." % i
            for nm in ("norm_self", "norm_cross", "norm_ff"):
                p(b + nm + ".weight", (D,), 0.1, 1.0)
                p(b + nm + ".bias", (D,), 0.1)
            for att in ("self_attn", "cross_attn"):
                for nm in ("q", "k", "v", "out"):
                    p(b + att + "." + nm + ".weight", (D, D), 1.0 / math.sqrt(D))
                    p(b + att + "." + nm + ".bias", (D,), 0.1)
            p(b + "ff.dense_in.weight", (I, D), 1.0 / math.sqrt(D))
            p(b + "ff.dense_in.bias", (I,), 0.1)
            p(b + "ff.dense_out.weight", (D, I), 1.0 / math.sqrt(I))
            p(b + "ff.dense_out.bias", (D,), 0.1)
        p("dec.final_norm.weight", (D,), 0.1, 1.0)
        p("dec.final_norm.bias", (D,), 0.1)
        p("head.bias", (V,), 0.1)
        self.w["head.bias"][EOS] += eos_bias
        # Prompt-only tokens never win: the transcripts stay made of pieces and the end token.
        for k in range(len(SPECIALS)):
            if k != EOS:
                self.w["head.bias"][k] -= 30.0
        self.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in self.w.items()}

    # -- encoder: the FastConformer, then the projection to the decoder width
    def encode(self, mel):
        x = self.enc.encode(mel)
        return x @ self.t["enc_dec_proj.weight"].T + self.t["enc_dec_proj.bias"]  # (T', D)

    # -- decoder
    def _ln(self, x, nm):
        D = self.g["dec_hidden"]
        return F.layer_norm(x, (D,), self.t[nm + ".weight"], self.t[nm + ".bias"], 1e-5)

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
            m = k.shape[1]
            off = m - n
            mask = torch.full((n, m), -math.inf)
            for i in range(n):
                mask[i, : off + i + 1] = 0.0
            s = s + mask
        o = torch.softmax(s, -1) @ v
        return o.transpose(0, 1).reshape(n, D)

    def logits(self, tokens, enc):
        """Log-softmax logits of every position of the token list (no cache: all at once)."""
        t = self.t
        n = len(tokens)
        x = t["dec.embed.token.weight"][tokens] + t["dec.embed.pos_enc"][:n]
        x = self._ln(x, "dec.embed.norm")
        for i in range(self.g["dec_layers"]):
            b = "dec.blocks.%d." % i
            h = self._ln(x, b + "norm_self")
            x = x + self._lin(self._attn(self._lin(h, b + "self_attn.q"), self._lin(h, b + "self_attn.k"),
                                         self._lin(h, b + "self_attn.v"), True), b + "self_attn.out")
            h = self._ln(x, b + "norm_cross")
            x = x + self._lin(self._attn(self._lin(h, b + "cross_attn.q"), self._lin(enc, b + "cross_attn.k"),
                                         self._lin(enc, b + "cross_attn.v"), False), b + "cross_attn.out")
            h = self._lin(self._ln(x, b + "norm_ff"), b + "ff.dense_in")
            h = F.relu(h) if self.activation == "relu" else F.silu(h)
            x = x + self._lin(h, b + "ff.dense_out")
        x = self._ln(x, "dec.final_norm")
        raw = x @ t["dec.embed.token.weight"].T + t["head.bias"]
        return torch.log_softmax(raw, -1)

    def greedy(self, enc, language="en", n_ctx=None):
        """Greedy tokens after the prompt (end token not included), whether the end token came, and
        the smallest top-two gap seen."""
        n_ctx = n_ctx or self.g["max_seq_len"]
        ids = prompt(language)
        max_new = min(n_ctx - len(ids), 512)
        out, gap, ended = [], math.inf, False
        while len(out) < max_new:
            lp = self.logits(ids, enc)[-1]
            s = torch.sort(lp, descending=True).values
            gap = min(gap, float(s[0] - s[1]))
            k = int(torch.argmax(lp))
            if k == EOS:
                ended = True
                break
            out.append(k)
            ids.append(k)
        return out, ended, gap

    # -- file
    @classmethod
    def bench(cls, geometry, seed=1, eos_after=None, encoder_layers=None):
        """Random weights at a geometry too large for the float64 reference: F16 matrices, no
        reference outputs, the same names and keys. With eos_after the positions from that one on
        point hard at the end token's head row, so that a transcript ends there rather than at the
        token budget (which a dictation reports as a failure). encoder_layers writes fewer encoder
        blocks than the geometry's, for a machine whose memory the whole model does not fit."""
        g = dict(GEOMETRIES[geometry])
        if encoder_layers:
            g["n_layers"] = encoder_layers
        m = cls.__new__(cls)
        m.g, m.activation = g, "relu"
        rng = np.random.default_rng(seed)
        d, H, f, K, C = g["d_model"], g["n_heads"], g["d_ff"], g["conv_kernel"], g["sub_channels"]
        D, I, Pn, V = g["dec_hidden"], g["dec_inner"], g["max_seq_len"], len(vocabulary(g["extra_vocab"]))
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
        mat("enc.pre_encode.out.weight", (d, C * NUM_MELS // 8))
        vec("enc.pre_encode.out.bias", d)
        for i in range(g["n_layers"]):
            b = "enc.blocks.%d." % i
            for nm in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"):
                vec(b + nm + ".weight", d, 1.0)
                vec(b + nm + ".bias", d)
            for ff in ("ff1", "ff2"):
                mat(b + ff + ".linear1.weight", (f, d))
                vec(b + ff + ".linear1.bias", f)
                mat(b + ff + ".linear2.weight", (d, f))
                vec(b + ff + ".linear2.bias", d)
            for nm in ("linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"):
                mat(b + "attn." + nm + ".weight", (d, d))
                if nm != "linear_pos":
                    vec(b + "attn." + nm + ".bias", d)
            w[b + "attn.pos_bias_u"] = np.zeros((H, d // H), np.float32)
            w[b + "attn.pos_bias_v"] = np.zeros((H, d // H), np.float32)
            mat(b + "conv.pointwise1.weight", (2 * d, d, 1))
            vec(b + "conv.pointwise1.bias", 2 * d)
            mat(b + "conv.depthwise.weight", (d, 1, K), 1.0 / math.sqrt(K))
            vec(b + "conv.depthwise.bias", d)
            mat(b + "conv.pointwise2.weight", (d, d, 1))
            vec(b + "conv.pointwise2.bias", d)
            vec(b + "conv.bn.weight", d, 1.0)
            vec(b + "conv.bn.bias", d)
            vec(b + "conv.bn.running_mean", d)
            w[b + "conv.bn.running_var"] = np.ones(d, np.float32)
        mat("enc_dec_proj.weight", (D, d))
        vec("enc_dec_proj.bias", D)
        mat("dec.embed.token.weight", (V, D), 0.4)
        w["dec.embed.pos_enc"] = (rng.standard_normal((Pn, D), dtype=np.float32) * 0.5).astype(np.float32)
        vec("dec.embed.norm.weight", D, 1.0)
        vec("dec.embed.norm.bias", D)
        for i in range(g["dec_layers"]):
            b = "dec.blocks.%d." % i
            for nm in ("norm_self", "norm_cross", "norm_ff"):
                vec(b + nm + ".weight", D, 1.0)
                vec(b + nm + ".bias", D)
            for att in ("self_attn", "cross_attn"):
                for nm in ("q", "k", "v", "out"):
                    mat(b + att + "." + nm + ".weight", (D, D))
                    vec(b + att + "." + nm + ".bias", D)
            mat(b + "ff.dense_in.weight", (I, D))
            vec(b + "ff.dense_in.bias", I)
            mat(b + "ff.dense_out.weight", (D, I))
            vec(b + "ff.dense_out.bias", D)
        vec("dec.final_norm.weight", D, 1.0)
        vec("dec.final_norm.bias", D)
        vec("head.bias", V)
        if eos_after is not None:
            # The head is the token embedding, tied.
            u = w["dec.embed.token.weight"][EOS].astype(np.float32)
            w["dec.embed.pos_enc"][eos_after:] += 50.0 * u / np.linalg.norm(u)
        m.w = w
        return m

    def writer(self, variant=None, pad_mode="constant", matrix_type="f16"):
        """The model's GGUF; with matrix_type "q8_0" its F16 matrices (two-dimensional, rows of whole
        blocks) are stored as Q8_0, the convolution kernels staying F16; with "q5_k" the matrices whose
        rows hold whole blocks of 256 are random Q5_K blocks and the others, the decoder's included, Q8_0."""
        g = self.g
        w = G.GGUFWriter()
        w.string("general.architecture", "cohere_asr")
        if variant:
            w.string("stt.variant", variant)
        tokens = vocabulary(g["extra_vocab"])
        w.string("tokenizer.ggml.model", "bpe")
        w.array("tokenizer.ggml.tokens", G.T_STRING, tokens)
        w.array("tokenizer.ggml.scores", G.T_FLOAT32, [0.0] * len(tokens))
        w.array("tokenizer.ggml.token_type", G.T_INT32, [3 if i < len(SPECIALS) else 1 for i in range(len(tokens))])
        w.u32("tokenizer.ggml.unknown_token_id", UNK)
        w.u32("tokenizer.ggml.eos_token_id", EOS)
        w.array("general.languages", G.T_STRING, ["en", "de"])
        e = "stt.cohere.encoder."
        w.u32(e + "n_layers", g["n_layers"])
        w.u32(e + "d_model", g["d_model"])
        w.u32(e + "n_heads", g["n_heads"])
        w.u32(e + "d_ff", g["d_ff"])
        w.u32(e + "conv_kernel", g["conv_kernel"])
        w.u32(e + "subsampling_factor", 8)
        w.u32(e + "subsampling_channels", g["sub_channels"])
        w.u32(e + "pos_emb_max_len", 5000)
        w.bool(e + "use_bias", True)
        dd = "stt.cohere.decoder."
        w.u32(dd + "n_layers", g["dec_layers"])
        w.u32(dd + "hidden_size", g["dec_hidden"])
        w.u32(dd + "n_heads", g["dec_heads"])
        w.u32(dd + "inner_size", g["dec_inner"])
        w.u32(dd + "max_seq_len", g["max_seq_len"])
        w.string(dd + "activation", self.activation)
        w.u32("stt.cohere.decoder_start_token_id", prompt()[2])
        w.bool("stt.cohere.head.log_softmax", True)
        w.bool("stt.cohere.head.tied_weights", True)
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
            # The decoder keeps its values (as Q8_0): through random blocks no transcript ends.
            if (a.dtype == np.float16 and matrix_type == "q5_k" and a.ndim == 2 and a.shape[1] % 256 == 0
                    and name.startswith("enc.")):
                w.tensor(name, list(reversed(a.shape)), GGML_Q5_K, q5_k_blocks(a))
            elif a.dtype == np.float16 and matrix_type != "f16" and a.ndim == 2 and a.shape[1] % 32 == 0:
                w.tensor(name, list(reversed(a.shape)), G.GGML_Q8_0, q8_0_bytes(a))
            elif a.dtype == np.float16:
                w.tensor(name, list(reversed(a.shape)), G.GGML_F16, a.astype("<f2").tobytes())
            else:
                w.tensor(name, list(reversed(a.shape)), G.GGML_F32, a.astype("<f4").tobytes())
        return w
