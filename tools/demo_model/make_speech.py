#!/usr/bin/env python3
"""Raw speech of the word list for models with front ends of their own: 16 kHz int16 audio and
its text, no features. The voices and changes are those of make_data.py's many-voice recipe.

    make_speech.py --out DIR --split train --clips 6000 --procs 3
    make_speech.py --out DIR --split train --first 6000 --clips 6000 --procs 3   # 6000 more
    make_speech.py --out DIR --split valid --clips 300 --procs 3
    make_speech.py --out DIR --split heldout --clips 24
    make_speech.py --out DIR --split festival --clips 20

"train" and "valid" are shards DIR/<split>-NNNNN.npz (pcm: the clips one after another, lens:
samples a clip, texts: JSON list). Training clips are one sentence of 2 to 7 words, or two or
three of them with short pauses (up to about 12 s), spoken by the training voices, often
sped up or slowed down, then put through the room, microphone and noise changes. "valid",
"heldout" and "festival" use only held-out voices (festival's voices for the last one, the
others the held-out espeak-ng variants and flite's held-out voice), clean but for their level.
"heldout" and "festival" are WAV files with a texts.tsv index: every fifth clip is a run of
three to five sentences (8 to 16 s), and every clip has 0.3 to 1.5 s of silence before and 0.5
to 1.5 s after its speech.

Every clip has its own generator seeded by (split, index): a rerun gives the same files
whatever the number of processes.
"""

import argparse
import json
import multiprocessing as mp
import os
import sys
import wave

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import augment as A  # noqa: E402
import demo_common as C  # noqa: E402
import make_data as M  # noqa: E402
import voices as V  # noqa: E402

SEED = {"train": 31, "valid": 32, "heldout": 33, "festival": 34}
SHARD = 250
RATE = 16000


def held_out_voice(rng, split):
    if split == "festival":
        return V.pick_held_out_voice(rng, "festival")
    # Festival's diphone voices are far from every training voice; they have a split of their own.
    return V.pick_held_out_voice(rng, "flite" if rng.random() < 0.35 else "espeak-ng")


def sentence(rng, words, split):
    t = M._phrase(rng, words, 2, 7)
    while split != "train" and t in M.train_sentences(words):
        t = M._phrase(rng, words, 2, 7)
    return t


def make_clip(split, index, words):
    rng = np.random.default_rng([SEED[split], index])
    training = split == "train"
    synth, voice = V.pick_training_voice(rng) if training else held_out_voice(rng, split)
    if training:
        n = 1 if rng.random() < 0.8 else int(rng.integers(2, 4))
    else:
        n = int(rng.integers(3, 6)) if index % 5 == 4 and split != "valid" else 1
    parts, texts, spans, at = [], [], [], 0
    for k in range(n):
        t = sentence(rng, words, split)
        x, sp = M._spoken(rng, t, synth, voice, training)
        if k:
            parts.append(np.zeros(int(rng.uniform(0.15, 0.6) * RATE), np.float32))
            at += len(parts[-1])
        spans = None if sp is None or spans is None else spans + [(a + at, b + at) for a, b in sp]
        parts.append(x)
        texts.append(t)
        at += len(x)
    x = np.concatenate(parts)
    if training:
        lead, tail = int(rng.uniform(0.0, 0.8) * RATE), int(rng.uniform(0.1, 1.0) * RATE)
    else:
        lead, tail = int(rng.uniform(0.3, 1.5) * RATE), int(rng.uniform(0.5, 1.5) * RATE)
    y = np.concatenate([np.zeros(lead, np.float32), x, np.zeros(tail, np.float32)])
    speech = slice(lead, lead + len(x))
    if training and rng.random() < 0.6:
        y = A.random_chain(rng, y, speech)
    lo = -25 if training else -18
    y = y * (10 ** (rng.uniform(lo, -1) / 20) / (np.abs(y).max() + 1e-9))
    pcm = np.clip(np.round(y * 32767), -32768, 32767).astype(np.int16)
    if spans is not None:
        spans = [[int(a + lead), int(b + lead)] for a, b in spans]
    return pcm, " ".join(texts), synth + ":" + voice, spans


def write_shard(job):
    out, split, first, count, spans_only = job
    path = os.path.join(out, "%s-%05d.npz" % (split, first // SHARD))
    if spans_only:
        path = path[: -len(".npz")] + ".spans.json"
    if os.path.exists(path):
        return path
    words = C.read_words()
    clips = [make_clip(split, i, words) for i in range(first, first + count)]
    if spans_only:
        with open(path + ".tmp", "w") as f:
            json.dump([c[3] for c in clips], f)
        os.replace(path + ".tmp", path)
        return path
    tmp = path + ".tmp.npz"
    np.savez(tmp, pcm=np.concatenate([c[0] for c in clips]), lens=np.array([len(c[0]) for c in clips], np.int64),
             texts=json.dumps([c[1] for c in clips]), voices=json.dumps([c[2] for c in clips]),
             spans=json.dumps([c[3] for c in clips]))
    os.replace(tmp, path)
    return path


def write_wavs(out, split, count):
    d = os.path.join(out, split)
    os.makedirs(d, exist_ok=True)
    words = C.read_words()
    rows = []
    for i in range(count):
        pcm, text, voice, _ = make_clip(split, i, words)
        name = "%s-%03d.wav" % (split, i)
        with wave.open(os.path.join(d, name), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(pcm.astype("<i2").tobytes())
        rows.append("%s\t%s\n" % (name, text))
        print(name, "%.1f s" % (len(pcm) / RATE), voice, text, flush=True)
    with open(os.path.join(d, "texts.tsv"), "w") as f:
        f.writelines(rows)


def shard_names(out, split):
    """The shard files of a split in a folder, in order."""
    return [name for name in sorted(os.listdir(out))
            if name.startswith(split + "-") and name.endswith(".npz") and ".tmp" not in name]


def shard_texts(z, path, with_spans=True):
    """The texts of a loaded shard `z` (the file at `path`) and, with_spans, its clips' word spans
    from the shard or its .spans.json beside it (else None for each)."""
    texts = json.loads(str(z["texts"]))
    if not with_spans:
        return texts, [None] * len(texts)
    side = path[: -len(".npz")] + ".spans.json"
    return texts, json.loads(str(z["spans"])) if "spans" in z.files else json.load(open(side))


def read_shards(out, split, with_spans=False, only=None):
    """[(int16 samples, text)] of every shard of a split, in order; with_spans: [(samples, text,
    word spans [[start, end]] in samples or None)], the spans from the shard or its .spans.json.
    only: the one shard of that name (a caller short of memory reads a folder a shard at a time)."""
    clips = []
    for name in shard_names(out, split):
        if only is None or name == only:
            z = np.load(os.path.join(out, name))
            pcm, at = z["pcm"], 0  # read once: every z["pcm"] reads the whole array again
            texts, spans = shard_texts(z, os.path.join(out, name), with_spans)
            for n, t, sp in zip(z["lens"], texts, spans):
                clips.append((pcm[at: at + n], t, sp) if with_spans else (pcm[at: at + n], t))
                at += n
    return clips


def read_tsv(d):
    """[(int16 samples, text)] of a WAV directory with its texts.tsv."""
    clips = []
    with open(os.path.join(d, "texts.tsv")) as f:
        for line in f:
            name, text = line.rstrip("\n").split("\t")
            with wave.open(os.path.join(d, name), "rb") as w:
                clips.append((np.frombuffer(w.readframes(w.getnframes()), "<i2"), text))
    return clips


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--split", choices=sorted(SEED), required=True)
    ap.add_argument("--clips", type=int, required=True)
    ap.add_argument("--first", type=int, default=0,
                    help="index of the first clip (a multiple of %d: more clips of a split made before)" % SHARD)
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--spans-only", action="store_true",
                    help="write only the word spans of existing shards (<split>-NNNNN.spans.json)")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    if a.split in ("heldout", "festival"):
        write_wavs(a.out, a.split, a.clips)
        return
    if a.first % SHARD:
        raise SystemExit("--first must be a multiple of %d" % SHARD)
    end = a.first + a.clips
    jobs = [(a.out, a.split, s, min(SHARD, end - s), a.spans_only) for s in range(a.first, end, SHARD)]
    with mp.Pool(max(1, a.procs)) as pool:
        for path in pool.imap_unordered(write_shard, jobs):
            print(path, flush=True)


if __name__ == "__main__":
    main()
