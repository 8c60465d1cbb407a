#!/usr/bin/python3
"""Trains a small SenseVoice model (the reference of sensevoice_ref.py, its weights trained) on the
raw speech of tools/demo_model/make_speech.py, writes it with the reference's writer, and writes
the reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_sensevoice.py --data DATA --minutes 20 --out build/trained/sensevoice \
        --heldout tests/fixtures/speech_heldout

The family's own front end: Kaldi filter banks of 80 bands stacked seven frames at a time every six
(60 ms a frame), with the CMVN measured on the training clips. Vocabulary: <unk> (the CTC blank),
<s>, </s>, the family's control tags, then one word piece a word of the list ("\u2581word"). The four
prefix frames (language, two of events and emotion, text normalisation) are trained as the family
trains them: cross-entropy towards the tags <|en|>, <|NEUTRAL|>, <|Speech|> and <|woitn|> or
<|withitn|> (the one the prompt asked for), under the automatic or the English language prompt;
CTC over the frames after them, with frame labels from the synthesiser's word spans for the first
--warm of training. Writes OUT.gguf, OUT.pt (the weights) and OUT.refs.tsv (clip, the reference's
transcript under the default prompt: automatic language, no text normalisation).
"""
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import sensevoice_ref as R  # noqa: E402
import speech_train as T  # noqa: E402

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


def make_loss(ref, cmvn, warm):
    toks = tokens()
    ids = {p: i for i, p in enumerate(toks)}
    tags = [ids["<|en|>"], ids["<|NEUTRAL|>"], ids["<|Speech|>"]]
    itn_tag = {False: ids["<|woitn|>"], True: ids["<|withitn|>"]}

    def loss(feat, text, spans=None, frac=1.0):
        x = augment((torch.from_numpy(feat) + cmvn[0]) * cmvn[1])
        language = "en" if float(torch.rand(())) < 0.5 else None
        itn = float(torch.rand(())) < 0.25
        _, lp = ref.encode(x, language, itn)
        lp = lp[0]
        words = [ids.get(T.WORD + w, 0) for w in text.split()]
        frames = lp.shape[0] - 4
        if frames < len(words) or not words:
            return None
        rich = F.nll_loss(lp[:4], torch.tensor(tags + [itn_tag[itn]]))
        out = F.ctc_loss(lp[4:, None], torch.tensor(words)[None], torch.tensor([frames]), torch.tensor([len(words)]),
                         blank=0, reduction="sum", zero_infinity=True) / len(words)
        labels = T.frame_labels(spans, frames, SAMPLES_PER_FRAME, words, 0) if frac < warm else None
        if labels is not None:
            out = out + 3.0 * F.nll_loss(lp[4:], labels)
        return out + rich
    return loss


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


def main():
    ap = T.trainer_arguments(__doc__, procs=3, warmup=150, lr=2.5e-3, warm=0.3)
    a = ap.parse_args()
    torch.set_num_threads(1)
    t0 = time.time()
    w = make_weights(a.seed)
    named = tensors(w)
    saved = torch.load(a.init) if a.init else {}
    for k, v in saved.items():
        if k in named and named[k].shape == v.shape:
            named[k] = v.clone().float()
    valid = T.features(S.read_shards(a.data, "valid")[:100], fbank_lfr, a.procs)
    train_s = 0.0
    data = []
    if a.steps:
        clips = S.read_shards(a.data, "train", with_spans=True)
        data = T.features(clips[: a.clips] if a.clips else clips, fbank_lfr, a.procs)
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
    if a.steps:
        params = [v.requires_grad_(True) for v in named.values()]
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, augment=False, measure=lambda: measure(ref, cmvn, valid, 40)[0])
        t1 = time.time()
        T.train(params, make_loss(ref, cmvn, a.warm), data, cfg)
        train_s = time.time() - t1
    w = to_weights(w, named)
    ref = R.Reference(w)
    out = {k: v.clone() for k, v in tensors(w).items()}
    out.update({"cmvn.shift": torch.from_numpy(shift), "cmvn.scale": torch.from_numpy(scale)})
    torch.save(out, a.out + ".pt")
    R.write_gguf(a.out + ".gguf", w, tokens=tokens(), name="SenseVoice trained word-list model")
    ident = (torch.zeros(1), torch.ones(1))  # the reference's features carry the CMVN from here on
    ref_valid = [((d[0] + shift) * scale, d[1]) for d in valid]
    print("training %.0f s; validation WER %.2f%%" % (train_s, measure(ref, ident, ref_valid)[0]), flush=True)
    if a.heldout:
        names, held = T.heldout_clips(
            a.heldout, lambda x: R.fbank_lfr(x, NUM_MELS, LFR_M, LFR_N, shift, scale).astype(np.float32))
        h_wer, pairs = measure(ref, ident, held)
        T.write_heldout(a.out, names, pairs, h_wer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
