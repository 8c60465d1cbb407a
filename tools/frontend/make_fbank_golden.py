#!/usr/bin/python3
"""Writes the golden file of the Kaldi filter-bank front end test (tests/fixtures/blocks/fbank/).

A float64 numpy model: frames of 400 samples every 160, scaled by 32768, DC removed,
pre-emphasis 0.97, Hamming window, 512-point power spectrum, 80 HTK-scale bands, natural log
with a floor at the float epsilon, low-frame-rate stacking (7 frames every 6) and CMVN.
Input: the speech signal of the mel fixtures. Output: int32 rows, int32 width, float32 values.
"""
import os

import numpy as np

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MEL = os.path.join(ROOT, "tests", "fixtures", "blocks", "mel")
OUT = os.path.join(ROOT, "tests", "fixtures", "blocks", "fbank")

NUM_MELS, SR, L, S, LFR_M, LFR_N = 80, 16000, 400, 160, 7, 6
WIDTH = NUM_MELS * LFR_M


def bank(fft_size):
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)
    lo, hi = mel(20.0), mel(SR / 2.0)
    step = (hi - lo) / (NUM_MELS + 1)
    f = np.arange(fft_size // 2 + 1) * SR / fft_size
    b = np.zeros((NUM_MELS, fft_size // 2 + 1))
    for i in range(NUM_MELS):
        left, centre, right = hz(lo + i * step), hz(lo + (i + 1) * step), hz(lo + (i + 2) * step)
        rise = (f - left) / (centre - left)
        fall = (right - f) / (right - centre)
        w = np.where(f <= centre, rise, fall)
        b[i] = np.where((f > left) & (f < right), np.maximum(w, 0.0), 0.0)
    return b


def cmvn():
    k = np.arange(WIDTH)
    return (-0.01 * (k % 37)).astype(np.float32), (1.0 + 0.001 * (k % 53)).astype(np.float32)


def features(x):
    x = x.astype(np.float64) * 32768.0
    T = (len(x) - L) // S + 1
    fft_size = 512
    w = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(L) / (L - 1))
    fb = bank(fft_size)
    feats = np.zeros((T, NUM_MELS))
    for t in range(T):
        fr = x[t * S:t * S + L].copy()
        fr -= fr.mean()
        fr[1:] = fr[1:] - 0.97 * fr[:-1]
        fr[0] *= 1.0 - 0.97
        spec = np.fft.rfft(fr * w, n=fft_size)
        e = fb @ (spec.real ** 2 + spec.imag ** 2)
        feats[t] = np.log(np.maximum(e, 1.1920929e-7))
    T_lfr = -(-T // LFR_N)
    out = np.zeros((T_lfr, WIDTH))
    for h in range(T_lfr):
        for j in range(LFR_M):
            f = min(max(h * LFR_N + j - (LFR_M - 1) // 2, 0), T - 1)
            out[h, j * NUM_MELS:(j + 1) * NUM_MELS] = feats[f]
    shift, scale = cmvn()
    return (out + shift) * scale


def main():
    os.makedirs(OUT, exist_ok=True)
    x = np.fromfile(os.path.join(MEL, "speech.f32"), dtype="<f4")
    out = features(x)
    with open(os.path.join(OUT, "speech_lfr7x6.fbank"), "wb") as f:
        np.array(out.shape, dtype="<i4").tofile(f)
        out.astype("<f4").tofile(f)


if __name__ == "__main__":
    main()
