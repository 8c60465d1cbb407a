#!/usr/bin/python3
"""Trains a small MedASR model (the reference of medasr_ref.py, its weights trained) on the raw
speech of tools/demo_model/make_speech.py, writes it with the reference's writer, and writes the
reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_medasr.py --data DATA --minutes 20 --out build/trained/medasr \
        --heldout tests/fixtures/speech_heldout
    train_medasr.py --data DATA --more-data MORE --init tests/fixtures/trained/medasr.gguf --warm 0 ...

The family's own front end (128 unnormalised log-mels of whole frames, a symmetric Hann window);
the first dense projection starts centred and scaled on the training clips' mean and spread, since
the family normalises nothing before it. Vocabulary: <epsilon> (the CTC blank), <s>, </s>, <unk>,
then one word piece a word of the list ("\u2581word"). The convolution module's batch norm keeps
running statistics of 0 and 1 (an affine map, as inference reads it). CTC over the encoder
frames, with frame labels from the synthesiser's word spans for the first --warm of training.
A step is a batch of --accum clips of about one length through medasr_batched.py in float32 (its
numbers checked against the reference's before training); --per-clip trains one clip at a time on
the float64 reference, as the first recipes were trained. The measures and the file are the
reference's.
Writes OUT.gguf, OUT.pt (the weights) and OUT.refs.tsv (clip, the reference's transcript).
"""
import functools
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import medasr_batched as MB  # noqa: E402
import medasr_ref as R  # noqa: E402
import speech_train as T  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from demo_common import read_gguf_tensors  # noqa: E402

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


def mel_centred(mean, samples):
    # The batched trainer keeps its many clips mels x frames, less the training clips' mean (what
    # its masks set), in float16, made so in the feature processes.
    return (mel(samples) - mean[None, :]).T.astype(np.float16)


def spread(feats):
    """The mean and spread of each mel over a list of clips' features (frames x mels)."""
    allf = np.concatenate(feats).astype(np.float64)
    return allf.mean(0).astype(np.float32), np.maximum(allf.std(0), 1e-3).astype(np.float32)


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


def batched_loss(w32, l32, g, mean, warm):
    """The loss of make_loss, a batch of clips at a time. The clips' features are stored mels x
    frames less the training clips' mean, so that the trainer's SpecAugment masks to the mean."""
    ids = {p: i for i, p in enumerate(tokens())}
    centre = torch.from_numpy(mean)[None, :, None]

    def loss(items, frac=1.0):
        feats, lengths = MB.pad_features([it[0] for it in items])
        y = [[ids.get(T.WORD + word, 3) for word in it[1].split()] for it in items]
        Y, U = MB.PB.labels(y)
        enc, L = MB.encode(w32, l32, g, feats + centre, lengths)
        if bool((L < U).any()):
            return None
        lp = F.log_softmax(MB.ctc_logits(w32, enc), -1)
        labels = ()
        if frac < warm:
            labels = [T.frame_labels(it[2] if len(it) > 2 else None, int(L[i]), SAMPLES_PER_FRAME, y[i], R.BLANK)
                      for i, it in enumerate(items)]
        return MB.PB.ctc_loss(lp, L, Y, U, R.BLANK, labels)
    return loss


FILE_NAMES = {"enc.subsampling.dense_0.weight": "dense0.w", "enc.subsampling.dense_0.bias": "dense0.b",
              "enc.subsampling.conv_0.weight": "conv0.w", "enc.subsampling.conv_0.bias": "conv0.b",
              "enc.subsampling.conv_1.weight": "conv1.w", "enc.subsampling.conv_1.bias": "conv1.b",
              "enc.subsampling.dense_1.weight": "dense1.w", "enc.subsampling.dense_1.bias": "dense1.b",
              "enc.out_norm.weight": "out_norm", "ctc.proj.weight": "ctc.w", "ctc.proj.bias": "ctc.b"}


def weights_of(path):
    """The tensors of a trained MedASR file under the trainer's names (a .pt of this trainer as it is)."""
    if not path.endswith(".gguf"):
        return torch.load(path)
    out = {}
    for k, v in read_gguf_tensors(path).items():
        if k in FILE_NAMES:
            out[FILE_NAMES[k]] = v.to(torch.float64)
        elif k.startswith("enc.blocks."):
            parts = k.split(".", 3)
            out["layers.%s.%s" % (parts[2], parts[3])] = v.to(torch.float64)
    return out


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
    T.run_options(ap, "medasr_batched.py")
    a = ap.parse_args()
    torch.set_num_threads(1)
    t0 = time.time()
    valid = T.features(S.read_shards(a.data, "valid")[:100], mel, a.procs)
    data, mean, std = [], None, None
    if a.steps:
        # A folder at a time, its samples dropped once they are features.
        for d in [a.data] + a.more_data:
            clips = S.read_shards(d, "train", with_spans=True)
            if a.clips:
                clips = clips[: a.clips - len(data)]
            if mean is None:
                mean, std = spread([f[0] for f in T.features(clips[:2000], mel, a.procs)])
            data += T.features(clips, mel if a.per_clip else functools.partial(mel_centred, mean), a.procs)
            del clips
        print("features of %d clips in %.0f s" % (len(data), time.time() - t0), flush=True)
    else:
        mean, std = spread([d[0] for d in valid])
    w = make_weights(a.seed, mean, std)
    ref = R.Reference(w)
    named = tensors(ref)
    if a.init:
        for k, v in weights_of(a.init).items():
            if k in named and named[k].shape == v.shape:
                named[k].data.copy_(v)
    if not a.per_clip:
        MB.check(ref)
    train_s = 0.0
    if a.steps:
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, measure_every=a.measure_every)
        if a.per_clip:
            params = [v.requires_grad_(True) for v in named.values()]
            loss_fn = make_loss(ref, mean, a.warm)
            cfg["augment"] = False  # make_loss masks on its own
            sync = lambda: None
        else:
            t32 = {k: v.detach().to(torch.float32) for k, v in named.items()}
            w32 = {k: v for k, v in t32.items() if not k.startswith("layers.")}
            # The batch norms' running statistics stay fixed (the file's affine map).
            l32 = [{k: t32.get("layers.%d.%s" % (i, k), v.detach().to(torch.float32)) for k, v in p.items()}
                   for i, p in enumerate(ref.layers)]
            params = [v.requires_grad_(True) for v in t32.values()]
            loss_fn = batched_loss(w32, l32, ref.g, mean, a.warm)
            cfg["batched"] = True

            def sync():
                # The reference (float64) takes the float32 weights trained so far.
                with torch.no_grad():
                    for k, v in named.items():
                        v.copy_(t32[k])

        def measure_now():
            sync()
            return measure(ref, valid, 40)[0]

        measure_and_keep = T.measure_and_keep(
            a, measure_now, lambda path: torch.save({k: v.detach().clone() for k, v in tensors(ref).items()}, path))
        cfg["measure"] = measure_and_keep
        t1 = time.time()
        T.train(params, loss_fn, data, cfg)
        train_s = time.time() - t1
        sync()
    w = to_weights(ref, w)
    ref = R.Reference(w)  # the float32 weights, as the file holds them
    torch.save({k: v.clone() for k, v in tensors(ref).items()}, a.out + ".pt")
    R.write_gguf(a.out + ".gguf", w, tokens=tokens(), name="MedASR trained word-list model")
    print("training %.0f s; validation WER %.2f%%" % (train_s, measure(ref, valid)[0]), flush=True)
    if a.heldout:
        names, held = T.heldout_clips(a.heldout, mel)
        h_wer, pairs = measure(ref, held)
        T.write_heldout(a.out, names, pairs, h_wer)
    if a.festival:
        fest = [(mel(x.astype(np.float32) / 32768.0), t) for x, t in S.read_tsv(a.festival)]
        print("festival WER %.2f%% over %d clips" % (measure(ref, fest)[0], len(fest)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
