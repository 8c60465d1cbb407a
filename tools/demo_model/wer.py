#!/usr/bin/env python3
"""Word error rate of the demo model on the held-out synthetic test clips.

    wer.py --data DIR --ckpt build-demo/ckpt/best.pt [--clips 600] [--write-wavs OUT]
    wer.py --wavs DIR/heldout/noise10/texts.tsv --ckpt build-demo/ckpt/best.pt

With --wavs the clips are a WAV index of make_data.py's "heldout" split (one window each) instead
of the test shards; --ckpt may also be a model file (.gguf).

Decodes every test clip greedily, after <|startoftranscript|><|notimestamps|>, with the Whisper
reference of tools/whisper on the weights as the model file stores them (F16 matrices), from the
clip's 16-bit samples through the reference front end. Prints the WER (word-level edit distance
over all clips divided by the number of reference words) and the sentence error rate.
--write-wavs also writes the clips as 16 kHz mono 16-bit WAV files with a texts.tsv index, for
the benchmark that scores the same clips through the C++ library.
"""

import argparse
import glob
import json
import multiprocessing as mp
import os
import sys
import wave

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_common as C  # noqa: E402
import export  # noqa: E402
R = C.R


def edit_distance(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = d[j]
            d[j] = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev = cur
    return d[len(b)]


def test_clips(data_dir, n):
    out = []
    for p in sorted(glob.glob(os.path.join(data_dir, "test-*.npz"))):
        d = np.load(p)
        meta = json.loads(str(d["meta"]))
        offs = np.concatenate([[0], np.cumsum(d["pcm_lens"])])
        pcm = d["pcm"]  # each access to an archive member reads it again
        for i, m in enumerate(meta):
            out.append((m["text"], pcm[offs[i]:offs[i + 1]]))
    return out[:n]


_REF = None


def wav_clips(index):
    import wave as wv
    out = []
    base = os.path.dirname(index)
    with open(index) as f:
        for line in f:
            name, _, text = line.rstrip("\n").partition("\t")
            with wv.open(os.path.join(base, name), "rb") as w:
                out.append((text, np.frombuffer(w.readframes(w.getnframes()), "<i2")))
    return out


def _init(ckpt):
    global _REF
    torch.set_num_threads(1)
    if ckpt.endswith(".gguf"):
        t = C.read_gguf_tensors(ckpt)
        _, _, _, _, ids = C.build_vocab(C.read_words())
        tokens = C.build_vocab(C.read_words())[0]
        _REF = (R.Reference(t, "demo"), ids, tokens)
        return
    weights, _ = export.load_weights(ckpt)
    _, _, _, _, ids = C.build_vocab(C.read_words())
    tokens = C.build_vocab(C.read_words())[0]
    _REF = (R.Reference(export.stored_weights(weights), "demo"), ids, tokens)


def transcribe(pcm):
    ref, ids, tokens = _REF
    x = pcm[: C.N_SAMPLES].astype(np.float32) / 32768.0
    mel = R.log_mel(x)
    enc = ref.encode(mel)
    out, _, _, _ = R._greedy(ref, enc, [ids["sot"], ids["notimestamps"]], ids, len(tokens), 256)
    alpha = {c: b for b, c in R.byte_alphabet().items()}
    text = b"".join(bytes(alpha[ch] for ch in tokens[t]) for t in out if t < ids["n_text"])
    return text.decode("utf-8", "replace").strip()


def _one(item):
    return transcribe(item[1])


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.asarray(pcm, dtype="<i2").tobytes())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data")
    ap.add_argument("--wavs", default=None, help="a WAV index (texts.tsv) to score instead of the test shards")
    ap.add_argument("--ckpt", required=True)
    ap.add_argument("--clips", type=int, default=600)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--write-wavs", default=None)
    ap.add_argument("--show", type=int, default=10, help="errors to print")
    a = ap.parse_args()
    clips = wav_clips(a.wavs)[: a.clips] if a.wavs else test_clips(a.data, a.clips)
    if a.write_wavs:
        os.makedirs(a.write_wavs, exist_ok=True)
        with open(os.path.join(a.write_wavs, "texts.tsv"), "w") as f:
            for i, (text, pcm) in enumerate(clips):
                name = "test-%04d.wav" % i
                write_wav(os.path.join(a.write_wavs, name), pcm[: C.N_SAMPLES])
                f.write("%s\t%s\n" % (name, text))
    with mp.Pool(a.procs, initializer=_init, initargs=(a.ckpt,)) as pool:
        hyps = pool.map(_one, clips, chunksize=8)
    errs = words = wrong = 0
    shown = 0
    for (ref, _), hyp in zip(clips, hyps):
        e = edit_distance(ref.split(), hyp.split())
        errs += e
        words += len(ref.split())
        if e:
            wrong += 1
            if shown < a.show:
                print("ref: %s\nhyp: %s" % (ref, hyp))
                shown += 1
    print("clips %d words %d errors %d" % (len(clips), words, errs))
    print("WER %.2f%%  sentence error rate %.2f%%" % (100.0 * errs / max(1, words), 100.0 * wrong / max(1, len(clips))))


if __name__ == "__main__":
    main()
