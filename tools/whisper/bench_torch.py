#!/usr/bin/env python3
"""The Whisper reference model in PyTorch, timed like bench_whisper times the engine.

    bench_torch.py --audio speech.f32 [--wtype f16] threads ...

Same geometry, seed and weights as the tiny test models (weights rounded through the model file's
type, computed in F32), the same 10 s of audio (the sentence repeated), the same greedy decode. For
each thread count: the encoder over one window (best of three), and the 10 s run from the samples to
the tokens. Prints one line per figure; bench_whisper prints them beside its own.
"""

import argparse
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whisper_ref as R  # noqa: E402

TINY = dict(geometry="tiny", vocab=51865, seed=4, eot_after=40)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--audio", required=True, help="float32 samples at 16 kHz, repeated to 10 s")
    ap.add_argument("--wtype", default="f16", choices=["f32", "f16", "q8_0"])
    ap.add_argument("threads", type=int, nargs="+")
    a = ap.parse_args()

    weights = R.make_weights(TINY["geometry"], TINY["vocab"], TINY["seed"], TINY["eot_after"])
    weights = R.storage_roundtrip(weights, a.wtype)
    ref = R.Reference(weights, TINY["geometry"])
    ids = R.special_ids(TINY["vocab"])
    prompt = R.forced_prompt(ids, "en")

    speech = np.fromfile(a.audio, dtype=np.float32)
    if speech.size == 0:
        speech = np.zeros(16000, dtype=np.float32)
    audio = np.resize(speech, 160000).astype(np.float32)
    window = np.zeros(R.N_SAMPLES, dtype=np.float32)
    window[: audio.size] = audio

    for threads in a.threads:
        torch.set_num_threads(max(1, threads))
        mel = R.log_mel(window)
        ref.encode(mel)  # warm-up
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            ref.encode(mel)
            best = min(best, time.perf_counter() - t0)
        print("torch encoder, %2d thread(s): %8.1f ms" % (threads, best * 1e3))
        t0 = time.perf_counter()
        mel = R.log_mel(window)
        t1 = time.perf_counter()
        enc = ref.encode(mel)
        t2 = time.perf_counter()
        tokens, _, _, _ = R._greedy(ref, enc, prompt, ids, TINY["vocab"], 256)
        t3 = time.perf_counter()
        print("torch 10 s, %2d thread(s): samples to tokens %7.1f ms (mel %.1f, encode %.1f, decode %.1f, "
              "%d tokens)" % (threads, (t3 - t0) * 1e3, (t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3,
                              len(tokens)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
