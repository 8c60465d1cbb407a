#!/usr/bin/python3
"""Trains a small SenseVoice model (the reference of sensevoice_ref.py, its weights trained) on the
raw speech of tools/demo_model/make_speech.py, writes it with the reference's writer, and writes
the reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_sensevoice.py --data DATA --minutes 20 --out build/trained/sensevoice \
        --heldout tests/fixtures/speech_heldout
    train_sensevoice.py --data DATA --more-data MORE --init tests/fixtures/trained/sensevoice.gguf \
        --warm 0 --lr 1e-3 --minutes 50 --measure-every 1000 --keep --out sv --heldout ... --festival ...

--init takes a .pt of this trainer or a model file it wrote (its CMVN comes along).

The family's own front end: Kaldi filter banks of 80 bands stacked seven frames at a time every six
(60 ms a frame), with the CMVN measured on the training clips. Vocabulary: <unk> (the CTC blank),
<s>, </s>, the family's control tags, then one word piece a word of the list ("\u2581word"). The four
prefix frames (language, two of events and emotion, text normalisation) are trained as the family
trains them: cross-entropy towards the tags <|en|>, <|NEUTRAL|>, <|Speech|> and <|woitn|> or
<|withitn|> (the one the prompt asked for), under the automatic or the English language prompt;
CTC over the frames after them, with frame labels from the synthesiser's word spans for the first
--warm of training. A step is a batch of --accum clips of about one length through
sensevoice_batched.py (each clip under its own prompt; its numbers checked against the
reference's before training); --per-clip trains one clip at a time on the reference, as the first
recipe was trained. The measures and the file are the reference's. Writes OUT.gguf, OUT.pt (the
weights) and OUT.refs.tsv (clip, the reference's transcript under the default prompt: automatic
language, no text normalisation).
"""
import functools
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import sensevoice_batched as SB  # noqa: E402
import sensevoice_ref as R  # noqa: E402
import speech_train as T  # noqa: E402
from demo_common import read_gguf_tensors  # noqa: E402

S = T.S
GEOMETRY = "trained"
NUM_MELS, LFR_M, LFR_N = 80, 7, 6
SAMPLES_PER_FRAME = 160 * LFR_N


def tokens():
    return ["<unk>", "<s>", "</s>"] + R.CONTROL + [T.WORD + w for w in T.words()]


def geometry():
    return dict(n_blocks=5, tp_blocks=1, d_model=128, n_heads=4, d_ff=256, kernel=11, num_mels=NUM_MELS,
                lfr_m=LFR_M, lfr_n=LFR_N, vocab=len(tokens()))


R.GEOMETRIES[GEOMETRY] = geometry()


def _filter_bank(n_fft=512, sr=16000):
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)
    lo, hi = mel(20.0), mel(sr / 2.0)
    step = (hi - lo) / (NUM_MELS + 1)
    f = np.arange(n_fft // 2 + 1) * sr / n_fft
    fb = np.zeros((NUM_MELS, n_fft // 2 + 1))
    for i in range(NUM_MELS):
        left, centre, right = hz(lo + i * step), hz(lo + (i + 1) * step), hz(lo + (i + 2) * step)
        w = np.where(f <= centre, (f - left) / (centre - left), (right - f) / (right - centre))
        fb[i] = np.where((f > left) & (f < right), np.maximum(w, 0.0), 0.0)
    return fb


FB = _filter_bank()


def fbank_lfr(x, L=400, hop=160):
    """The reference's fbank_lfr before CMVN, a whole clip at a time (the reference's loop over
    frames is the same arithmetic, about forty times slower)."""
    x = np.asarray(x, dtype=np.float64) * 32768.0
    if len(x) < L:
        return np.zeros((0, NUM_MELS * LFR_M))
    n = (len(x) - L) // hop + 1
    fr = np.stack([x[t * hop:t * hop + L] for t in range(n)])
    fr = fr - fr.mean(axis=1, keepdims=True)
    fr[:, 1:] = fr[:, 1:] - 0.97 * fr[:, :-1]
    fr[:, 0] *= 1.0 - 0.97
    win = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(L) / (L - 1))
    spec = np.fft.rfft(fr * win, n=512, axis=1)
    feats = np.log(np.maximum(np.einsum("tb,mb->tm", spec.real ** 2 + spec.imag ** 2, FB), 1.1920929e-7))
    n_lfr = -(-n // LFR_N)
    idx = np.clip(np.arange(n_lfr)[:, None] * LFR_N + np.arange(LFR_M)[None, :] - (LFR_M - 1) // 2, 0, n - 1)
    return feats[idx].reshape(n_lfr, LFR_M * NUM_MELS).astype(np.float32)


def make_weights(seed):
    w = R.make_weights(GEOMETRY, seed)
    # Start as training starts: unit norms, zero biases, small memory kernels and a small head.
    for key in ("encoders0", "encoders", "tp_encoders"):
        for p in w[key]:
            for k in p:
                if k.startswith("norm_"):
                    p[k][:] = 1.0 if k.endswith("weight") else 0.0
                elif k.endswith("bias"):
                    p[k][:] = 0.0
                elif k == "attn.fsmn.weight":
                    p[k] *= 0.3
    for k in ("after_norm", "tp_norm"):
        w[k + ".weight"][:] = 1.0
        w[k + ".bias"][:] = 0.0
    w["ctc.weight"] *= 0.05
    w["ctc.bias"][:] = 0.0
    w["embed"] = (w["embed"] * 0.2).astype(np.float32)
    return w


def tensors(w):
    """{name: float32 tensor} of the trainable weights (CMVN is measured, not trained)."""
    out = {}
    for k, v in w.items():
        if isinstance(v, np.ndarray) and not k.startswith("cmvn"):
            out[k] = torch.tensor(v)
    for key in ("encoders0", "encoders", "tp_encoders"):
        for i, p in enumerate(w[key]):
            out.update({"%s.%d.%s" % (key, i, k): torch.tensor(v) for k, v in p.items()})
    return out


def reference(w, named):
    """A reference computing with the tensors `named` (so that the gradient reaches them)."""
    ref = R.Reference(w)
    for k, v in named.items():
        key, _, rest = k.partition(".")
        if key in ("encoders0", "encoders", "tp_encoders"):
            i, name = rest.split(".", 1)
            ref.w[key][int(i)][name] = v
        else:
            ref.w[k] = v
    return ref


def to_weights(w, named):
    w = dict(w)
    for key in ("encoders0", "encoders", "tp_encoders"):
        w[key] = [dict(p) for p in w[key]]
    for k, v in named.items():
        a = v.detach().numpy().astype(np.float32)
        key, _, rest = k.partition(".")
        if key in ("encoders0", "encoders", "tp_encoders"):
            i, name = rest.split(".", 1)
            w[key][int(i)][name] = a
        else:
            w[k] = a
    return w


def augment(feat):
    """Bands of filter banks (in all seven stacked frames) and runs of up to two frames set to zero,
    the mean of the normalised features (a word is only about five frames of 60 ms)."""
    f = feat.clone()
    n, d = f.shape
    v = f.view(n, LFR_M, NUM_MELS)
    for _ in range(2):
        width = int(torch.randint(0, 9, ()))
        a = int(torch.randint(0, NUM_MELS - width + 1, ()))
        v[:, :, a:a + width] = 0.0
    for _ in range(2):
        width = int(torch.randint(0, max(1, min(2, n // 10)) + 1, ()))
        a = int(torch.randint(0, max(1, n - width), ()))
        f[a:a + width] = 0.0
    return f


@functools.lru_cache(maxsize=None)
def _ids():
    return {p: i for i, p in enumerate(tokens())}


def rich_targets(itn):
    """The tags the four prefix frames are trained towards under a prompt with or without text
    normalisation."""
    ids = _ids()
    return [ids["<|en|>"], ids["<|NEUTRAL|>"], ids["<|Speech|>"], ids["<|withitn|>" if itn else "<|woitn|>"]]


def random_prompt():
    """The automatic or the English language prompt, with text normalisation a quarter of the time."""
    return ("en" if float(torch.rand(())) < 0.5 else None), float(torch.rand(())) < 0.25


def clip_loss(lp, words, itn, spans, frac, warm):
    """One clip's loss from its log-probabilities (4 + frames, V): the prefix frames' tags, CTC a
    word over the frames after them, and for the first `warm` the frame labels; None for a clip
    without words or with fewer frames than words."""
    frames = lp.shape[0] - 4
    if frames < len(words) or not words:
        return None
    rich = F.nll_loss(lp[:4], torch.tensor(rich_targets(itn)))
    out = F.ctc_loss(lp[4:, None], torch.tensor(words)[None], torch.tensor([frames]), torch.tensor([len(words)]),
                     blank=0, reduction="sum", zero_infinity=True) / len(words)
    labels = T.frame_labels(spans, frames, SAMPLES_PER_FRAME, words, 0) if frac < warm else None
    if labels is not None:
        out = out + 3.0 * F.nll_loss(lp[4:], labels)
    return out + rich


def word_ids(text):
    ids = _ids()
    return [ids.get(T.WORD + w, 0) for w in text.split()]


def make_loss(ref, cmvn, warm):
    def loss(feat, text, spans=None, frac=1.0):
        x = augment((torch.from_numpy(feat) + cmvn[0]) * cmvn[1])
        language, itn = random_prompt()
        _, lp = ref.encode(x, language, itn)
        return clip_loss(lp[0], word_ids(text), itn, spans, frac, warm)
    return loss


def batched_loss(ref, cmvn, warm, prompts=None, train=True):
    """The loss of make_loss, a batch of clips of about one length at a time (the mean of the clips'
    losses). prompts: each clip's (language, itn) instead of random ones; train=False: no masks."""
    def loss(items, frac=1.0):
        kept = [(it, word_ids(it[1])) for it in items]
        kept = [(it, y, i) for i, (it, y) in enumerate(kept) if y and len(y) <= it[0].shape[0]]
        if not kept:
            return None
        feats = []
        for it, _, _ in kept:
            x = (torch.from_numpy(it[0].astype(np.float32)) + cmvn[0]) * cmvn[1]
            feats.append((augment(x) if train else x).numpy())
        X, lengths = SB.pad_features(feats)
        chosen = [prompts[i] if prompts else random_prompt() for _, _, i in kept]
        lp, L = SB.encode(ref, X, lengths, [SB.prompt_rows(*p) for p in chosen])
        Y, U = SB.PB.labels([y for _, y, _ in kept])
        labels = ()
        if frac < warm:
            labels = [T.frame_labels(it[2] if len(it) > 2 else None, int(n), SAMPLES_PER_FRAME, y, 0)
                      for (it, y, _), n in zip(kept, lengths)]
        ctc = SB.PB.ctc_loss(lp[:, 4:], lengths, Y, U, 0, labels)
        targets = torch.tensor([rich_targets(itn) for _, itn in chosen])
        rich = F.nll_loss(lp[:, :4].reshape(-1, lp.shape[-1]), targets.reshape(-1))
        return ctc + rich
    return loss


def check_batched(ref, cmvn, clips, warm=0.3):
    """The batched trainer computes the reference's numbers: SB.check's log-probabilities on padding
    of large values, then the loss of a padded batch of training clips (kept as training keeps them,
    in float16) against the reference's mean over the clips one at a time. Stops on a mismatch."""
    try:
        SB.check(ref)
    except AssertionError as e:
        raise SystemExit("batched encoder: %s" % e)
    prompts = [(None, False), ("en", True), ("en", False), (None, True)]
    prompts = [prompts[i % len(prompts)] for i in range(len(clips))]
    items = [(f.astype(np.float16),) + tuple(rest) for f, *rest in clips]
    with torch.no_grad():
        got = float(batched_loss(ref, cmvn, warm, prompts, train=False)(items, frac=0.0))
        want = []
        for (f, text, spans), (language, itn) in zip(items, prompts):
            x = (torch.from_numpy(f.astype(np.float32)) + cmvn[0]) * cmvn[1]
            want.append(clip_loss(ref.encode(x, language, itn)[1][0], word_ids(text), itn, spans, 0.0, warm))
        want = float(torch.stack(want).mean())
    if abs(got - want) > 1e-3 * max(1.0, abs(want)):
        raise SystemExit("batched loss %.5f, the reference's %.5f" % (got, want))
    print("batched trainer: the reference's encoder and loss (%.4f against %.4f)" % (got, want), flush=True)


def text_of(ids):
    toks = tokens()
    keep = [toks[i] for i in ids if not (toks[i].startswith("<|") or toks[i] in ("<s>", "</s>", "<unk>"))]
    return " ".join("".join(keep).replace(T.WORD, " ").split())


def transcribe(ref, feat, cmvn):
    _, lp = ref.encode((torch.from_numpy(feat) + cmvn[0]) * cmvn[1])
    return R.greedy_ctc(lp[0])[0]


def measure(ref, cmvn, data, limit=None):
    pairs = []
    with torch.no_grad():
        for feat, text in [d[:2] for d in data[:limit]]:
            pairs.append((text_of(transcribe(ref, feat, cmvn)), text))
    return T.wer(pairs), pairs


FILE_NAMES = {"frontend.cmvn.shift": "cmvn.shift", "frontend.cmvn.scale": "cmvn.scale", "enc.embed.weight": "embed",
              "ctc.head.weight": "ctc.weight", "ctc.head.bias": "ctc.bias"}


def weights_of(path):
    """The trainer's tensors (and the CMVN) of a .pt of this trainer or of a model file it wrote."""
    if not path.endswith(".gguf"):
        return torch.load(path)
    out = {}
    for k, v in read_gguf_tensors(path).items():
        out[FILE_NAMES.get(k, k[len("enc."):] if k.startswith("enc.") else k)] = v.float()
    return out


def half(feat):
    # The batched trainer keeps its many clips' features in float16 (it computes in float32).
    return fbank_lfr(feat).astype(np.float16)


def main():
    ap = T.trainer_arguments(__doc__, procs=3, warmup=150, lr=2.5e-3, warm=0.3)
    T.run_options(ap, "sensevoice_batched.py")
    a = ap.parse_args()
    torch.set_num_threads(1)
    t0 = time.time()
    w = make_weights(a.seed)
    named = tensors(w)
    saved = weights_of(a.init) if a.init else {}
    for k, v in saved.items():
        if k in named and named[k].shape == v.shape:
            named[k] = v.clone().float()
    valid = T.features(S.read_shards(a.data, "valid")[:100], fbank_lfr, a.procs)
    train_s = 0.0
    data = []
    if a.steps:
        # A folder at a time, its samples dropped once they are features.
        for d in [a.data] + a.more_data:
            clips = S.read_shards(d, "train", with_spans=True)
            if a.clips:
                clips = clips[: a.clips - len(data)]
            data += T.features(clips, fbank_lfr if a.per_clip else half, a.procs)
            del clips
        print("features of %d clips in %.0f s" % (len(data), time.time() - t0), flush=True)
    if "cmvn.shift" in saved:
        shift, scale = saved["cmvn.shift"].numpy(), saved["cmvn.scale"].numpy()
    else:
        allf = np.concatenate([d[0] for d in data[:2000]]).astype(np.float64)
        shift = (-allf.mean(0)).astype(np.float32)
        scale = (1.0 / np.maximum(allf.std(0), 1e-3)).astype(np.float32)
    w["cmvn.shift"], w["cmvn.scale"] = shift, scale
    cmvn = (torch.from_numpy(shift), torch.from_numpy(scale))
    ref = reference(w, named)

    def save(path):
        out = {k: v.detach().clone() for k, v in named.items()}
        out.update({"cmvn.shift": torch.from_numpy(shift), "cmvn.scale": torch.from_numpy(scale)})
        torch.save(out, path)
    if a.steps:
        params = [v.requires_grad_(True) for v in named.values()]
        measure_and_keep = T.measure_and_keep(a, lambda: measure(ref, cmvn, valid, 40)[0], save)
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, augment=False, measure=measure_and_keep, measure_every=a.measure_every)
        if a.per_clip:
            loss_fn = make_loss(ref, cmvn, a.warm)
        else:
            with torch.no_grad():
                check_batched(ref, cmvn, sorted(data[:400], key=lambda d: d[0].shape[0])[::133][:3], a.warm)
            loss_fn = batched_loss(ref, cmvn, a.warm)
            cfg.update(batched=True, length=lambda f: f.shape[0])
        t1 = time.time()
        T.train(params, loss_fn, data, cfg)
        train_s = time.time() - t1
        del data
    w = to_weights(w, named)
    ref = R.Reference(w)
    save(a.out + ".pt")
    R.write_gguf(a.out + ".gguf", w, tokens=tokens(), name="SenseVoice trained word-list model")
    ident = (torch.zeros(1), torch.ones(1))  # the reference's features carry the CMVN from here on
    ref_valid = [((d[0] + shift) * scale, d[1]) for d in valid]
    print("training %.0f s; validation WER %.2f%%" % (train_s, measure(ref, ident, ref_valid)[0]), flush=True)
    features = lambda x: R.fbank_lfr(x, NUM_MELS, LFR_M, LFR_N, shift, scale).astype(np.float32)
    if a.heldout:
        names, held = T.heldout_clips(a.heldout, features)
        h_wer, pairs = measure(ref, ident, held)
        T.write_heldout(a.out, names, pairs, h_wer)
    if a.festival:
        fest = [(features(x.astype(np.float32) / 32768.0), t) for x, t in S.read_tsv(a.festival)]
        print("festival WER %.2f%% over %d clips" % (measure(ref, ident, fest)[0], len(fest)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
