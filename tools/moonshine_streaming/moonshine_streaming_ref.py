"""A small PyTorch reference of the streaming Moonshine speech model, for the library's tests.

The encoder reads the raw 16 kHz waveform in frames of frame_len samples: each frame is normalised
to zero mean and unit variance, scaled by exp(log_k) and compressed with asinh, embedded by a
linear layer with SiLU, then shortened four times by two causal strided convolutions (kernel 5,
stride 2, four zero frames in front). Pre-norm transformer layers without positions follow, their
self-attention limited to a (left, right) window of frames per layer. The adapter adds a learned
embedding of each frame's absolute index and projects to the decoder width. The decoder is a
pre-norm transformer with rotary self-attention over part of each head, cross-attention without
rotation and a gated SiLU feed-forward layer, with its own output head. Layer norms carry a scale
and no shift. Weights are random from a seed; decoding is greedy.

The stream is simulated as the library runs it: frames are committed once their right-hand context
has arrived, each from a short window of audio around it, and the transcript is decoded again over
all committed frames every decode_interval frames.

Tensors are named as in the model file, in torch layout (Linear [out, in], Conv1d [out, in, k]).
"""

import math

import numpy as np
import torch

# "micro" keeps the files small: its 20-wide heads are padded to 32, the attention width (40) is
# below the encoder width (48) and the adapter projects to the decoder width. "tiny" is the size of
# the smallest published streaming model as far as its description gives it.
GEOMETRIES = {
    "micro": dict(enc_layers=2, enc_d=48, enc_heads=2, enc_hd=20, enc_ffn=64, frame_len=80,
                  windows=[16, 4, 16, 1], dec_layers=2, dec_d=40, dec_heads=2, dec_hd=20, dec_ffn=64,
                  vocab=96, max_pos=256, rotary=0.8, theta=10000.0, pad_head=32, proj=True),
    # A few kilobytes: a seed for the model-file fuzzer.
    "nano": dict(enc_layers=1, enc_d=8, enc_heads=2, enc_hd=4, enc_ffn=8, frame_len=4, windows=[2, 1],
                 dec_layers=1, dec_d=8, dec_heads=2, dec_hd=4, dec_ffn=8, vocab=8, max_pos=8, rotary=0.8,
                 theta=10000.0, pad_head=0, proj=False),
    # The trained fixture's: four encoder layers of 96 that look three frames ahead in the first two,
    # two decoder layers of 96, one token a word of the demo word list (the special tokens first),
    # and positions for 20 s of audio.
    "words": dict(enc_layers=4, enc_d=96, enc_heads=4, enc_hd=24, enc_ffn=256, frame_len=80,
                  windows=[16, 4, 16, 4, 16, 1, 16, 1], dec_layers=2, dec_d=96, dec_heads=4, dec_hd=24,
                  dec_ffn=256, vocab=348, max_pos=1024, rotary=0.8, theta=10000.0, pad_head=0, proj=False),
    # "words" with a fifth encoder layer (16 frames back, none ahead: the same look-ahead), grown from a
    # trained "words" model.
    "words-enc5": dict(enc_layers=5, enc_d=96, enc_heads=4, enc_hd=24, enc_ffn=256, frame_len=80,
                       windows=[16, 4, 16, 4, 16, 1, 16, 1, 16, 1], dec_layers=2, dec_d=96, dec_heads=4,
                       dec_hd=24, dec_ffn=256, vocab=348, max_pos=1024, rotary=0.8, theta=10000.0, pad_head=0,
                       proj=False),
    # "words" with an encoder twice as wide (twice the heads of the same size, twice the feed-forward)
    # and the adapter's projection to the decoder's unchanged width, grown from a trained "words" model.
    "words-wide": dict(enc_layers=4, enc_d=192, enc_heads=8, enc_hd=24, enc_ffn=512, frame_len=80,
                       windows=[16, 4, 16, 4, 16, 1, 16, 1], dec_layers=2, dec_d=96, dec_heads=4, dec_hd=24,
                       dec_ffn=256, vocab=348, max_pos=1024, rotary=0.8, theta=10000.0, pad_head=0, proj=True),
    "tiny": dict(enc_layers=6, enc_d=320, enc_heads=8, enc_hd=40, enc_ffn=1280, frame_len=80,
                 windows=[16, 4] * 6, dec_layers=6, dec_d=320, dec_heads=8, dec_hd=40, dec_ffn=1280,
                 vocab=32768, max_pos=4096, rotary=0.8, theta=10000.0, pad_head=0, proj=False),
}

# "words" with every encoder layer looking three frames ahead, as the published models' layers do
# (240 ms of look-ahead in all): the same weights, so it goes on from a trained "words" model.
GEOMETRIES["words-ahead"] = dict(GEOMETRIES["words"], windows=[16, 4] * 4)
# "words-ahead" with two more encoder layers that look nowhere ahead (the same 240 ms), grown from a
# trained "words-ahead" model.
GEOMETRIES["words-ahead-enc6"] = dict(GEOMETRIES["words-ahead"], enc_layers=6,
                                      windows=[16, 4] * 4 + [16, 1] * 2)
# "words-ahead" with the encoder twice as wide, as "words-wide" is "words": grown from a trained
# "words-ahead" model.
GEOMETRIES["words-ahead-wide"] = dict(GEOMETRIES["words-wide"], windows=[16, 4] * 4)

UNK, BOS, EOS_DEFAULT, START = 0, 1, 2, 1
LN_EPS = 1e-5
CMVN_EPS = 1e-6
STEM_CONTEXT = 4
OUT_GAIN = 0.5
DEC_GAIN = 2.0
DEFAULT_INTERVAL_MS = 240


def n_rot(hd, factor):
    r = int(math.floor(hd * factor))
    return r - (r % 2)


def make_weights(geometry, seed):
    g = GEOMETRIES[geometry]
    E, D, V, L = g["enc_d"], g["dec_d"], g["vocab"], g["frame_len"]
    A = g["enc_heads"] * g["enc_hd"]
    gen = torch.Generator().manual_seed(seed)

    def randn(*shape, std=1.0):
        return torch.randn(*shape, generator=gen, dtype=torch.float32) * std

    def lin(o, i, gain=1.0):
        return randn(o, i, std=gain / math.sqrt(i))

    def scale(n):
        return 1.0 + randn(n, std=0.1)

    w = {}
    w["enc.embedder.comp.log_k"] = torch.tensor([0.5])
    w["enc.embedder.linear.weight"] = lin(E, L, 2.0)
    w["enc.embedder.conv1.weight"] = randn(2 * E, E, 5, std=1.0 / math.sqrt(5 * E))
    w["enc.embedder.conv1.bias"] = randn(2 * E, std=0.02)
    w["enc.embedder.conv2.weight"] = randn(E, 2 * E, 5, std=1.0 / math.sqrt(10 * E))
    w["enc.embedder.conv2.bias"] = randn(E, std=0.02)
    w["enc.final_norm.weight"] = scale(E)
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        w[p + "norm_attn.weight"] = scale(E)
        for n in ("q", "k", "v"):
            w[p + "attn.%s.weight" % n] = lin(A, E)
        w[p + "attn.out.weight"] = lin(E, A, OUT_GAIN)
        w[p + "norm_ffn.weight"] = scale(E)
        w[p + "ffn.fc1.weight"] = lin(g["enc_ffn"], E)
        w[p + "ffn.fc1.bias"] = randn(g["enc_ffn"], std=0.02)
        w[p + "ffn.fc2.weight"] = lin(E, g["enc_ffn"], OUT_GAIN)
        w[p + "ffn.fc2.bias"] = randn(E, std=0.02)
    w["adapter.pos_emb.weight"] = randn(g["max_pos"], E, std=0.5)
    if g["proj"]:
        w["adapter.proj.weight"] = lin(D, E)
    w["dec.token_embd.weight"] = randn(V, D)
    w["dec.final_norm.weight"] = scale(D)
    w["dec.lm_head.weight"] = lin(V, D, 4.0)
    G = g["dec_ffn"]
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_self.weight"] = scale(D)
        for n in ("q", "k", "v"):
            w[p + "self_attn.%s.weight" % n] = lin(D, D)
        w[p + "self_attn.out.weight"] = lin(D, D, DEC_GAIN)
        w[p + "norm_cross.weight"] = scale(D)
        for n in ("q", "k", "v"):
            w[p + "cross_attn.%s.weight" % n] = lin(D, D)
        w[p + "cross_attn.out.weight"] = lin(D, D, DEC_GAIN)
        w[p + "norm_ffn.weight"] = scale(D)
        w[p + "ffn.fc1.weight"] = lin(2 * G, D)
        w[p + "ffn.fc1.bias"] = randn(2 * G, std=0.02)
        w[p + "ffn.fc2.weight"] = lin(D, G, DEC_GAIN)
        w[p + "ffn.fc2.bias"] = randn(D, std=0.02)
    return w


def is_matrix(name):
    """Tensors stored in the file's weight type; norms, biases, log_k and convolutions stay F32."""
    return not (name.endswith(".bias") or "norm" in name or "conv" in name or "log_k" in name)


def storage_roundtrip(weights, wtype):
    if wtype == "f32":
        return dict(weights)
    return {n: (t.half().float() if is_matrix(n) else t) for n, t in weights.items()}


def layer_norm(x, w):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w, None, LN_EPS)


def rope(x, pos, rot, theta):
    """Adjacent pairs (2i, 2i+1) of the first `rot` values of each head turn by pos * theta^(-2i/rot).
    x: [T, H, hd]; pos: [T]."""
    if rot == 0:
        return x
    half = rot // 2
    inv = theta ** (-torch.arange(half, dtype=torch.float64) * 2.0 / rot)
    ang = pos.double()[:, None] * inv[None, :]
    cos = torch.cos(ang).float()[:, None, :]
    sin = torch.sin(ang).float()[:, None, :]
    r = x[..., :rot].reshape(*x.shape[:-1], half, 2)
    a, b = r[..., 0], r[..., 1]
    out = torch.stack([a * cos - b * sin, a * sin + b * cos], dim=-1).reshape(*x.shape[:-1], rot)
    return torch.cat([out, x[..., rot:]], dim=-1)


def attend(q, k, v, mask=None):
    """q [n, H, hd], k/v [m, H, hd]; mask [n, m] of 0 and -inf added to the scores."""
    hd = q.shape[-1]
    s = torch.einsum("nhd,mhd->hnm", q, k) / math.sqrt(hd)
    if mask is not None:
        s = s + mask[None]
    p = torch.softmax(s, dim=-1)
    return torch.einsum("hnm,mhd->nhd", p, v)


def swa_mask(T, left, right):
    t = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    ok = ((j <= t) & (t - j < left)) | ((j > t) & (j - t < right))
    return torch.where(ok, 0.0, float("-inf"))


def frames_of(n_samples, frame_len):
    c = n_samples // frame_len
    return (((c + 1) // 2) + 1) // 2


class Reference:
    def __init__(self, weights, geometry):
        self.w = weights
        self.g = GEOMETRIES[geometry]

    @torch.no_grad()
    def encode(self, audio):
        """Encoder output [T, E] of samples whose count is a multiple of frame_len."""
        w, g = self.w, self.g
        L = g["frame_len"]
        x = torch.as_tensor(np.asarray(audio, dtype=np.float32)).reshape(-1, L)
        x = torch.nn.functional.layer_norm(x, (L,), None, None, CMVN_EPS)
        x = torch.asinh(x * torch.exp(w["enc.embedder.comp.log_k"]))
        x = torch.nn.functional.silu(x @ w["enc.embedder.linear.weight"].T)  # [c, E]
        x = x.T[None]  # [1, E, c]
        x = torch.nn.functional.pad(x, (4, 0))
        x = torch.nn.functional.conv1d(x, w["enc.embedder.conv1.weight"], w["enc.embedder.conv1.bias"], stride=2)
        x = torch.nn.functional.silu(x)
        x = torch.nn.functional.pad(x, (4, 0))
        x = torch.nn.functional.conv1d(x, w["enc.embedder.conv2.weight"], w["enc.embedder.conv2.bias"], stride=2)
        x = x[0].T.contiguous()  # [T, E]
        T = x.shape[0]
        H, hd = g["enc_heads"], g["enc_hd"]
        for i in range(g["enc_layers"]):
            p = "enc.blocks.%d." % i
            mask = swa_mask(T, g["windows"][2 * i], g["windows"][2 * i + 1])
            h = layer_norm(x, w[p + "norm_attn.weight"])
            q = (h @ w[p + "attn.q.weight"].T).reshape(T, H, hd)
            k = (h @ w[p + "attn.k.weight"].T).reshape(T, H, hd)
            v = (h @ w[p + "attn.v.weight"].T).reshape(T, H, hd)
            a = attend(q, k, v, mask).reshape(T, H * hd)
            x = x + a @ w[p + "attn.out.weight"].T
            h = layer_norm(x, w[p + "norm_ffn.weight"])
            f = torch.nn.functional.gelu(h @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"])
            x = x + f @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"]
        return layer_norm(x, w["enc.final_norm.weight"])

    @torch.no_grad()
    def adapt(self, enc, first):
        w = self.w
        x = enc + w["adapter.pos_emb.weight"][first:first + enc.shape[0]]
        if "adapter.proj.weight" in w:
            x = x @ w["adapter.proj.weight"].T
        return x

    @torch.no_grad()
    def cross_kv(self, adapted):
        w, g = self.w, self.g
        T = adapted.shape[0]
        H, hd = g["dec_heads"], g["dec_hd"]
        out = []
        for i in range(g["dec_layers"]):
            p = "dec.blocks.%d." % i
            k = (adapted @ w[p + "cross_attn.k.weight"].T).reshape(T, H, hd)
            v = (adapted @ w[p + "cross_attn.v.weight"].T).reshape(T, H, hd)
            out.append((k, v))
        return out

    @torch.no_grad()
    def decode(self, token, cross, state):
        """Raw logits [V] of one new token; state holds the self-attention cache and its length."""
        w, g = self.w, self.g
        D, H, hd, G = g["dec_d"], g["dec_heads"], g["dec_hd"], g["dec_ffn"]
        rot = n_rot(hd, g["rotary"])
        n0 = state["n"]
        pos = torch.tensor([n0])
        x = w["dec.token_embd.weight"][torch.tensor([token])]
        for i in range(g["dec_layers"]):
            p = "dec.blocks.%d." % i
            h = layer_norm(x, w[p + "norm_self.weight"])
            q = (h @ w[p + "self_attn.q.weight"].T).reshape(1, H, hd)
            k = (h @ w[p + "self_attn.k.weight"].T).reshape(1, H, hd)
            v = (h @ w[p + "self_attn.v.weight"].T).reshape(1, H, hd)
            q, k = rope(q, pos, rot, g["theta"]), rope(k, pos, rot, g["theta"])
            pk, pv = state["kv"].get(i, (k[:0], v[:0]))
            k, v = torch.cat([pk, k]), torch.cat([pv, v])
            state["kv"][i] = (k, v)
            x = x + attend(q, k, v).reshape(1, D) @ w[p + "self_attn.out.weight"].T
            h = layer_norm(x, w[p + "norm_cross.weight"])
            q = (h @ w[p + "cross_attn.q.weight"].T).reshape(1, H, hd)
            ck, cv = cross[i]
            x = x + attend(q, ck, cv).reshape(1, D) @ w[p + "cross_attn.out.weight"].T
            h = layer_norm(x, w[p + "norm_ffn.weight"])
            u = h @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"]
            f = torch.nn.functional.silu(u[:, G:]) * u[:, :G]
            x = x + f @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"]
        state["n"] = n0 + 1
        x = layer_norm(x, w["dec.final_norm.weight"])
        return (x @ w["dec.lm_head.weight"].T)[0]

    def limit(self, T):
        """The token budget of a decode over T frames: 6.5 tokens a second plus 24, or the cap."""
        g = self.g
        budget = (T * 4 * g["frame_len"] * 13) // 32000 + 24
        return budget if 1 <= budget < g["max_pos"] else g["max_pos"]

    def greedy(self, cross, T, eos):
        """Greedy tokens (without start and end), the first step's raw logits, whether the end
        token ended the decode, and the smallest margin between the best and second-best logit."""
        state = {"n": 0, "kv": {}}
        lim = self.limit(T)
        tokens, first, gap, ended = [], None, float("inf"), False
        tok = START
        while True:
            lg = self.decode(tok, cross, state)
            if first is None:
                first = lg.clone()
            top = torch.topk(lg, 2).values
            gap = min(gap, float(top[0] - top[1]))
            tok = int(torch.argmax(lg))
            if tok == eos:
                ended = True
                break
            tokens.append(tok)
            if state["n"] >= lim:
                break
        return tokens, first, ended, gap


def stream(ref, audio, chunk, eos, interval_ms=DEFAULT_INTERVAL_MS):
    """Feeds the samples in chunks as the library's stream does; returns one record per feed
    (committed frames, and the tokens when that feed decoded again), the final tokens, the
    committed frames' adapted outputs and the smallest logit margin."""
    g = ref.g
    L = g["frame_len"]
    spf = 4 * L
    wins = g["windows"]
    left_ctx = sum(max(wins[2 * i] - 1, 0) for i in range(g["enc_layers"]))
    look = sum(max(wins[2 * i + 1] - 1, 0) for i in range(g["enc_layers"]))
    interval = max(1, -(-interval_ms * 16000 // (spf * 1000)))
    pcm = np.zeros(0, dtype=np.float32)
    pcm_start = 0
    committed, decoded = 0, 0
    adapted = []
    gap = float("inf")
    tokens = []

    def flush(a, b, c, d):
        nonlocal committed
        gg = min(STEM_CONTEXT, a)
        start = spf * (a - gg) - pcm_start
        window = pcm[start:start + spf * (b - a + gg)]
        enc = ref.encode(window)
        assert enc.shape[0] == b - a + gg
        part = enc[c - (a - gg):d - (a - gg)]
        adapted.append(ref.adapt(part, c))
        committed = d

    def redecode():
        nonlocal decoded, gap
        x = torch.cat(adapted)
        toks, _, _, gp = ref.greedy(ref.cross_kv(x), committed, eos)
        gap = min(gap, gp)
        decoded = committed
        return toks

    records = []
    for off in range(0, len(audio), chunk):
        pcm = np.concatenate([pcm, audio[off:off + chunk]])
        B = (pcm_start + len(pcm)) // spf
        target = B - look
        rec = dict(committed=committed)
        if committed < target:
            flush(max(committed - left_ctx, 0), B, committed, target)
            keep = max(committed - left_ctx - STEM_CONTEXT, 0) * spf
            if keep > pcm_start and keep - pcm_start < len(pcm):
                pcm = pcm[keep - pcm_start:]
                pcm_start = keep
            rec["committed"] = committed
            if committed - decoded >= interval:
                tokens = redecode()
                rec["tokens"] = tokens
        records.append(rec)
    # Finalize: everything whole is committed without lookahead.
    pad = (-len(pcm)) % L
    pcm = np.concatenate([pcm, np.zeros(pad, dtype=np.float32)])
    C = (len(pcm) + pcm_start) // spf
    if committed < C:
        flush(max(committed - left_ctx, 0), C, committed, C)
    if committed > 0 and decoded < committed:
        tokens = redecode()
    return records, tokens, torch.cat(adapted) if adapted else None, gap, dict(
        left_context=left_ctx, lookahead=look, interval=interval)


def vocabulary(n_vocab):
    """Special tokens, then short word parts: "▁" starts a word. Deterministic for a size."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    toks = ["<unk>", "<s>", "</s>"]
    i = 0
    while len(toks) < n_vocab:
        a, b, c = letters[i % 26], letters[(i // 26) % 26], letters[(i // 676) % 26]
        part = a + b if i < 676 else a + b + c
        toks.append(("\u2581" + part) if i % 3 == 0 else part)
        i += 1
    types = [3, 3, 3] + [1] * (n_vocab - 3)
    return toks, types


def detokenize(tokens, ids):
    return "".join(tokens[i] for i in ids).replace("\u2581", " ")


def to_numpy_f32(t):
    return np.ascontiguousarray(t.detach().numpy().astype("<f4"))
