#!/usr/bin/env python3
"""Trains a small Moonshine model of moonshine_ref.py's "words" geometry on the word list's speech,
then writes it as GGUF with the reference transcripts of the held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_moonshine.py --data DATA --more-data MORE --long 20 --heldout tests/fixtures/speech_heldout \
        --festival MORE/festival --out OUT --minutes 20 --procs 1 --keep --measure-every 1000
    train_moonshine.py ... --init OUT.pt --warm 0   # goes on from a run (or a .gguf), a fresh schedule

DATA (and MORE) hold the raw speech shards of tools/demo_model/make_speech.py (train-NNNNN.npz with
their word spans), read from the shards as a batch takes them. A step is a padded batch of --accum
clips of about one length: the reference's arithmetic over the batch (its stem's group norm over
each clip's own frames, its attention kept off the padding), the same numbers as the reference's
one clip up to float32 rounding (--check compares them). The decoder is the streaming Moonshine
trainer's (tools/moonshine_streaming/train_moonshine_streaming.py: the two decoders are one but for
the tied output head), and so are the augmentation (speed, gain, more silence before and after;
--voice and --noise add pitch and tempo changes and noise, --formant another vocal tract's
formants) and the loss: the decoder's cross-entropy with label smoothing, a CTC head on the
encoder for the whole run with the word spans' frame labels for the first --warm, a regression
of the stem's output on the log-mels of each frame's middle 400 samples (--mel, for the first
--mel-part), with --teacher a trained parakeet or MedASR CTC model's frame posteriors for the CTC
head (--head-warm: for that first part of the run reaching only the head) and, for the first
--guide-part, the decoder's cross-attention drawn to each word's frames; the heads exist only in
training. --own-words P puts the decoder's own predictions in its input in place of some spoken
words, as that trainer does, and --consistency W draws together its word distributions for two
copies of each clip in different voices.
--long adds examples of 2 to --long-clips clips joined end to end (at most --long-seconds);
--mean starts from the mean of a run's kept steps; --geometry words-dec3 grows the model by a
decoder layer (--init's weights, and the new layer computing nothing at first: its output
projections at zero); --geometry words-wide --widen doubles a "words" model's every width,
computing what it computed at first.

--per-clip trains one clip at a time on the reference's own encode and decode with the gradients
on, in a few single-threaded processes that update shared weights without locks (the first
recipes), the CTC head's early targets then optionally the posteriors of a trained parakeet CTC
model (--teacher). OUT.gguf is the model, OUT.pt its weights (and the CTC head), OUT.refs.tsv the
reference's transcript of each held-out clip.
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
import moonshine_ref as R  # noqa: E402
import speech_train as T  # noqa: E402
import encdec_train as E  # noqa: E402
import make_moonshine_model as M  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "moonshine_streaming"))
import train_moonshine_streaming as MS  # noqa: E402

GEOMETRY = "words"
G = R.GEOMETRIES[GEOMETRY]
RATE = 16000
SEED = 5
# Samples an encoder frame: the product of the stem's strides.
HOP = 64 * 3 * 2
# The samples a frame hears (the stem's receptive field), and the first of the 400 in their middle
# whose log-mels the stem's output learns, from the frame's first sample.
HEARD = 127 + 64 * (7 - 1) + 64 * 3 * (3 - 1)
MEL_FIRST = (HEARD - 400) // 2


def decoder_geometry(g):
    """The streaming trainer's decoder in geometry g's terms."""
    return dict(dec_d=g["d_model"], dec_heads=g["dec_heads"], dec_hd=g["d_model"] // g["dec_heads"],
                dec_ffn=g["dec_ffn"], dec_layers=g["dec_layers"], rotary=g["rotary"], theta=g["theta"])


DECODER = decoder_geometry(G)


def word_vocabulary(words):
    """The special tokens, then one token a word (" word" as "▁word")."""
    tokens = ["<unk>", "<s>", "</s>"] + [T.WORD + w for w in words]
    return tokens, [3, 3, 3] + [1] * len(words)


def init_weights(seed):
    """The reference's tensors with a training start: unit norm scales, Xavier-like matrices."""
    w = R.make_weights(GEOMETRY, seed)
    gen = torch.Generator().manual_seed(seed + 1)
    out = {}
    for n, t in w.items():
        if "norm" in n and n.endswith(".weight"):
            t = torch.ones_like(t)
        elif n.endswith(".bias"):
            t = torch.zeros_like(t)
        elif n == "dec.token_embd.weight":
            t = torch.randn(t.shape, generator=gen) * 0.05
        elif n.startswith("enc.conv"):
            fan_in = t.shape[1] * t.shape[2]
            t = torch.randn(t.shape, generator=gen) * math.sqrt(2.0 / fan_in)
        else:
            t = torch.randn(t.shape, generator=gen) / math.sqrt(t.shape[1])
        out[n] = t.clone()
    return out


def narrower(geometry):
    """The geometry half as wide as `geometry` (its widths, channels and heads halved), or None."""
    g = R.GEOMETRIES[geometry]
    half = dict(g, d_model=g["d_model"] // 2, enc_heads=g["enc_heads"] // 2, dec_heads=g["dec_heads"] // 2,
                enc_ffn=g["enc_ffn"] // 2, dec_ffn=g["dec_ffn"] // 2, channels=[c // 2 for c in g["channels"]])
    return next((n for n, x in R.GEOMETRIES.items() if x == half), None)


def widen(saved):
    """The tensors of a model twice as wide that computes what `saved`'s does: every channel of the
    stem and of the residual stream twice over (the second copy after the first), so that a layer
    reading them takes half of each weight on each copy; twice the heads of the same size (scores
    and rotary positions unchanged), the feed-forward hidden units twice (the gated one's value and
    gate halves each doubled in place). A group or layer norm over copies has the originals' mean
    and variance, so its gains and biases are copied; the final norm's gains are halved too, since
    the tied head sums the embedding's two copies. The training-only CTC head reads the encoder."""
    def rows(t):
        return MS.doubled(t, outs=[0])

    def cols(t):
        return MS.doubled(t, ins=[1])

    out = {}
    for n, t in saved.items():
        gated = n.startswith("dec.") and ".ffn.fc1." in n  # its value half, then its gate half
        if n == "dec.token_embd.weight":
            out[n] = torch.cat([t, t], 1)
        elif n == "dec.final_norm.weight":
            out[n] = rows(t) / 2
        elif n == "train.ctc.bias":
            out[n] = t.clone()
        elif n == "train.ctc.weight":
            out[n] = cols(t)
        elif gated:
            out[n] = torch.cat([rows(x if t.dim() == 1 else cols(x)) for x in t.chunk(2)])
        elif t.dim() == 1 or n == "enc.conv.0.weight":
            out[n] = rows(t)
        else:
            out[n] = rows(cols(t))
    return out


def start_widened(a, w, head):
    """w and the CTC head from --init (and --mean) of the geometry half as wide, widened; then a
    seeded noise of --widen-noise times each tensor's root mean square on every tensor, so that the copies
    do not stay equal (their gradients are)."""
    half = narrower(GEOMETRY)
    if half is None:
        raise SystemExit("no geometry is half as wide as %s" % GEOMETRY)
    if not (a.init or a.mean):
        raise SystemExit("--widen widens --init's weights")
    w0 = {n: t.clone() for n, t in R.make_weights(half, 0).items()}
    h0 = torch.nn.Linear(R.GEOMETRIES[half]["d_model"], head.weight.shape[0])
    if MS.start_from(a.init, w0, h0, a.mean):
        w0["train.ctc.weight"], w0["train.ctc.bias"] = h0.weight.data, h0.bias.data
    wide = widen(w0)
    gen = torch.Generator().manual_seed(a.seed)
    for n, t in wide.items():
        t += torch.randn(t.shape, generator=gen, dtype=t.dtype) * a.widen_noise * float(t.pow(2).mean().sqrt())
        (w[n] if n in w else (head.weight if n == "train.ctc.weight" else head.bias)).data.copy_(t)
    print("widened %s to %s%s, noise %g" % (half, GEOMETRY, "" if "train.ctc.weight" in wide else
                                            " (a fresh CTC head)", a.widen_noise), flush=True)


ENCODE = R.Reference.encode.__wrapped__
CROSS = R.Reference.cross_kv.__wrapped__
DECODE = R.Reference.decode.__wrapped__


class CrossRecorder:
    """While on, keeps the log-softmax weights of every attention the reference computes without a
    causal mask (in the decoder: the cross-attention) and then runs the reference's own."""

    def __init__(self):
        self.on, self.weights, plain = False, [], R.attend

        def attend(q, k, v, causal_offset=None):
            if self.on and causal_offset is None:
                s = torch.einsum("nhd,mhd->hnm", q, k) / math.sqrt(q.shape[-1])
                self.weights.append(torch.log_softmax(s, -1))
            return plain(q, k, v, causal_offset)
        R.attend = attend


def make_loss(w, head, ctc_weight, warm, smoothing=0.1, teacher=None, guide=0.0, guide_part=0.5):
    blank = head.weight.shape[0] - 1
    rec = CrossRecorder() if guide > 0 else None

    rngs = {}

    def loss(pcm, ids, spans, frac=1.0):
        # Each training process draws its own augmentation.
        rng = rngs.setdefault(os.getpid(), np.random.default_rng([SEED, os.getpid()]))
        audio, spans = MS.augment(rng, pcm.read(), spans)
        ref = R.Reference(w, GEOMETRY)
        enc = ENCODE(ref, torch.from_numpy(audio))
        inp = torch.tensor([R.START] + ids)
        tgt = torch.tensor(ids + [R.EOS_DEFAULT])
        guided = rec is not None and frac < guide_part and spans is not None and len(spans) == len(ids)
        cross = CROSS(ref, enc)
        if guided:
            rec.on, rec.weights = True, []
        logits = DECODE(ref, inp, cross, {"n": 0, "kv": {}})
        out = F.cross_entropy(logits, tgt, label_smoothing=smoothing)
        if guided:
            rec.on = False
            out = out + guide * T.guided_attention(rec.weights, spans, enc.shape[0], HOP, 0)
        if ctc_weight > 0:
            lp = F.log_softmax(head(enc), -1)
            if enc.shape[0] >= len(ids):
                c = F.ctc_loss(lp[:, None], torch.tensor(ids)[None], torch.tensor([enc.shape[0]]),
                               torch.tensor([len(ids)]), blank=blank, reduction="sum", zero_infinity=True)
                out = out + ctc_weight * c / max(1, len(ids))
            if teacher is not None and frac < warm:
                # The teacher's frame that holds this one's middle.
                post, hop = teacher
                t_lp = post(audio)
                at = ((torch.arange(enc.shape[0]) * HOP + HOP // 2) // hop).clamp(max=t_lp.shape[0] - 1)
                p = t_lp[at].exp()
                out = out + 3.0 * ctc_weight * -(p * lp).sum(-1).mean()
            else:
                labels = T.frame_labels(spans, enc.shape[0], HOP, ids, blank) if frac < warm else None
                if labels is not None:
                    out = out + 3.0 * ctc_weight * F.nll_loss(lp, labels)
        return out
    return loss


def encode_batch(w, audio, lens):
    """The reference's encoder over a batch: audio [B, N] (zeros after each clip), lens the clips'
    lengths in samples. Returns the stem's output [B, T, E], the encoder's [B, T, E] and each clip's
    frame count. The group norm after the first convolution takes its statistics over each clip's
    own frames, as the reference's over its one clip."""
    k, s = G["kernels"], G["strides"]
    n0 = torch.tensor([max(0, (int(n) - k[0]) // s[0] + 1) for n in lens])
    n_frames = torch.tensor([R.frames_of(G, int(n)) for n in lens])
    x = torch.tanh(F.conv1d(audio[:, None], w["enc.conv.0.weight"], stride=s[0]))
    own = (torch.arange(x.shape[2])[None] < n0[:, None]).float()[:, None]
    count = own.sum((1, 2), keepdim=True) * x.shape[1]
    mean = (x * own).sum((1, 2), keepdim=True) / count
    var = (((x - mean) * own) ** 2).sum((1, 2), keepdim=True) / count
    x = (x - mean) / torch.sqrt(var + R.GN_EPS) * w["enc.conv.norm.weight"][:, None] + w["enc.conv.norm.bias"][:, None]
    x = F.gelu(F.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], stride=s[1]))
    x = F.gelu(F.conv1d(x, w["enc.conv.2.weight"], w["enc.conv.2.bias"], stride=s[2]))
    stem = x.transpose(1, 2)
    B, T_, E = stem.shape
    H = G["enc_heads"]
    hd = E // H
    rot = R.n_rot(hd, G["rotary"])
    pos = torch.arange(T_)
    pad = MS.key_mask(T_, n_frames)
    x = stem
    for i in range(G["enc_layers"]):
        p = "enc.blocks.%d." % i
        h = R.layer_norm(x, w[p + "norm_attn.weight"])
        q = R.rope((h @ w[p + "attn.q.weight"].T).reshape(B, T_, H, hd), pos, rot, G["theta"])
        k_ = R.rope((h @ w[p + "attn.k.weight"].T).reshape(B, T_, H, hd), pos, rot, G["theta"])
        v = (h @ w[p + "attn.v.weight"].T).reshape(B, T_, H, hd)
        a, _ = MS.mha(q, k_, v, pad)
        x = x + a.reshape(B, T_, E) @ w[p + "attn.out.weight"].T
        h = R.layer_norm(x, w[p + "norm_ffn.weight"])
        f = F.gelu(h @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"])
        x = x + f @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"]
    return stem, R.layer_norm(x, w["enc.final_norm.weight"]), n_frames


def decode_batch(w, enc, n_frames, inp):
    """Teacher-forced logits [B, U, V] over enc and each layer's cross-attention log-weights."""
    return MS.decoder_batch(w, DECODER, enc, n_frames, inp, w["dec.token_embd.weight"])


def log_mel(audio):
    return MS.log_mel(audio, HOP, MEL_FIRST)


def check(w):
    """The batched encoder and decoder against the reference's own on two clips of different lengths
    in one batch."""
    rng = np.random.default_rng(0)
    clips = [(rng.standard_normal(n) * 0.1).astype(np.float32) for n in (16000 + 77, 11000)]
    ref = R.Reference({n: t.detach() for n, t in w.items()}, GEOMETRY)
    audio = torch.zeros(2, len(clips[0]) + 3 * HOP)
    for b, c in enumerate(clips):
        audio[b, :len(c)] = torch.from_numpy(c)
    ids = [R.START, 7, 9, 11, 3]
    _, enc_b, nf = encode_batch(ref.w, audio, torch.tensor([len(c) for c in clips]))
    logits, _ = decode_batch(ref.w, enc_b, nf, torch.tensor([ids, ids]))
    for b, c in enumerate(clips):
        enc = ref.encode(c)
        print("clip %d: %d frames (batched %d), encoder max difference %.2e" %
              (b, enc.shape[0], int(nf[b]), float((enc - enc_b[b, :enc.shape[0]]).abs().max())))
        want = ref.decode(ids, ref.cross_kv(enc), {"n": 0, "kv": {}})
        print("clip %d: decoder max logit difference %.2e" % (b, float((want - logits[b]).abs().max())))


def transcribe(w, tokens, pcm):
    ref = R.Reference({n: t.detach() for n, t in w.items()}, GEOMETRY)
    enc = ref.encode(pcm.astype(np.float32) / 32768.0)
    ids, _, ended, _ = R.greedy(ref, enc, R.EOS_DEFAULT, R.GEOMETRIES[GEOMETRY]["max_pos"])
    return ids, " ".join(R.detokenize(tokens, ids).split()), ended


def measure(w, tokens, clips):
    return T.wer([(transcribe(w, tokens, c[0])[1], c[1]) for c in clips])


def main():
    ap = T.trainer_arguments(__doc__, procs=1, warmup=100, lr=1.5e-3, warm=0.4)
    T.run_options(ap, "the batched encoder and the streaming trainer's decoder", measure_every=500)
    ap.add_argument("--ctc", type=float, default=1.0, help="weight of the encoder's CTC loss")
    ap.add_argument("--dense", action="store_true", help="label each word over the middle of its span in the warm\n"
                    "start (one frame a word otherwise)")
    ap.add_argument("--mel", type=float, default=1.0, help="weight of the stem's log-mel regression (batched)")
    ap.add_argument("--mel-part", type=float, default=0.5, help="part of the run with it")
    ap.add_argument("--guide", type=float, default=1.0, help="weight of the guided cross-attention loss")
    ap.add_argument("--guide-part", type=float, default=0.6, help="part of the run with it")
    ap.add_argument("--check", action="store_true", help="compare the batched model with the reference and stop")
    MS.shared_options(ap, R)
    a = ap.parse_args()
    global GEOMETRY, G, DECODER
    GEOMETRY, G = a.geometry, R.GEOMETRIES[a.geometry]
    DECODER = decoder_geometry(G)
    if a.per_clip and (a.own_words or a.consistency):
        raise SystemExit("--own-words and --consistency are the batched model's")
    torch.set_num_threads(1)
    torch.manual_seed(a.seed)
    words = T.words()
    tokens, types = word_vocabulary(words)
    assert len(tokens) == G["vocab"], "the geometry's vocabulary is the word list's"
    index = {x: i + 3 for i, x in enumerate(words)}

    w = init_weights(a.seed)
    # A CTC head on the encoder while training only: with the word spans' frame labels early on, it
    # teaches the encoder where the words are long before the decoder's cross-attention finds them.
    head = torch.nn.Linear(G["d_model"], len(tokens) + 1)
    mel_head = torch.nn.Linear(G["d_model"], MS.N_MELS)
    if a.widen:
        start_widened(a, w, head)
    elif a.init or a.mean:
        MS.start_from(a.init, w, head, a.mean)
    if a.check:
        check(w)
        return
    valid = T.S.read_shards(a.data, "valid")[:60]

    save = MS.keeper(w, head)

    t0 = time.time()
    if a.steps:
        data = MS.training_examples(a, index)
        for t in w.values():
            t.requires_grad_(True)
        params = list(w.values()) + list(head.parameters())
        held = T.S.read_tsv(a.heldout) if a.heldout else []
        if a.per_clip:
            if a.teacher and MS.is_medasr(a.teacher):
                raise SystemExit("a MedASR --teacher is the batched model's")
            loss = make_loss(w, head, a.ctc, a.warm, teacher=MS.load_teacher(a.teacher) if a.teacher else None,
                             guide=a.guide, guide_part=a.guide_part)
        else:
            MS.check_teacher(a, held, w, encode_batch, HOP)
            params += list(mel_head.parameters())
            loss = MS.make_loss(w, head, mel_head, a, a.seed, encode=encode_batch, decode=decode_batch, hop=HOP,
                                mel=log_mel)
        fest = T.S.read_tsv(a.festival) if a.festival else []
        report = T.rates_report((("held-out", held), ("festival", fest)), lambda clips, step: measure(w, tokens, clips))
        if not a.per_clip:
            report = MS.with_head_rate(a, report, w, head, tokens, held, encode_batch, HOP)
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, seconds=a.minutes * 60, warmup=a.warmup, accum=a.accum,
                   procs=a.procs, augment=False, batched=not a.per_clip, clip=1.0, weight_decay=0.01, log_every=25,
                   length=len, measure=T.measure_and_keep(a, lambda: measure(w, tokens, valid), save, report),
                   measure_every=a.measure_every, scaled=(list(head.parameters()), a.head_lr))
        T.train(params, loss, data, cfg)
        print("trained in %.0f s" % (time.time() - t0), flush=True)
    final = {n: t.detach().clone() for n, t in w.items()}
    save(a.out + ".pt")
    M.write_gguf(a.out + ".gguf", final, GEOMETRY, "f32", vocab=(tokens, types))
    print("validation WER %.2f%%" % measure(final, tokens, valid), flush=True)
    for split, folder in (("held-out", a.heldout), ("festival", a.festival)):
        if not folder:
            continue
        names = [ln.split("\t")[0] for ln in open(os.path.join(folder, "texts.tsv"))]
        pairs = [(transcribe(final, tokens, x)[1], t) for x, t in T.S.read_tsv(folder)]
        if split == "held-out":
            T.write_heldout(a.out, names, pairs, T.wer(pairs))
        else:
            print("festival WER %.2f%% over %d clips" % (T.wer(pairs), len(pairs)), flush=True)


if __name__ == "__main__":
    main()
