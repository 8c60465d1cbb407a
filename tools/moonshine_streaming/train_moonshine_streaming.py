#!/usr/bin/env python3
"""Trains a streaming Moonshine model of moonshine_streaming_ref.py's "words" geometry on the word
list's speech, then writes it as GGUF with the reference's transcripts of the held-out clips, whole
and streamed.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_moonshine_streaming.py --data DATA --heldout tests/fixtures/speech_heldout --out OUT \
        --minutes 25 --procs 2
    train_moonshine_streaming.py ... --init OUT.pt --warm 0   # goes on from a run, a fresh schedule
    train_moonshine_streaming.py ... --more-data MORE --long 20 --festival MORE/festival \
        --init tests/fixtures/trained/moonshine-streaming.gguf --keep --measure-every 1000

DATA holds the raw speech shards of tools/demo_model/make_speech.py (train-NNNNN.npz with their word
spans), MORE (--more-data) more of them; their samples are read from the shards as a batch takes
them (tools/demo_model/speech_train.py's stored_clips), and --long adds examples of clips joined end
to end (tools/demo_model/encdec_train.py's long_examples). The model is the reference's arithmetic
computed over a padded batch of clips of about one length (the same numbers as the reference's one
clip, up to float32 rounding: --check compares them). Each clip is sped up or slowed down, scaled,
and given more silence before and after (--voice and --noise add pitch and tempo changes and noise,
--formant moves the formants as another vocal tract would, --colour gives the spectrum a random
smooth gain with bands taken out and silences short runs: the masks of spectrogram training, on the
samples). --init may be a .pt of a run or a .gguf (without the training-only CTC head, which then
starts afresh); --mean starts from the mean of several (the steps a run kept). --geometry words-enc5
grows the model by an encoder layer: --init's weights, and the new layer computing nothing at first
(its output projections at zero). --geometry words-wide --widen grows a "words" model's encoder to
twice its width (twice the heads, twice the feed-forward, a projection to the decoder's unchanged
width) so that it first computes what --init computes, then breaks the copies' symmetry with a
little noise (--widen-noise). --geometry words-ahead has every encoder layer look three frames
ahead, not only the first two: the same weights, so --init takes a "words" model as it is;
words-ahead-enc6 grows a "words-ahead" model by two layers that look nowhere ahead, as words-enc5
does, and words-ahead-wide --widen widens one as words-wide does.

The raw-waveform stem learns next to nothing from a decoder's loss alone, so the encoder gets dense
targets of its own: a CTC head on its output (kept for the whole run), which for the first --warm of
the run also learns the word spans' frame labels (one frame a word, or with --dense the middle of
each word's span), and a regression of the stem's output on the clip's log-mel features (weight
--mel, for the first --mel-part of the run). With --teacher the CTC head also learns, for the whole
run, the frame posteriors of a trained parakeet or MedASR CTC model (told apart by its tensors;
--teacher-weight; --teacher-lag for this model's later words); a MedASR teacher's posteriors, read at
this model's frames, are first checked to write the MedASR reference's transcript of every held-out
clip. For the first --head-warm of the run the head's losses reach only the head, so that a fresh
head learns before it moves the encoder. For the first --guide-part of the run the decoder's
cross-attention is drawn to each word's frames. The heads exist only in training. With --own-words P a first pass of the
decoder without gradients predicts each answer word from the spoken ones before it, and each input
word is then, with chance P, that prediction where it is a word of the list: the decoder learns to
go on after a wrong word of its own. With --consistency W each clip is decoded a second time after
a voice change of its own, and the two copies' word distributions are drawn together (weight W):
the same words in another voice should read alike. With --dropout P each layer's attention and
feed-forward outputs lose a share P of their units in the training passes (the model reads the
training voices far better than new ones); the passes without gradients and the file keep them all.

OUT.gguf is the model (--wtype f16 stores its matrices as F16), OUT.pt its weights, OUT.refs.tsv the
reference's transcript of each held-out clip (one-shot), OUT.stream.refs.tsv that of the reference's
stream (fed 100 ms at a time: the stream's text does not depend on the size of the pieces).
"""

import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import moonshine_streaming_ref as R  # noqa: E402
import augment as A  # noqa: E402
import speech_train as T  # noqa: E402
import make_moonshine_streaming_model as M  # noqa: E402
import encdec_train as E  # noqa: E402
from demo_common import read_gguf_tensors  # noqa: E402

GEOMETRY = "words"
G = R.GEOMETRIES[GEOMETRY]
RATE = 16000
# Samples an encoder frame: four raw frames.
HOP = 4 * G["frame_len"]
N_MELS = 40
STREAM_PIECE = 1600
# The first token of a word of the list: <unk>, <s> and </s> come before them.
FIRST_WORD = 3
# The longest joined example (--long-seconds): after the slowest speed and the most silence it
# stays within the adapter's positions (20.48 s), and its batch's attention within memory. At most
# 16 s: slowed to a tempo of 0.85 and given 1.2 s of silence, that is 20.0 s.
LONGEST_SECONDS = 12
MOST_SECONDS = 16
# The share of each layer's residual branch zeroed in a training pass (--dropout); the passes without
# gradients (the decoder's own words, the measures) and the file see every unit.
DROPOUT = 0.0


def dropped(t):
    return F.dropout(t, DROPOUT) if DROPOUT and torch.is_grad_enabled() else t


def word_vocabulary(words):
    """The special tokens, then one token a word (" word" as "▁word")."""
    tokens = ["<unk>", "<s>", "</s>"] + [T.WORD + w for w in words]
    return tokens, [3, 3, 3] + [1] * len(words)


def init_weights(seed):
    """The reference's tensors with a training start: unit norm scales, zero biases and positions,
    matrices of unit gain. The stem's linear layer starts as cosines and sines of frequencies spread
    over the band, so that its rectified outputs begin as a crude filter bank. The convolutions'
    biases are not zero: the clips' digital silence makes frames of zeros, and a frame whose values
    are all equal goes through every layer norm unchanged, each multiplying its gradient by
    1/sqrt(eps) (some 1e22 over the nine of them)."""
    w = R.make_weights(GEOMETRY, seed)
    gen = torch.Generator().manual_seed(seed + 1)
    L = G["frame_len"]
    out = {}
    for n, t in w.items():
        if "norm" in n and n.endswith(".weight"):
            t = torch.ones_like(t)
        elif n.startswith("enc.embedder.conv") and n.endswith(".bias"):
            t = torch.randn(t.shape, generator=gen) * 0.5
        elif n.endswith(".bias") or n == "adapter.pos_emb.weight":
            t = torch.zeros_like(t)
        elif n == "dec.token_embd.weight":
            t = torch.randn(t.shape, generator=gen) * 0.05
        elif n == "enc.embedder.linear.weight":
            E = t.shape[0]
            k = torch.arange(L, dtype=torch.float32)
            f = torch.linspace(0.5, L / 2 - 0.5, E // 2)
            ph = 2 * math.pi * f[:, None] * k[None, :] / L
            win = torch.hann_window(L, periodic=False)
            t = torch.cat([torch.cos(ph), torch.sin(ph)]) * win * math.sqrt(2.0 / L) * 2
            t = t + torch.randn(t.shape, generator=gen) * 0.02
        elif n.endswith("comp.log_k"):
            t = t.clone()
        elif "conv" in n:
            fan_in = t.shape[1] * t.shape[2]
            t = torch.randn(t.shape, generator=gen) * math.sqrt(2.0 / fan_in)
        else:
            t = torch.randn(t.shape, generator=gen) / math.sqrt(t.shape[1])
        out[n] = t.clone()
    return out


def key_mask(T_, lens):
    """[B, 1, 1, T] of 0 and a large negative number (not -inf: a padded frame's row may have no key
    left, and its NaN would reach the clip's frames through a zero weight): the padded frames."""
    j = torch.arange(T_)[None, :]
    return torch.where(j < lens[:, None], 0.0, -1e9)[:, None, None, :]


def mha(q, k, v, mask):
    """q [B, n, H, hd], k/v [B, m, H, hd]; mask broadcast to [B, H, n, m]. Returns the output and
    the log-softmax weights."""
    s = torch.einsum("bnhd,bmhd->bhnm", q, k) / math.sqrt(q.shape[-1]) + mask
    ls = torch.log_softmax(s, -1)
    return torch.einsum("bhnm,bmhd->bnhd", ls.exp(), v), ls


def encode_batch(w, audio, lens):
    """The reference's encoder over a batch: audio [B, N] (N a multiple of frame_len, zeros after
    each clip), lens the clips' lengths in samples. Returns the stem's output [B, T, E], the
    encoder's [B, T, E] and each clip's frame count."""
    L = G["frame_len"]
    B = audio.shape[0]
    x = audio.reshape(B, -1, L)
    x = F.layer_norm(x, (L,), None, None, R.CMVN_EPS)
    x = torch.asinh(x * torch.exp(w["enc.embedder.comp.log_k"]))
    x = F.silu(x @ w["enc.embedder.linear.weight"].T).transpose(1, 2)
    x = F.conv1d(F.pad(x, (4, 0)), w["enc.embedder.conv1.weight"], w["enc.embedder.conv1.bias"], stride=2)
    x = F.conv1d(F.pad(F.silu(x), (4, 0)), w["enc.embedder.conv2.weight"], w["enc.embedder.conv2.bias"], stride=2)
    stem = x.transpose(1, 2)
    T_ = stem.shape[1]
    n_frames = torch.tensor([R.frames_of(int(n) + (-int(n)) % L, L) for n in lens])
    H, hd = G["enc_heads"], G["enc_hd"]
    pad = key_mask(T_, n_frames)
    x = stem
    for i in range(G["enc_layers"]):
        p = "enc.blocks.%d." % i
        mask = R.swa_mask(T_, G["windows"][2 * i], G["windows"][2 * i + 1]).clamp(min=-1e9)[None, None] + pad
        h = R.layer_norm(x, w[p + "norm_attn.weight"])
        q = (h @ w[p + "attn.q.weight"].T).reshape(B, T_, H, hd)
        k = (h @ w[p + "attn.k.weight"].T).reshape(B, T_, H, hd)
        v = (h @ w[p + "attn.v.weight"].T).reshape(B, T_, H, hd)
        a, _ = mha(q, k, v, mask)
        x = x + dropped(a.reshape(B, T_, H * hd) @ w[p + "attn.out.weight"].T)
        h = R.layer_norm(x, w[p + "norm_ffn.weight"])
        f = F.gelu(h @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"])
        x = x + dropped(f @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"])
    return stem, R.layer_norm(x, w["enc.final_norm.weight"]), n_frames


def decode_batch(w, enc, n_frames, inp):
    """Teacher-forced logits [B, U, V] of the decoder over the adapted frames of enc, and each layer's
    cross-attention log-weights [B, H, U, T]."""
    x_enc = enc + w["adapter.pos_emb.weight"][:enc.shape[1]][None]
    if "adapter.proj.weight" in w:
        x_enc = x_enc @ w["adapter.proj.weight"].T
    return decoder_batch(w, G, x_enc, n_frames, inp, w["dec.lm_head.weight"])


def decoder_batch(w, g, x_enc, n_frames, inp, head):
    """The decoder of geometry g (the non-streaming Moonshine's is the same layers) over x_enc
    [B, T, D], with the output matrix head."""
    B, T_, _ = x_enc.shape
    U = inp.shape[1]
    D, H, hd, Gf = g["dec_d"], g["dec_heads"], g["dec_hd"], g["dec_ffn"]
    rot = R.n_rot(hd, g["rotary"])
    pos = torch.arange(U)
    causal = torch.triu(torch.full((U, U), -1e9), 1)[None, None]
    pad = key_mask(T_, n_frames)
    x = w["dec.token_embd.weight"][inp]
    cross = []

    def rope(t):
        return R.rope(t.transpose(0, 1).reshape(U, B * H, hd),
                      pos, rot, g["theta"]).reshape(U, B, H, hd).transpose(0, 1)
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        h = R.layer_norm(x, w[p + "norm_self.weight"])
        q = rope((h @ w[p + "self_attn.q.weight"].T).reshape(B, U, H, hd))
        k = rope((h @ w[p + "self_attn.k.weight"].T).reshape(B, U, H, hd))
        v = (h @ w[p + "self_attn.v.weight"].T).reshape(B, U, H, hd)
        a, _ = mha(q, k, v, causal)
        x = x + dropped(a.reshape(B, U, D) @ w[p + "self_attn.out.weight"].T)
        h = R.layer_norm(x, w[p + "norm_cross.weight"])
        q = (h @ w[p + "cross_attn.q.weight"].T).reshape(B, U, H, hd)
        ck = (x_enc @ w[p + "cross_attn.k.weight"].T).reshape(B, T_, H, hd)
        cv = (x_enc @ w[p + "cross_attn.v.weight"].T).reshape(B, T_, H, hd)
        a, ls = mha(q, ck, cv, pad)
        cross.append(ls)
        x = x + dropped(a.reshape(B, U, D) @ w[p + "cross_attn.out.weight"].T)
        h = R.layer_norm(x, w[p + "norm_ffn.weight"])
        u = h @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"]
        f = F.silu(u[..., Gf:]) * u[..., :Gf]
        x = x + dropped(f @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"])
    x = R.layer_norm(x, w["dec.final_norm.weight"])
    return x @ head.T, cross


MEL_FB = None


def log_mel(audio, hop=HOP, first=-320):
    """[B, T, N_MELS] normalised log-mel features of 400 samples every hop from sample `first`: by
    default each encoder frame's last 400 (what the causal stem has heard by then)."""
    global MEL_FB
    if MEL_FB is None:
        n_fft = 512
        hz = torch.linspace(0, RATE / 2, n_fft // 2 + 1)
        mel = 2595 * torch.log10(1 + hz / 700)
        edges = torch.linspace(mel[1], mel[-1], N_MELS + 2)
        lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
        MEL_FB = torch.clamp(torch.minimum((mel - lo) / (mid - lo), (hi - mel) / (hi - mid)), min=0)
    x = F.pad(audio, (-first, 0)) if first < 0 else audio[:, first:]
    frames = x.unfold(1, 400, hop) * torch.hann_window(400)
    spec = torch.fft.rfft(frames, 512).abs() ** 2
    m = torch.log(spec @ MEL_FB.T + 1e-6)
    return (m - m.mean(1, keepdim=True)) / (m.std(1, keepdim=True) + 1e-3)


def augment(rng, pcm, spans, voice=0.0, noise=0.0, formant=0.0, formant_range=0.2, colour=0.0):
    """Speed change (0.9-1.1 by resampling), gain, and extra silence before and after; the word
    spans move with the samples. With probability `voice` the speed change is instead a tempo,
    pitch or speed change of tools/demo_model/augment.py, with probability `formant` the formants
    move by a factor within 1 +- formant_range (pitch and timing kept), and with probability
    `noise` the clip gets noise 5 to 30 dB below it: voices and rooms further from the training
    ones. With probability `colour` the spectrum gets a random smooth gain with one or two bands
    taken out, and short runs are silenced (tools/demo_model/augment.py's spectrum)."""
    x = A.formants(rng, pcm.astype(np.float32) / 32768.0, formant, formant_range)
    x = A.spectrum(rng, x, colour)
    if voice and rng.random() < voice:
        x, stretch = A.speed_pitch(rng, x)
        speed = 1.0 / stretch
    else:
        speed = float(rng.uniform(0.9, 1.1)) if rng.random() < 0.6 else 1.0
        if speed != 1.0:
            n = int(len(x) / speed)
            x = np.interp(np.arange(n) * speed, np.arange(len(x)), x).astype(np.float32)
    if noise and rng.random() < noise:
        x = A.add_noise(rng, x, x, float(rng.uniform(5, 30))).astype(np.float32)
    x = x * float(np.exp(rng.uniform(-1.0, 0.7)))
    before = int(rng.integers(0, int(0.6 * RATE))) if rng.random() < 0.5 else 0
    after = int(rng.integers(0, int(0.6 * RATE))) if rng.random() < 0.5 else 0
    x = np.concatenate([np.zeros(before, np.float32), x, np.zeros(after, np.float32)])
    spans = [[a / speed + before, b / speed + before] for a, b in spans]
    return x, spans


def load_teacher(path):
    """A trained parakeet CTC model (train_parakeet.py) whose per-frame word posteriors the encoder's
    CTC head learns: a dense target a frame, which also says which words sound alike, where CTC alone
    gives the encoder little to go on. Returns posteriors(audio) (log-probabilities in the head's
    order, a row a teacher frame) and the teacher's samples a frame."""
    sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
    dtype = torch.get_default_dtype()
    import train_parakeet as TP
    # The parakeet reference computes in float64 and makes that the default; the student does not.
    torch.set_default_dtype(dtype)
    m = TP.make_model("ctc", 1)
    saved = read_gguf_tensors(path)
    m.t = {k: saved[k].double() if k in saved else v for k, v in m.t.items()}
    for k in m.t:
        m.t[k].requires_grad_(False)
    n_words = len(T.words())
    # Parakeet's pieces are <unk>, the words, the blank; the head's are <unk>, <s>, </s>, the words,
    # the blank.
    order = torch.tensor([0, 0, 0] + list(range(1, 1 + n_words)) + [n_words + 1])

    def posteriors(audio):
        torch.set_default_dtype(torch.float64)
        try:
            with torch.no_grad():
                enc = m.encode(TP.mel(audio.astype(np.float64)))
                lp = F.log_softmax(enc @ m.t["head.ctc.weight"][:, :, 0].T + m.t["head.ctc.bias"], -1)
        finally:
            torch.set_default_dtype(dtype)
        lp = lp[:, order].float()
        lp[:, 1:3] = -1e4
        return lp
    return posteriors, TP.R.HOP * 8


def is_medasr(path):
    """Whether a CTC model file is a MedASR one (its head's tensors), not a parakeet one."""
    return "ctc.proj.weight" in read_gguf_tensors(path)


def make_teacher(path):
    """The teacher a trained CTC model file makes, told apart by its tensors: a parakeet one
    (load_teacher, a clip at a time) or a MedASR one (tools/medasr/medasr_teacher.py, the batch's
    clips at once, its 40 ms frames as they are). Returns posteriors([audio]) (a clip's
    log-probabilities in the head's order, a row a teacher frame), the teacher's samples a frame and
    the MedASR teacher (None for a parakeet one)."""
    if not is_medasr(path):
        post, t_hop = load_teacher(path)
        return (lambda clips: [post(x) for x in clips]), t_hop, None
    sys.path.insert(0, os.path.join(HERE, "..", "medasr"))
    import medasr_teacher as MT
    # The head's <unk>, <s>, </s>, the words, the blank; <s> and </s> are never targets.
    medasr = MT.MedAsrTeacher(path, MT.word_order([MT.UNK, None, None], [MT.BLANK]))

    def posteriors(clips):
        _, lp, n = medasr([np.asarray(x, np.float32) for x in clips])
        return [p[:int(k)] for p, k in zip(lp, n)]
    return posteriors, MT.SAMPLES_PER_FRAME, medasr


def at_frames(t_lp, n, hop, t_hop, lag):
    """A teacher's log-posteriors [teacher frames, V] read at n student frames of hop samples: the
    teacher's frame that holds each one's middle, lag samples earlier."""
    mid = torch.arange(n) * hop + hop // 2 - lag
    return t_lp[(mid.clamp(min=0) // t_hop).clamp(max=t_lp.shape[0] - 1)]


def check_teacher(a, clips, w, encode=encode_batch, hop=HOP):
    """With a MedASR --teacher: its batched encoder is the reference's, and its posteriors read at the
    student's frames (the frame counts of encode over w, the loss's mapping) collapse to the
    reference's transcript of each clip ([(int16 samples, text)]); stops the run otherwise."""
    if not (a.teacher and is_medasr(a.teacher)):
        return
    post, t_hop, medasr = make_teacher(a.teacher)

    def read(pcms):
        return [at_frames(t_lp, encode_one(w, x, encode, hop)[1], hop, t_hop, int(a.teacher_lag * RATE))
                for x, t_lp in zip(pcms, post(pcms))]
    pcms = [pcm.astype(np.float32) / 32768.0 for pcm, _ in [c[:2] for c in clips]]
    medasr.check(pcms, read, "the path read at the student's frames")


def encode_one(w, x, encode=encode_batch, hop=HOP):
    """One clip's samples in [-1, 1) through the batched encoder, padded to whole frames: its frames'
    rows [frames, d] and their count."""
    audio = torch.from_numpy(np.concatenate([x, np.zeros((-len(x)) % hop, np.float32)]))[None]
    with torch.no_grad():
        _, enc, n = encode(w, audio, torch.tensor([len(x)]))
    return enc[0, :int(n[0])], int(n[0])


def head_rate(w, head, tokens, clips, encode=encode_batch, hop=HOP):
    """The word error rate of the training-only CTC head's greedy path on clips [(int16 samples,
    text)]: how far the encoder alone reads the words."""
    blank = head.weight.shape[0] - 1
    pairs = []
    with torch.no_grad():
        for pcm, text in clips:
            enc, _ = encode_one(w, pcm.astype(np.float32) / 32768.0, encode, hop)
            ids, prev = [], -1
            for d in head(enc).argmax(-1).tolist():
                if d != prev and FIRST_WORD <= d < blank:
                    ids.append(d)
                prev = d
            pairs.append((" ".join(R.detokenize(tokens, ids).split()), text))
    return T.wer(pairs)


def with_head_rate(a, report, w, head, tokens, held, encode=encode_batch, hop=HOP):
    """report, and with a teacher the CTC head's held-out rate too (head_rate: how far the encoder got)."""
    if not (a.teacher and held):
        return report

    def both(step):
        report(step)
        print("step %d: CTC head held-out WER %.1f%% over %d clips"
              % (step, head_rate(w, head, tokens, held, encode, hop), len(held)), flush=True)
    return both


def shared_options(ap, ref):
    """The options of both Moonshine trainers' geometry (of the reference module ref), augmentation
    and start."""
    ap.add_argument("--geometry", default=GEOMETRY, choices=[n for n in ref.GEOMETRIES if n.startswith(GEOMETRY)],
                    help="the trained geometry or a grown one (--init from the first adds the layers it lacks)")
    ap.add_argument("--voice", type=float, default=0.0, metavar="P",
                    help="share of the clips given a sox tempo, pitch or speed change instead of the resampling")
    ap.add_argument("--noise", type=float, default=0.0, metavar="P", help="share of the clips given noise")
    ap.add_argument("--formant", type=float, default=0.0, metavar="P",
                    help="share of the clips whose formants move (another vocal tract), pitch and timing kept")
    ap.add_argument("--formant-range", type=float, default=0.2, metavar="R",
                    help="the formants move by a factor within 1 +- R")
    ap.add_argument("--colour", type=float, default=0.0, metavar="P",
                    help="share of the clips given a random smooth gain across the spectrum, one or two bands\n"
                    "taken out and short runs silenced (another microphone and voice colour)")
    ap.add_argument("--long", type=float, default=0.0, metavar="PERCENT",
                    help="add examples of 2 to --long-clips clips joined end to end, PERCENT of each\n"
                    "folder's clips in number")
    ap.add_argument("--long-clips", type=int, default=3, metavar="N",
                    help="the most clips a --long example joins (the held-out runs of sentences have 15 to 24\n"
                    "words, which few examples of three clips reach)")
    ap.add_argument("--long-seconds", type=float, default=LONGEST_SECONDS, metavar="S",
                    help="the longest --long example, at most %d" % MOST_SECONDS)
    ap.add_argument("--mean", nargs="+", default=[], metavar="PT",
                    help="start from the mean of these weights and --init's (the steps a run kept, say)")
    ap.add_argument("--teacher", help="a trained CTC model (.gguf) whose frame posteriors the CTC head learns: a parakeet\n"
                    "one (batched: for the whole run; --per-clip: instead of the frame labels of the warm\n"
                    "start) or a MedASR one (batched; told apart by its tensors)")
    ap.add_argument("--teacher-weight", type=float, default=1.0, help="weight of the teacher's posteriors")
    ap.add_argument("--teacher-lag", type=float, default=0.0, metavar="S",
                    help="seconds by which a frame's teacher frame lags it (a model with less look-ahead than\n"
                    "the teacher writes a word later)")
    ap.add_argument("--head-warm", type=float, default=0.0, metavar="P",
                    help="part of the run in which the CTC head's losses reach only the head (the encoder's\n"
                    "output detached), so that a fresh head learns before it moves the encoder")
    ap.add_argument("--head-lr", type=float, default=1.0, metavar="X",
                    help="the CTC head learns at X times --lr (a fresh head on trained weights)")
    ap.add_argument("--widen", action="store_true", help="--init and --mean are of the geometry half as wide as\n"
                    "--geometry (words-wide, words-ahead-wide): double their widths so that the model first\n"
                    "computes what they did")
    ap.add_argument("--widen-noise", type=float, default=1e-3, metavar="R",
                    help="noise on the widened tensors, R times each one's root mean square")
    ap.add_argument("--consistency", type=float, default=0.0, metavar="W",
                    help="also decode a second copy of each clip given a voice change of its own (a sox tempo,\n"
                    "pitch or speed change, and with --formant moved formants) and draw the two copies'\n"
                    "word distributions together with weight W (a voice unlike the training ones)")
    ap.add_argument("--own-words", type=float, default=0.0, metavar="P",
                    help="put in the decoder's input each answer word as the decoder itself predicts it there,\n"
                    "with chance P (the targets stay the spoken words)")


def make_loss(w, head, mel_head, a, seed, encode=encode_batch, decode=decode_batch, hop=HOP, mel=log_mel):
    """The loss of a batch [(clip, ids, spans)]; encode, decode, hop and mel are the model's (the
    non-streaming Moonshine trainer's are its own)."""
    blank = head.weight.shape[0] - 1
    rngs, own_rngs, calls = {}, {}, [0]
    teacher = make_teacher(a.teacher) if a.teacher else None

    def batch(clips):
        n = max(len(c[0]) for c in clips)
        n += (-n) % hop
        audio = torch.zeros(len(clips), n)
        for b, (x, _) in enumerate(clips):
            audio[b, :len(x)] = torch.from_numpy(x)
        return audio, torch.tensor([len(c[0]) for c in clips])

    def loss(items, frac=1.0):
        rng = rngs.setdefault(os.getpid(), np.random.default_rng([seed, os.getpid()]))
        pcms = [it[0].read() for it in items]
        clips = [augment(rng, x, it[2], a.voice, a.noise, a.formant, a.formant_range, a.colour)
                 for x, it in zip(pcms, items)]
        audio, lens = batch(clips)
        stem, enc, n_frames = encode(w, audio, lens)
        ids = [it[1] for it in items]
        U = max(len(i) for i in ids) + 1
        inp = torch.full((len(ids), U), R.EOS_DEFAULT)
        tgt = torch.full((len(ids), U), -100)
        for b, i in enumerate(ids):
            inp[b, :len(i) + 1] = torch.tensor([R.START] + i)
            tgt[b, :len(i) + 1] = torch.tensor(i + [R.EOS_DEFAULT])
        out, parts = 0.0, {}
        if a.own_words:
            # The decoder finds its place in the audio from the word it has just written; fed only the
            # spoken words, it loses its place after its first wrong one (repeats it, or stops). So
            # some input words are the decoder's own predictions there, and the targets stay.
            own = own_rngs.setdefault(os.getpid(), np.random.default_rng([seed, os.getpid(), 1]))
            with torch.no_grad():
                guess = decode(w, enc, n_frames, inp)[0].argmax(-1)[:, :-1]
            chance = torch.from_numpy(own.random(tuple(guess.shape)) < a.own_words)
            take = chance & (guess >= FIRST_WORD) & (inp[:, 1:] >= FIRST_WORD)
            # The share of the input words that became another word.
            parts["own"] = float((take & (guess != inp[:, 1:])).sum()) / max(1, sum(len(i) for i in ids))
            inp[:, 1:] = torch.where(take, guess, inp[:, 1:])
        def answer_ce(logits):
            return F.cross_entropy(logits.reshape(-1, logits.shape[-1]), tgt.reshape(-1), ignore_index=-100,
                                   label_smoothing=0.1)

        logits, cross = decode(w, enc, n_frames, inp)
        ce = answer_ce(logits)
        out = out + ce
        if a.consistency:
            # The same words heard in another voice should be read alike: the second copy always gets
            # a voice change, its own cross-entropy, and the symmetric divergence of its word
            # distributions from the first copy's, over the answer's places.
            other = [augment(rng, x, it[2], 1.0, a.noise, a.formant, a.formant_range, a.colour)
                     for x, it in zip(pcms, items)]
            audio2, lens2 = batch(other)
            _, enc2, n_frames2 = encode(w, audio2, lens2)
            logits2, _ = decode(w, enc2, n_frames2, inp)
            ce2 = answer_ce(logits2)
            lp1, lp2 = F.log_softmax(logits, -1), F.log_softmax(logits2, -1)
            kl = ((lp1.exp() - lp2.exp()) * (lp1 - lp2)).sum(-1)
            keep = (tgt != -100).float()
            kl = 0.5 * (kl * keep).sum() / keep.sum()
            out = out + ce2 + a.consistency * kl
            parts.update(ce2=float(ce2), kl=float(kl))
        # For the first --head-warm of the run the head's losses reach only the head: a fresh head
        # learns its targets before its gradients move the encoder.
        lp = F.log_softmax(head(enc.detach() if frac < a.head_warm else enc), -1)
        y = torch.cat([torch.tensor(i) for i in ids])
        c = F.ctc_loss(lp.transpose(0, 1), y, n_frames, torch.tensor([len(i) for i in ids]), blank=blank,
                       reduction="sum", zero_infinity=True) / max(1, len(y))
        out = out + a.ctc * c
        if teacher is not None:
            post, t_hop, _ = teacher
            tl = 0.0
            for b, t_lp in enumerate(post([x for x, _ in clips])):
                # The teacher's frame that holds this one's middle, --teacher-lag earlier.
                p = at_frames(t_lp, int(n_frames[b]), hop, t_hop, int(a.teacher_lag * RATE)).exp()
                tl = tl - (p * lp[b, :int(n_frames[b])]).sum(-1).mean()
            out = out + a.teacher_weight * tl / len(clips)
            parts["teacher"] = float(tl) / len(clips)
        if frac < a.warm:
            fl = 0.0
            for b, (_, spans) in enumerate(clips):
                labels = T.span_labels if a.dense else T.frame_labels
                lab = labels(spans, int(n_frames[b]), hop, ids[b], blank)
                fl = fl + F.nll_loss(lp[b, :int(n_frames[b])], lab)
            out = out + 3.0 * a.ctc * fl / len(clips)
            parts["frames"] = float(fl) / len(clips)
        if a.mel > 0 and frac < a.mel_part:
            target = mel(audio)[:, :stem.shape[1]]
            mask = (torch.arange(stem.shape[1])[None] < n_frames[:, None]).float()[..., None]
            m = (((mel_head(stem) - target) ** 2) * mask).sum() / (mask.sum() * N_MELS)
            out = out + a.mel * m
            parts["mel"] = float(m)
        if a.guide > 0 and frac < a.guide_part:
            g = 0.0
            for b, (_, spans) in enumerate(clips):
                Tb, Ub = int(n_frames[b]), len(ids[b]) + 1
                g = g + T.guided_attention([ls[b, :, :Ub, :Tb] for ls in cross], spans, Tb, hop, 0)
            out = out + a.guide * g / len(clips)
            parts["guide"] = float(g) / len(clips)
        parts.update(ce=float(ce), ctc=float(c))
        calls[0] += 1
        if calls[0] % 200 == 0:
            print("  " + " ".join("%s %.3f" % kv for kv in sorted(parts.items())), flush=True)
        return out
    return loss


def transcribe(ref, tokens, pcm):
    audio = pcm.astype(np.float32) / 32768.0
    audio = np.concatenate([audio, np.zeros((-len(audio)) % G["frame_len"], np.float32)])
    enc = ref.encode(audio)
    ids, _, _, _ = ref.greedy(ref.cross_kv(ref.adapt(enc, 0)), enc.shape[0], R.EOS_DEFAULT)
    return " ".join(R.detokenize(tokens, ids).split())


def stream_text(ref, tokens, pcm):
    _, ids, _, _, _ = R.stream(ref, pcm.astype(np.float32) / 32768.0, STREAM_PIECE, R.EOS_DEFAULT)
    return " ".join(R.detokenize(tokens, ids).split())


def check(w):
    """The batched encoder and decoder against the reference's own on one clip."""
    rng = np.random.default_rng(0)
    audio = torch.from_numpy((rng.standard_normal(16000 + 3 * 80) * 0.1).astype(np.float32))
    ref = R.Reference({n: t.detach() for n, t in w.items()}, GEOMETRY)
    enc = ref.encode(audio.numpy())
    padded = torch.cat([audio, torch.zeros(5 * HOP)])[None]
    _, enc_b, nf = encode_batch(ref.w, padded, torch.tensor([len(audio)]))
    print("encoder: %d frames, max difference %.2e" % (enc.shape[0], float((enc - enc_b[0, :enc.shape[0]]).abs().max())))
    ids = [R.START, 7, 9, 11, 3]
    logits, _ = decode_batch(ref.w, enc[None], nf, torch.tensor([ids]))
    cross = ref.cross_kv(ref.adapt(enc, 0))
    state = {"n": 0, "kv": {}}
    diff = max(float((ref.decode(t, cross, state) - logits[0, u]).abs().max()) for u, t in enumerate(ids))
    print("decoder: max logit difference %.2e" % diff)


def doubled(t, outs=(), ins=()):
    """t with each axis of outs twice over (a copy of every channel after the originals) and each
    axis of ins twice over and halved (a layer reading doubled channels, half of each weight on each
    copy): the doubled layer computes the original's outputs, twice."""
    for d in outs:
        t = torch.cat([t, t], d)
    for d in ins:
        t = torch.cat([t, t], d) / 2
    return t


def widen(saved, w, seed, noise):
    """A model's weights with its encoder twice as wide, computing what they computed: every channel
    of the stem and of the encoder's stream is there twice, a layer reading a doubled input takes half
    of each weight on each copy, the heads and the feed-forward units are doubled (so the scores and a
    norm's mean and variance are the same), and the adapter's projection to the decoder adds the two
    halves of the stream back (half of each on a projection the model had already, the identity on
    each half where it had none). A file without the training-only CTC head gets one at zero, which
    then learns before it moves the encoder. Then noise of `noise` times each grown tensor's root mean
    square breaks the copies' symmetry: without it they would get the same gradients and stay copies."""
    E = saved["enc.embedder.linear.weight"].shape[0]
    if E == w["enc.embedder.linear.weight"].shape[0]:
        return saved  # a widened run's weights (to be averaged with a file widened here, say)
    if w["enc.embedder.linear.weight"].shape[0] != 2 * E:
        raise SystemExit("--widen doubles the encoder's width: %d is not half of %d"
                         % (E, w["enc.embedder.linear.weight"].shape[0]))
    gen = torch.Generator().manual_seed(seed + 2)
    saved = {n: torch.as_tensor(t).double() for n, t in saved.items()}
    if "adapter.proj.weight" in w and "adapter.proj.weight" not in saved:
        saved["adapter.proj.weight"] = torch.eye(E, dtype=torch.float64)
    if "train.ctc.weight" not in saved:
        saved["train.ctc.weight"] = torch.zeros(w["dec.lm_head.weight"].shape[0] + 1, E, dtype=torch.float64)
        saved["train.ctc.bias"] = torch.zeros(w["dec.lm_head.weight"].shape[0] + 1, dtype=torch.float64)
    out = {}
    for n, t in saved.items():
        if n == "enc.embedder.linear.weight" or n.startswith("enc.") and (n.endswith(".bias") or "norm" in n):
            t = doubled(t, [0], [])
        elif n.startswith("enc.embedder.conv") or n.startswith("enc.blocks."):
            t = doubled(t, [0], [1])
        elif n == "adapter.pos_emb.weight":
            t = doubled(t, [1], [])
        elif n in ("adapter.proj.weight", "train.ctc.weight"):
            t = doubled(t, [], [1])
        else:
            out[n] = t
            continue
        rms = float(t.pow(2).mean().sqrt())
        out[n] = t + torch.randn(t.shape, generator=gen, dtype=torch.float64) * noise * rms
    return out


def start_from(path, w, head, mean=(), grow=None):
    """w, and the training-only CTC head where the file holds it (then True), from a model's .gguf or
    a run's .pt; with `mean` (more .pt files: the steps a run kept, say), from the mean of all of
    them. The layers of a grown geometry that the files lack keep their start but for their output
    projections (attention out, feed-forward down), which start at zero: each such layer then passes
    its input on unchanged, and the grown model computes what the files' did. `grow` (widen, say)
    maps each file's tensors first."""
    paths = ([path] if path else []) + list(mean)
    every = [read_gguf_tensors(p) if p.endswith(".gguf") else torch.load(p) for p in paths]
    if grow:
        every = [grow(d) for d in every]
    saved = {n: sum(torch.as_tensor(d[n]).double() for d in every) / len(every)
             for n in every[0] if all(n in d for d in every)}
    grown = sorted({".".join(n.split(".")[:3]) for n in w if n not in saved})
    for n in w:
        if n in saved:
            w[n].copy_(torch.as_tensor(saved[n]))
        elif ".blocks." not in n:
            raise SystemExit("%s is not in %s" % (n, paths[0]))
        elif n.endswith("out.weight") or ".fc2." in n:
            w[n].zero_()
    if grown:
        print("grown layers, their outputs at zero: %s" % " ".join(grown), flush=True)
    if "train.ctc.weight" not in saved:
        return False
    head.weight.data.copy_(saved["train.ctc.weight"])
    head.bias.data.copy_(saved["train.ctc.bias"])
    return True


def keeper(w, head):
    """save(path): the weights with the training-only CTC head, as --init reads them back."""
    def save(path):
        torch.save(dict({n: t.detach().clone() for n, t in w.items()},
                        **{"train.ctc.weight": head.weight.detach().clone(),
                           "train.ctc.bias": head.bias.detach().clone()}), path)
    return save


def training_examples(a, index):
    """The training clips' samples as the shards store them (read a shard at a time), and with --long
    that share more of 2 to --long-clips clips joined (at most --long-seconds), each with its words'
    ids (`index`) and spans."""
    if a.long_clips < 2 or not 0 < a.long_seconds <= MOST_SECONDS:
        raise SystemExit("--long-clips is at least 2 and --long-seconds at most %d" % MOST_SECONDS)
    rng = np.random.default_rng(a.seed)
    clips = []
    for d in [a.data] + a.more_data:
        for shard in T.S.shard_names(d, "train"):
            some = T.stored_clips(d, "train", only=shard)
            clips += some
            if a.long:
                joined = E.long_examples(rng, some, int(a.long * len(some) / 100), a.long_clips,
                                         join=T.JoinedClip)
                clips += [c for c in joined if len(c[0]) <= a.long_seconds * RATE]
    if a.clips:
        clips = clips[:a.clips]
    # The frame labels and the guided attention read the word spans: a clip without them is left out.
    data = [(pcm, [index[x] for x in text.split()], spans) for pcm, text, spans in clips if spans is not None]
    print("%d training examples (%.1f h)" % (len(data), sum(len(c[0]) for c in clips) / RATE / 3600), flush=True)
    return data


def main():
    ap = T.trainer_arguments(__doc__, procs=2, warmup=100, lr=1.5e-3, warm=0.4)
    ap.add_argument("--ctc", type=float, default=1.0, help="weight of the encoder's CTC loss")
    ap.add_argument("--dense", action="store_true", help="label each word over the middle of its span in the warm\n"
                    "start (one frame a word otherwise)")
    ap.add_argument("--mel", type=float, default=1.0, help="weight of the stem's log-mel regression")
    ap.add_argument("--mel-part", type=float, default=0.5, help="part of the run with it")
    ap.add_argument("--guide", type=float, default=1.0, help="weight of the guided cross-attention loss")
    ap.add_argument("--guide-part", type=float, default=0.6, help="part of the run with it")
    ap.add_argument("--dropout", type=float, default=0.0, metavar="P",
                    help="zero this share of each layer's attention and feed-forward outputs in training\n"
                    "(the model learns the training clips far better than new ones)")
    ap.add_argument("--check", action="store_true", help="compare the batched model with the reference and stop")
    ap.add_argument("--wtype", default="f32", choices=["f32", "f16"],
                    help="the model file's matrices (the reference's transcripts are of the stored weights)")
    shared_options(ap, R)
    T.run_options(ap, measure_every=400)
    a = ap.parse_args()
    global GEOMETRY, G, DROPOUT
    GEOMETRY, G, DROPOUT = a.geometry, R.GEOMETRIES[a.geometry], a.dropout
    if a.per_clip:
        raise SystemExit("this trainer has only the batched model")
    torch.set_num_threads(1)
    torch.manual_seed(a.seed)
    words = T.words()
    tokens, types = word_vocabulary(words)
    assert len(tokens) == G["vocab"], "the geometry's vocabulary is the word list's"
    index = {x: i + 3 for i, x in enumerate(words)}

    w = init_weights(a.seed)
    head = torch.nn.Linear(G["enc_d"], len(tokens) + 1)
    mel_head = torch.nn.Linear(G["enc_d"], N_MELS)
    if a.init or a.mean:
        start_from(a.init, w, head, a.mean,
                   grow=(lambda d: widen(d, w, a.seed, a.widen_noise)) if a.widen else None)
    if a.check:
        with torch.no_grad():
            check(w)
        return
    valid = T.S.read_shards(a.data, "valid")[:60]

    def measure():
        ref = R.Reference({n: t.detach() for n, t in w.items()}, GEOMETRY)
        return T.wer([(transcribe(ref, tokens, c[0]), c[1]) for c in valid])

    save = keeper(w, head)
    held = T.S.read_tsv(a.heldout) if a.heldout else []
    fest = T.S.read_tsv(a.festival) if a.festival else []

    def rate(clips, step):
        ref = R.Reference({n: t.detach() for n, t in w.items()}, GEOMETRY)
        return T.wer([(transcribe(ref, tokens, x), t) for x, t in clips])
    report = with_head_rate(a, T.rates_report((("held-out", held), ("festival", fest)), rate), w, head, tokens, held)

    t0 = time.time()
    if a.steps:
        check_teacher(a, held, w)
        data = training_examples(a, index)
        for t in w.values():
            t.requires_grad_(True)
        params = list(w.values()) + list(head.parameters()) + list(mel_head.parameters())
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, seconds=a.minutes * 60, warmup=a.warmup, accum=a.accum,
                   procs=a.procs, augment=False, batched=True, clip=1.0, weight_decay=0.01, log_every=25,
                   length=len, measure=T.measure_and_keep(a, measure, save, report), measure_every=a.measure_every,
                   scaled=(list(head.parameters()), a.head_lr))
        T.train(params, make_loss(w, head, mel_head, a, a.seed), data, cfg)
        print("trained in %.0f s" % (time.time() - t0), flush=True)
    save(a.out + ".pt")
    # The figures below are of the weights as the file holds them.
    final = R.storage_roundtrip({n: t.detach().clone() for n, t in w.items()}, a.wtype)
    with torch.no_grad():
        for n, t in w.items():
            t.copy_(final[n])
    M.write_gguf(a.out + ".gguf", final, GEOMETRY, a.wtype, vocab=(tokens, types))
    print("validation WER %.2f%%" % measure(), flush=True)
    if a.heldout:
        names, clips = T.heldout_clips(a.heldout, lambda x: x)
        ref = R.Reference(final, GEOMETRY)
        raw = [np.round(x * 32768.0).astype(np.int16) for x, _ in clips]
        pairs = [(transcribe(ref, tokens, x), t) for x, (_, t) in zip(raw, clips)]
        T.write_heldout(a.out, names, pairs, T.wer(pairs))
        spairs = [(stream_text(ref, tokens, x), t) for x, (_, t) in zip(raw, clips)]
        T.write_heldout(a.out + ".stream", names, spairs, T.wer(spairs), show_misses=False,
                        note=" (the stream, %d ms pieces)" % (STREAM_PIECE * 1000 // RATE))
        for name, (h, _), (s, _) in zip(names, pairs, spairs):
            if h != s:
                print("  %s: the stream wrote %r, the whole clip %r" % (name, s, h))
    if a.festival:
        ref = R.Reference(final, GEOMETRY)
        fest = T.S.read_tsv(a.festival)
        print("festival WER %.2f%% over %d clips" % (T.wer([(transcribe(ref, tokens, x), t) for x, t in fest]),
                                                     len(fest)), flush=True)


if __name__ == "__main__":
    main()
