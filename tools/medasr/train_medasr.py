#!/usr/bin/python3
"""Trains a small MedASR model (the reference of medasr_ref.py, its weights trained) on the raw
speech of tools/demo_model/make_speech.py, writes it with the reference's writer, and writes the
reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_medasr.py --data DATA --minutes 20 --out build/trained/medasr \
        --heldout tests/fixtures/speech_heldout

The family's own front end (128 unnormalised log-mels of whole frames, a symmetric Hann window);
the first dense projection starts centred and scaled on the training clips' mean and spread, since
the family normalises nothing before it. Vocabulary: <epsilon> (the CTC blank), <s>, </s>, <unk>,
then one word piece a word of the list ("\u2581word"). The convolution module's batch norm keeps
running statistics of 0 and 1 (an affine map, as inference reads it). CTC over the encoder
frames, with frame labels from the synthesiser's word spans for the first --warm of training.
Writes OUT.gguf, OUT.pt (the weights) and OUT.refs.tsv (clip, the reference's transcript).
"""
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import medasr_ref as R  # noqa: E402
import speech_train as T  # noqa: E402

S = T.S
GEOMETRY = "trained"
SAMPLES_PER_FRAME = 160 * 4


def tokens():
    return ["<epsilon>", "<s>", "</s>", "<unk>"] + [T.WORD + w for w in T.words()]


def geometry():
    return dict(n_layers=3, hidden=96, n_heads=4, intermediate=192, conv_kernel=16, sub_kernel=3, sub_channels=96,
                num_mels=128, n_fft=512, win=400, hop=160, vocab=len(tokens()), ff_w=(1.0, 0.5), conv_w=(1.0, 1.0))


R.GEOMETRIES[GEOMETRY] = geometry()
WINDOW = R.hann_symmetric(400)
BANK = R.mel_filterbank(512, 128)


def mel(samples):
    return R.log_mel(samples, WINDOW, BANK, 512, 160).astype(np.float32)


def make_weights(seed, mean, std):
    w = R.make_weights(GEOMETRY, seed)
    for p in w["layers"]:
        for k in p:
            if k.startswith("norm_"):
                p[k][:] = 1.0
            elif k == "conv_bn.running_mean":
                p[k][:] = 0.0
            elif k == "conv_bn.running_var":
                p[k][:] = 1.0
            elif k == "conv_bn.weight":
                p[k][:] = 1.0
            elif k == "conv_bn.bias":
                p[k][:] = 0.0
    w["out_norm"][:] = 1.0
    # Unnormalised log-mels into the first projection: centre and scale it on the training clips.
    w["dense0.w"] = (w["dense0.w"] / std[None, :]).astype(np.float32)
    w["dense0.b"] = (-w["dense0.w"] @ mean).astype(np.float32)
    for k in ("conv0.b", "conv1.b", "dense1.b"):
        w[k][:] = 0.0
    w["ctc.w"] *= 0.05
    w["ctc.b"][:] = 0.0
    return w


def tensors(ref):
    """The trainable tensors by name (the window, the bank and the batch norms' statistics are fixed)."""
    out = {k: v for k, v in ref.w.items() if k not in ("window", "fb")}
    for i, p in enumerate(ref.layers):
        out.update({"layers.%d.%s" % (i, k): v for k, v in p.items() if "running" not in k})
    return out


def to_weights(ref, w):
    w = dict(w)
    for k, v in ref.w.items():
        if k not in ("window", "fb"):
            w[k] = v.detach().numpy().astype(np.float32)
    w["layers"] = [{k: v.detach().numpy().astype(np.float32) for k, v in p.items()} for p in ref.layers]
    return w


def make_loss(ref, mean, warm):
    ids = {p: i for i, p in enumerate(tokens())}
    ctc = T.word_ctc_loss(lambda feat: ref.encode(feat)[1], lambda x: x @ ref.w["ctc.w"][:, :, 0].T + ref.w["ctc.b"],
                          ids, T.WORD, SAMPLES_PER_FRAME, R.BLANK, warm)
    rng = np.random.default_rng()

    def loss(feat, text, spans=None, frac=1.0):
        # SpecAugment on frames x mels: the masked values become the training clips' mean.
        f = T.spec_augment(rng, feat.T - mean[:, None]).T + mean[None, :]
        return ctc(f, text, spans, frac)
    return loss


def text_of(ids):
    p = tokens()
    return " ".join("".join(p[k] for k in ids).replace(T.WORD, " ").split())


def measure(ref, data, limit=None):
    pairs = []
    with torch.no_grad():
        for feat, text in [d[:2] for d in data[:limit]]:
            pairs.append((text_of(R.greedy_ctc(ref.encode(feat)[0])[0]), text))
    return T.wer(pairs), pairs


def main():
    ap = T.trainer_arguments(__doc__, procs=3, warmup=200, warm=0.4)
    a = ap.parse_args()
    torch.set_num_threads(1)
    valid, data = T.training_clips(a, mel, a.procs, a.procs)
    allf = np.concatenate([d[0] for d in (data or valid)[:2000]]).astype(np.float64)
    mean, std = allf.mean(0).astype(np.float32), np.maximum(allf.std(0), 1e-3).astype(np.float32)
    w = make_weights(a.seed, mean, std)
    ref = R.Reference(w)
    named = tensors(ref)
    if a.init:
        for k, v in torch.load(a.init).items():
            if k in named and named[k].shape == v.shape:
                named[k].data.copy_(v)
    train_s = 0.0
    if a.steps:
        params = [v.requires_grad_(True) for v in named.values()]
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, augment=False, measure=lambda: measure(ref, valid, 40)[0])
        t1 = time.time()
        T.train(params, make_loss(ref, mean, a.warm), data, cfg)
        train_s = time.time() - t1
    w = to_weights(ref, w)
    ref = R.Reference(w)  # the float32 weights, as the file holds them
    torch.save({k: v.clone() for k, v in tensors(ref).items()}, a.out + ".pt")
    R.write_gguf(a.out + ".gguf", w, tokens=tokens(), name="MedASR trained word-list model")
    print("training %.0f s; validation WER %.2f%%" % (train_s, measure(ref, valid)[0]), flush=True)
    if a.heldout:
        names, held = T.heldout_clips(a.heldout, mel)
        h_wer, pairs = measure(ref, held)
        T.write_heldout(a.out, names, pairs, h_wer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
