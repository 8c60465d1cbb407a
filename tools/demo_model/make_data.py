#!/usr/bin/env python3
"""Makes the demo model's training and test clips: random sentences of the word list spoken by
espeak-ng with many voices, speeds and pitches, filtered and converted to 16 kHz mono by sox,
then shifted, scaled and mixed with noise, and stored as log-mel shards.

    make_data.py --out DIR --split train --clips 40000 --procs 8
    make_data.py --out DIR --split test --clips 600 --procs 8

Every clip is drawn from its own generator seeded by (split, index), so a rerun with the same
arguments gives the same shards whatever the number of processes. Sentences of the test and
sample splits never occur among the first TRAIN_RESERVE training sentences: those are replayed
and a held-out clip draws again until its sentence is new.
"""

import argparse
import json
import multiprocessing as mp
import os
import subprocess
import sys

# One thread per worker: the workers are the parallelism, and idle BLAS threads only spin.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_common as C  # noqa: E402

ACCENTS = ["en-us", "en", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-us-nyc", "en-gb-x-gbclan",
           "en-gb-x-gbcwmd"]
VARIANTS = ["", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5", "klatt",
            "klatt2", "klatt3", "adam", "Alex", "Andy", "annie", "aunty", "benjamin", "boris", "caleb",
            "david", "ed", "edward", "Gene", "iven", "iven2", "john", "linda", "max", "Michael",
            "michel", "norbert", "paul", "pedro", "quincy", "rob", "robert", "steph", "steph2",
            "travis", "victor", "zac", "grandma", "grandpa", "shelby", "anika"]
SPLIT_SEED = {"train": 1, "test": 2, "sample": 3}
SHARD = 500
TRAIN_RESERVE = 200000
_TRAIN = None


def sentence(rng, words):
    n = int(rng.integers(2, 8))
    return " ".join(words[int(i)] for i in rng.integers(0, len(words), n))


def synth(rng, text):
    voice = ACCENTS[int(rng.integers(len(ACCENTS)))]
    var = VARIANTS[int(rng.integers(len(VARIANTS)))]
    if var:
        voice += "+" + var
    speed = int(rng.integers(130, 221))
    pitch = int(rng.integers(20, 81))
    gap = int(rng.integers(0, 4))  # extra pause between words, in 10 ms units
    es = ["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-g", str(gap), "--stdout", text]
    effects = []
    r = rng.random()
    if r < 0.25:
        effects += ["lowpass", str(int(rng.integers(2800, 7000)))]
    elif r < 0.4:
        effects += ["highpass", str(int(rng.integers(80, 400)))]
    if rng.random() < 0.2:
        effects += ["reverb", str(int(rng.integers(10, 50)))]
    sx = ["sox", "-q", "-t", "wav", "-", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16",
          "-e", "signed-integer", "-"] + effects
    p1 = subprocess.Popen(es, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = subprocess.run(sx, stdin=p1.stdout, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    p1.stdout.close()
    p1.wait()
    return np.frombuffer(out.stdout, dtype="<i2").astype(np.float32) / 32768.0, voice, speed, pitch


def noise(rng, n):
    kind = rng.integers(3)
    w = rng.standard_normal(n).astype(np.float32)
    if kind == 1:  # pink-ish: shaped in the frequency domain
        f = np.fft.rfft(w)
        f /= np.sqrt(np.maximum(np.arange(len(f)), 1.0))
        w = np.fft.irfft(f, n).astype(np.float32)
    elif kind == 2:  # brown-ish
        w = np.cumsum(w)
        w -= np.convolve(w, np.ones(400) / 400, mode="same")
    return w / (np.sqrt(np.mean(w ** 2)) + 1e-9)


def train_sentences(words):
    global _TRAIN
    if _TRAIN is None:
        _TRAIN = {sentence(np.random.default_rng([SPLIT_SEED["train"], i]), words) for i in range(TRAIN_RESERVE)}
    return _TRAIN


def make_clip(split, index, words):
    rng = np.random.default_rng([SPLIT_SEED[split], index])
    text = sentence(rng, words)
    while split != "train" and text in train_sentences(words):
        text = sentence(rng, words)
    x, voice, speed, pitch = synth(rng, text)
    # Trim the synthesiser's own silence, then place the speech after a random lead-in.
    loud = np.nonzero(np.abs(x) > 0.01 * (np.abs(x).max() + 1e-9))[0]
    if len(loud):
        x = x[max(0, loud[0] - 160): loud[-1] + 320]
    lead = int(rng.integers(0, int(0.5 * 16000)))
    tail = int(rng.integers(800, 8000))
    limit = 8 * 16000 - 8000  # clips are made for windows of up to 8 s
    if lead + len(x) + tail > limit:
        lead = 0
        x = x[: limit - tail]
    y = np.concatenate([np.zeros(lead, np.float32), x, np.zeros(tail, np.float32)])
    start_s, end_s = lead / 16000.0, (lead + len(x)) / 16000.0
    peak = 10 ** (rng.uniform(-30, -1) / 20)
    y *= peak / (np.abs(y).max() + 1e-9)
    if rng.random() < 0.85:
        speech_rms = np.sqrt(np.mean(x ** 2)) * peak / (np.abs(x).max() + 1e-9)
        snr = rng.uniform(5, 40)
        y += noise(rng, len(y)) * speech_rms * 10 ** (-snr / 20)
    y = np.clip(np.round(y * 32767), -32768, 32767).astype(np.int16)
    mel, fill = C.clip_mel(y.astype(np.float32) / 32768.0)
    return dict(text=text, voice=voice, speed=speed, pitch=pitch, start=start_s, end=end_s,
                mel=mel.astype(np.float16), fill=fill, pcm=y)


def make_shard(args):
    out, split, first, count, keep_pcm = args
    path = os.path.join(out, "%s-%05d.npz" % (split, first // SHARD))
    if os.path.exists(path):
        return path
    words = C.read_words()
    clips = [make_clip(split, i, words) for i in range(first, first + count)]
    lens = np.array([c["mel"].shape[1] for c in clips], np.int32)
    mel = np.concatenate([c["mel"] for c in clips], axis=1)
    meta = [{k: c[k] for k in ("text", "voice", "speed", "pitch", "start", "end", "fill")} for c in clips]
    extra = {}
    if keep_pcm:
        extra["pcm"] = np.concatenate([c["pcm"] for c in clips])
        extra["pcm_lens"] = np.array([len(c["pcm"]) for c in clips], np.int64)
    tmp = path + ".tmp.npz"
    np.savez(tmp, mel=mel, lens=lens, meta=json.dumps(meta), **extra)
    os.replace(tmp, path)
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--split", choices=sorted(SPLIT_SEED), default="train")
    ap.add_argument("--clips", type=int, required=True)
    ap.add_argument("--procs", type=int, default=8)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    jobs = [(a.out, a.split, s, min(SHARD, a.clips - s), a.split != "train") for s in range(0, a.clips, SHARD)]
    with mp.Pool(min(a.procs, 8)) as pool:
        for path in pool.imap_unordered(make_shard, jobs):
            print(path, flush=True)


if __name__ == "__main__":
    main()
