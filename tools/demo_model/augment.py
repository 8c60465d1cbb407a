"""Seeded changes that make synthetic speech sound like a real microphone in a real room. Every
function takes the clip's generator and float samples at 16 kHz and returns new samples of the
same length unless it says otherwise (the speed changes alter the length, and scale the word
spans by the returned factor).
"""

import subprocess

import numpy as np

RATE = 16000
KINDS = ["clean", "speed", "reverb", "noise10", "noise20", "babble", "hum", "telephone", "laptop", "headset",
         "level"]


def _sox(x, effects):
    sx = ["sox", "-q", "-t", "raw", "-r", str(RATE), "-c", "1", "-b", "32", "-e", "floating-point", "-",
          "-t", "raw", "-r", str(RATE), "-c", "1", "-b", "32", "-e", "floating-point", "-"] + effects
    out = subprocess.run(sx, input=np.asarray(x, "<f4").tobytes(), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True)
    return np.frombuffer(out.stdout, dtype="<f4").copy()


def speed_pitch(rng, x):
    """(samples, time factor): a tempo change (length only), a pitch shift (no length change) or
    a speed change (both)."""
    r = rng.random()
    if r < 0.35:
        f = float(rng.uniform(0.85, 1.2))
        return _sox(x, ["tempo", "-s", "%.3f" % f]), 1.0 / f
    if r < 0.7:
        return _sox(x, ["pitch", str(int(rng.integers(-300, 301)))]), 1.0
    f = float(rng.uniform(0.9, 1.12))
    return _sox(x, ["speed", "%.3f" % f]), 1.0 / f


def room_response(rng):
    """A synthetic impulse response of 0.2 to 1.0 s: direct sound, a few early reflections and an
    exponentially decaying noise tail."""
    t60 = float(rng.uniform(0.2, 1.0))
    n = int(t60 * RATE)
    t = np.arange(n) / RATE
    h = rng.standard_normal(n).astype(np.float32) * np.exp(-6.9 * t / t60).astype(np.float32)
    h *= float(rng.uniform(0.05, 0.4))
    h[0] = 1.0
    for _ in range(int(rng.integers(2, 7))):
        k = int(rng.integers(int(0.003 * RATE), int(0.05 * RATE)))
        if k < n:
            h[k] += float(rng.uniform(-0.6, 0.6))
    # Walls absorb highs: a one-pole low-pass on the tail.
    a = float(rng.uniform(0.0, 0.7))
    for i in range(1, n):
        h[i] = (1 - a) * h[i] + a * h[i - 1]
    return h / np.sqrt(np.sum(h ** 2))


def reverb(rng, x):
    y = np.convolve(x, room_response(rng))[: len(x)]
    return y * (np.abs(x).max() / (np.abs(y).max() + 1e-9))


def coloured_noise(rng, n):
    """White, pink, brown or blue noise of unit power."""
    kind = int(rng.integers(4))
    w = rng.standard_normal(n).astype(np.float32)
    f = np.fft.rfft(w)
    k = np.maximum(np.arange(len(f)), 1.0)
    if kind == 1:
        f /= np.sqrt(k)
    elif kind == 2:
        f /= k
        f[:2] = 0
    elif kind == 3:
        f *= np.sqrt(k / len(f))
    w = np.fft.irfft(f, n).astype(np.float32)
    return w / (np.sqrt(np.mean(w ** 2)) + 1e-9)


def babble(rng, n):
    """Speech-shaped noise with syllable-rate level changes, as of several distant talkers."""
    out = np.zeros(n, np.float32)
    t = np.arange(n) / RATE
    for _ in range(int(rng.integers(3, 7))):
        w = rng.standard_normal(n).astype(np.float32)
        f = np.fft.rfft(w)
        hz = np.fft.rfftfreq(n, 1.0 / RATE)
        centre = float(rng.uniform(300, 1500))
        f *= np.exp(-0.5 * (np.log(np.maximum(hz, 1.0) / centre) / 0.8) ** 2)
        w = np.fft.irfft(f, n).astype(np.float32)
        rate = float(rng.uniform(2.5, 6.0))
        env = np.maximum(0.0, np.sin(2 * np.pi * rate * t + rng.uniform(0, 6.3))) ** 2
        out += w * env.astype(np.float32)
    return out / (np.sqrt(np.mean(out ** 2)) + 1e-9)


def hum(rng, n):
    base = 50.0 if rng.random() < 0.5 else 60.0
    t = np.arange(n) / RATE
    y = sum(float(rng.uniform(0.2, 1.0)) / (k + 1) * np.sin(2 * np.pi * base * (k + 1) * t + rng.uniform(0, 6.3))
            for k in range(int(rng.integers(1, 6))))
    y = y.astype(np.float32) + 0.1 * coloured_noise(rng, n)
    return y / (np.sqrt(np.mean(y ** 2)) + 1e-9)


def add_noise(rng, x, speech, snr_db, kind=None):
    """x plus noise at snr_db below the speech part's power."""
    n = len(x)
    kind = kind or ["coloured", "babble", "hum"][int(rng.integers(3))]
    w = coloured_noise(rng, n) if kind == "coloured" else babble(rng, n) if kind == "babble" else hum(rng, n)
    p = np.sqrt(np.mean(speech ** 2)) + 1e-9
    return x + w * p * 10 ** (-snr_db / 20)


def move_formants(x, factor, n_fft=512, hop=128, lifter=30):
    """The clip as from a vocal tract `factor` times shorter (every formant at `factor` times its
    frequency) with its pitch and timing kept: each frame's spectral envelope (its cepstrum below
    `lifter` samples, under the shortest pitch period) is moved along the frequency axis and the
    harmonics under it stay where they are. Same length as x."""
    x = np.asarray(x, np.float32)
    n = len(x)
    win = np.hanning(n_fft + 1)[:n_fft].astype(np.float32)
    padded = np.pad(x, (n_fft // 2, n_fft // 2 + n_fft))
    count = 1 + (len(padded) - n_fft) // hop
    frames = np.lib.stride_tricks.sliding_window_view(padded, n_fft)[::hop][:count] * win
    spec = np.fft.rfft(frames, axis=1)
    log_mag = np.log(np.abs(spec) + 1e-7)
    cep = np.fft.irfft(log_mag, n_fft, axis=1)
    cep[:, lifter:n_fft - lifter + 1] = 0.0
    env = np.fft.rfft(cep, axis=1).real
    bins = np.arange(env.shape[1], dtype=np.float64)
    src = np.clip(bins / factor, 0, bins[-1])
    lo = np.floor(src).astype(int)
    hi = np.minimum(lo + 1, len(bins) - 1)
    w = src - lo
    moved = env[:, lo] * (1 - w) + env[:, hi] * w
    out_frames = np.fft.irfft(spec * np.exp(moved - env), n_fft, axis=1) * win
    out = np.zeros(len(padded), np.float64)
    norm = np.zeros(len(padded), np.float64)
    for i in range(count):
        out[i * hop:i * hop + n_fft] += out_frames[i]
        norm[i * hop:i * hop + n_fft] += win * win
    out = out / np.maximum(norm, 1e-3)
    return out[n_fft // 2:n_fft // 2 + n].astype(np.float32)


def formants(rng, x, share, most):
    """With probability `share`, move_formants by a factor within 1 +- most (drawn on a log scale):
    voices unlike the training ones differ from them most in where their formants lie."""
    if not share or rng.random() >= share:
        return x
    return move_formants(x, float(np.exp(rng.uniform(-np.log1p(most), np.log1p(most)))))


def _mel(hz):
    return 2595.0 * np.log10(1.0 + hz / 700.0)


def spectrum(rng, x, share, bands=2, widest=0.1, most_db=8.0, runs=2, longest=0.15):
    """With probability `share`, a random smooth gain across the spectrum (within +- most_db at
    eight points spaced on the mel scale), 1 to `bands` bands of up to `widest` of the mel range
    taken out and up to `runs` runs of up to `longest` seconds silenced: another microphone and
    voice colour, and the spectrogram masks of speech training, made on the samples so that a
    raw-waveform front end sees them too. Same length as x."""
    if not share or rng.random() >= share:
        return x
    spec = np.fft.rfft(np.asarray(x, np.float64))
    mel = _mel(np.linspace(0.0, RATE / 2, len(spec)))
    top = mel[-1]
    knots = np.linspace(0.0, top, 8)
    gain_db = np.interp(mel, knots, rng.uniform(-most_db, most_db, len(knots)))
    gain = 10.0 ** (gain_db / 20.0)
    for _ in range(int(rng.integers(1, bands + 1)) if bands else 0):
        width = float(rng.uniform(0.02, widest)) * top
        lo = float(rng.uniform(0.0, top - width))
        gain[(mel >= lo) & (mel < lo + width)] = 0.0
    y = np.fft.irfft(spec * gain, len(x)).astype(np.float32)
    for _ in range(int(rng.integers(0, runs + 1))):
        n = int(rng.integers(0, int(longest * RATE) + 1))
        at = int(rng.integers(0, max(1, len(y) - n)))
        y[at:at + n] = 0.0
    return y


def voice_and_noise(rng, x, spans, voice, noise):
    """What the batched trainers' --voice and --noise do to a clip: with probability `voice` a
    speed_pitch change (the word spans, if any, move with it), then with probability `noise` noise
    5 to 30 dB below it. Returns (the samples with both, the samples with the voice change only,
    the spans)."""
    if voice and rng.random() < voice:
        x, stretch = speed_pitch(rng, x)
        spans = None if spans is None else [[a * stretch, b * stretch] for a, b in spans]
    clean = x
    if noise and rng.random() < noise:
        x = add_noise(rng, x, x, float(rng.uniform(5, 30))).astype(np.float32)
    return x, clean, spans


def telephone(rng, x):
    y = _sox(x, ["sinc", "%d-%d" % (int(rng.integers(250, 400)), int(rng.integers(3000, 3500))),
                 "rate", "8000", "rate", "16000"])[: len(x)]
    # mu-law-like coarse quantisation
    q = float(rng.choice([64, 128, 256]))
    peak = np.abs(y).max() + 1e-9
    z = np.sign(y) * np.log1p(255 * np.abs(y) / peak) / np.log(256)
    z = np.round(z * q) / q
    y = np.sign(z) * (np.expm1(np.abs(z) * np.log(256)) / 255) * peak
    return np.pad(y, (0, len(x) - len(y)))


def laptop(rng, x):
    """A small built-in microphone: weak lows, a resonance, fan noise added later."""
    e = ["highpass", str(int(rng.integers(150, 400))), "equalizer", str(int(rng.integers(2000, 5000))), "1q",
         str(int(rng.integers(3, 9))), "lowpass", str(int(rng.integers(5000, 7500)))]
    y = _sox(x, e)[: len(x)]
    return np.pad(y, (0, len(x) - len(y)))


def headset(rng, x):
    e = ["highpass", str(int(rng.integers(80, 200))), "bass", str(int(rng.integers(2, 7))), "treble",
         str(int(rng.integers(-6, 3)))]
    y = _sox(x, e)[: len(x)]
    return np.pad(y, (0, len(x) - len(y)))


def level(rng, x):
    """A slow level change across the clip, then soft clipping of a loud input."""
    n = len(x)
    g0, g1 = 10 ** (rng.uniform(-12, 6, size=2) / 20)
    y = x * np.linspace(g0, g1, n).astype(np.float32)
    drive = float(rng.uniform(1.0, 6.0))
    peak = np.abs(y).max() + 1e-9
    return (np.tanh(drive * y / peak) / np.tanh(drive) * peak).astype(np.float32)


def breath(rng, n):
    """A soft breath-like burst: low-passed noise under a smooth envelope, of n samples."""
    w = rng.standard_normal(n).astype(np.float32)
    f = np.fft.rfft(w)
    hz = np.fft.rfftfreq(n, 1.0 / RATE)
    f *= 1.0 / (1.0 + (hz / float(rng.uniform(800, 2500))) ** 2)
    w = np.fft.irfft(f, n).astype(np.float32)
    env = np.sin(np.linspace(0, np.pi, n)).astype(np.float32) ** 2
    return w * env / (np.abs(w).max() + 1e-9)


def apply(rng, kind, x, speech_slice):
    """One named change (for the held-out measures), speech_slice marking the speech part."""
    if kind == "clean":
        return x
    if kind == "reverb":
        return reverb(rng, x)
    if kind in ("noise10", "noise20"):
        return add_noise(rng, x, x[speech_slice], 10.0 if kind == "noise10" else 20.0, "coloured")
    if kind == "babble":
        return add_noise(rng, x, x[speech_slice], float(rng.uniform(10, 20)), "babble")
    if kind == "hum":
        return add_noise(rng, x, x[speech_slice], float(rng.uniform(10, 20)), "hum")
    if kind == "telephone":
        return telephone(rng, x)
    if kind == "laptop":
        return add_noise(rng, laptop(rng, x), x[speech_slice], float(rng.uniform(20, 30)), "coloured")
    if kind == "headset":
        return headset(rng, x)
    if kind == "level":
        return level(rng, x)
    raise ValueError(kind)


def random_chain(rng, x, speech_slice):
    """The training mix: each change by its own chance, in the order a signal meets them."""
    if rng.random() < 0.3:
        x = reverb(rng, x)
    r = rng.random()
    if r < 0.15:
        x = telephone(rng, x)
    elif r < 0.3:
        x = laptop(rng, x)
    elif r < 0.45:
        x = headset(rng, x)
    if rng.random() < 0.2:
        x = level(rng, x)
    if rng.random() < 0.75:
        kind = ["coloured", "coloured", "babble", "hum"][int(rng.integers(4))]
        x = add_noise(rng, x, x[speech_slice], float(rng.uniform(5, 30)), kind)
    return x
