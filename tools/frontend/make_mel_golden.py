#!/usr/bin/python3
"""Writes the golden files of the log-mel front end tests (tests/fixtures/blocks/mel/).

A plain float64 numpy model of the front end: framing, pre-emphasis, window, power spectrum by
numpy's real FFT, filter bank, log and normalisation. Each case's input signal and expected
features are written as little-endian float32; features are preceded by two int32 (bands, frames).
Run once with Debian's python3-numpy; the speech input comes from espeak-ng through sox.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
OUT = os.path.join(ROOT, "tests", "fixtures", "blocks", "mel")

DEFAULT = dict(sample_rate=16000, num_mels=128, n_fft=512, win_length=400, hop_length=160,
               pre_emphasis=0.97, f_min=0.0, f_max=8000.0, pad_mode="reflect",
               window="hann_symmetric", normalize="per_feature", global_log_mel_max=1.5,
               mel_filterbank=None, log_clamp_min=0.0, window_values=None, ceil_frames=False)


def cfg(**kw):
    c = dict(DEFAULT)
    c.update(kw)
    return c


def slaney_mel(f):
    f = np.asarray(f, dtype=np.float64)
    lin = f / (200.0 / 3.0)
    log = 1000.0 / (200.0 / 3.0) + np.log(np.maximum(f, 1e-300) / 1000.0) / (np.log(6.4) / 27.0)
    return np.where(f < 1000.0, lin, log)


def slaney_hz(m):
    m = np.asarray(m, dtype=np.float64)
    min_log_mel = 1000.0 / (200.0 / 3.0)
    return np.where(m < min_log_mel, m * (200.0 / 3.0),
                    1000.0 * np.exp((m - min_log_mel) * (np.log(6.4) / 27.0)))


def slaney_bank(c):
    n_bins = c["n_fft"] // 2 + 1
    pts = slaney_mel(c["f_min"]) + (slaney_mel(c["f_max"]) - slaney_mel(c["f_min"])) * \
        np.arange(c["num_mels"] + 2) / (c["num_mels"] + 1)
    h = slaney_hz(pts)
    f = np.arange(n_bins) * c["sample_rate"] / c["n_fft"]
    bank = np.zeros((c["num_mels"], n_bins))
    for m in range(c["num_mels"]):
        up = (f - h[m]) / (h[m + 1] - h[m])
        down = (h[m + 2] - f) / (h[m + 2] - h[m + 1])
        bank[m] = np.maximum(0.0, np.minimum(up, down)) * 2.0 / (h[m + 2] - h[m])
    return bank.astype(np.float32).astype(np.float64)


def htk_bank(num_mels, n_fft, sr):
    """A different (HTK, unnormalised) bank, used as a bank supplied by the model file."""
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    pts = hz(np.linspace(mel(0.0), mel(sr / 2.0), num_mels + 2))
    f = np.arange(n_fft // 2 + 1) * sr / n_fft
    bank = np.zeros((num_mels, n_fft // 2 + 1))
    for m in range(num_mels):
        bank[m] = np.maximum(0.0, np.minimum((f - pts[m]) / (pts[m + 1] - pts[m]),
                                             (pts[m + 2] - f) / (pts[m + 2] - pts[m + 1])))
    return bank.astype(np.float32)


def window(c):
    n_fft, win = c["n_fft"], c["win_length"]
    w = np.zeros(n_fft)
    off = (n_fft - win) // 2
    if c["window_values"] is None:
        d = win if c["window"] == "hann_periodic" else win - 1
        w[off:off + win] = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(win) / d)
    else:
        vals = np.asarray(c["window_values"], dtype=np.float64)[:win]
        at = 0 if c["pad_mode"] == "none" else off
        w[at:at + len(vals)] = vals
    return w


def mel_features(x, c):
    x = np.asarray(x, dtype=np.float64)
    n, hop, n_fft, win = len(x), c["hop_length"], c["n_fft"], c["win_length"]
    pad = c["pad_mode"]
    if pad == "none":
        frames = (n - win) // hop + 1
    else:
        frames = -(-n // hop) if c["ceil_frames"] else n // hop + 1
    y = x.copy()
    if c["pre_emphasis"] != 0.0:
        y[1:] = x[1:] - c["pre_emphasis"] * x[:-1]
    half = n_fft // 2
    if pad == "none":
        padded = np.concatenate([y, np.zeros(n_fft - win)])
    elif pad == "constant":
        padded = np.concatenate([np.zeros(half), y, np.zeros(half)])
    else:
        padded = np.pad(y, (half, half), mode="reflect")
    w = window(c)
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    spec = np.fft.rfft(padded[idx] * w, axis=1)
    power = spec.real ** 2 + spec.imag ** 2
    bank = slaney_bank(c) if c["mel_filterbank"] is None else np.asarray(c["mel_filterbank"], np.float64)
    mel = bank @ power.T
    norm = c["normalize"]
    pow2 = (n_fft & (n_fft - 1)) == 0
    if norm in ("per_utterance", "global"):
        logm = np.log10(np.maximum(mel, 1e-10))
        top = logm[:, :-1].max() if norm == "per_utterance" else c["global_log_mel_max"]
        return (np.maximum(logm[:, :-1], top - 8.0) + 4.0) / 4.0
    if pow2 and c["log_clamp_min"] > 0:
        logm = np.log(np.maximum(mel, c["log_clamp_min"]))
    else:
        logm = np.log(mel + 2.0 ** -24)
    if norm == "none":
        if pad != "none":
            logm[:, n // hop:] = 0.0
        return logm
    counted = frames - 1 if pad == "constant" else frames
    out = np.zeros_like(logm)
    part = logm[:, :counted]
    mu = part.mean(axis=1, keepdims=True)
    sigma = np.sqrt(((part - mu) ** 2).sum(axis=1, keepdims=True) / (counted - 1)) if counted > 1 else 0.0
    out[:, :counted] = (part - mu) / (sigma + float(np.float32(1e-5)))
    return out


def speech():
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "s.wav")
        raw = os.path.join(tmp, "s.f32")
        subprocess.run(["espeak-ng", "-w", wav, "Seven quick brown foxes jumped over the lazy dog."], check=True)
        subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw],
                       check=True)
        x = np.fromfile(raw, dtype="<f4")
    start = int(np.argmax(np.abs(x) > 0.01))
    return x[start:start + 9600]


def signals():
    t = np.arange(4000) / 16000.0
    click = np.zeros(4000, np.float32)
    click[2000] = 1.0
    clipped = np.clip(3.0 * np.sin(2 * np.pi * 440.0 * t) + 0.5 * np.sin(2 * np.pi * 3000.0 * t), -1.0, 1.0)
    return {
        "speech": speech().astype(np.float32),
        "silence": np.zeros(4000, np.float32),
        "click": click,
        "clipped": clipped.astype(np.float32),
    }


def configs():
    hamming = (0.54 - 0.46 * np.cos(2 * np.pi * np.arange(320) / 319)).astype(np.float32)
    return {
        "default": cfg(),
        "whisper": cfg(num_mels=80, n_fft=400, win_length=400, pre_emphasis=0.0, window="hann_periodic",
                       normalize="per_utterance"),
        "constant": cfg(num_mels=64, pad_mode="constant", window="hann_periodic", f_min=20.0, f_max=7600.0),
        "nopad_clamp": cfg(num_mels=80, win_length=320, pre_emphasis=0.0, pad_mode="none", normalize="none",
                           log_clamp_min=1e-5, window_values=hamming),
        "global_ceil": cfg(num_mels=96, win_length=512, hop_length=128, pre_emphasis=0.0, normalize="global",
                           ceil_frames=True),
        "table_bank": cfg(num_mels=40, n_fft=400, win_length=300, hop_length=100, normalize="none",
                          mel_filterbank=htk_bank(40, 400, 16000)),
    }


CASES = [("speech", name) for name in configs()] + [
    (sig, name) for sig in ("silence", "click", "clipped") for name in ("default", "whisper", "nopad_clamp")
] + [("clipped", "global_ceil"), ("click", "table_bank")]


def main():
    os.makedirs(OUT, exist_ok=True)
    sigs, cfgs = signals(), configs()
    for name, x in sigs.items():
        x.astype("<f4").tofile(os.path.join(OUT, f"{name}.f32"))
    cfgs["nopad_clamp"]["window_values"].astype("<f4").tofile(os.path.join(OUT, "hamming320.f32"))
    cfgs["table_bank"]["mel_filterbank"].astype("<f4").tofile(os.path.join(OUT, "bank40x201.f32"))
    for sig, name in CASES:
        feats = mel_features(sigs[sig], cfgs[name])
        with open(os.path.join(OUT, f"{sig}_{name}.mel"), "wb") as f:
            np.array(feats.shape, dtype="<i4").tofile(f)
            feats.astype("<f4").tofile(f)
    print(f"{len(CASES)} cases written to {OUT}", file=sys.stderr)


if __name__ == "__main__":
    main()
