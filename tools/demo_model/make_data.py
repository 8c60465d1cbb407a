#!/usr/bin/env python3
"""Makes the demo model's training and test clips: random sentences of the word list spoken by
espeak-ng (through its library, which also reports where each word starts) with many voices,
speeds and pitches, filtered and converted to 16 kHz mono by sox, then shifted, scaled and mixed
with noise, and stored as log-mel shards with each word's time span.

    make_data.py --out DIR --split train --clips 40000 --procs 8
    make_data.py --out DIR --split test --clips 600 --procs 8

The many-voice splits (voices.py, augment.py): "mix" and "valid" are shards like "train";
"heldout" writes DIR/heldout/<change>/ (every clip clean and with each change of augment.KINDS)
and "dictation" DIR/dictation/, WAV files with a texts.tsv index each (and one a synthesiser).

    make_data.py --out DIR --split mix --clips 24000 --procs 4
    make_data.py --out DIR --split heldout --clips 200 --procs 1

"quiet" (silence or noise alone, and speech with a long quiet end) and "seek" (windows that
start at the end of a word, as a long run reads them) are training shards like "mix".

    make_data.py --out DIR --split quiet --clips 4000 --procs 2

"people" writes DIR/people/ from recordings of a person that a Debian package ships (see
write_people); they are never trained on.

Every clip is drawn from its own generator seeded by (split, index), so a rerun with the same
arguments gives the same shards whatever the number of processes. Sentences of the test and
sample splits never occur among the first TRAIN_RESERVE training sentences: those are replayed
and a held-out clip draws again until its sentence is new.
"""

import argparse
import ctypes as ct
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
import augment as A  # noqa: E402
import demo_common as C  # noqa: E402
import voices as V  # noqa: E402

ACCENTS = ["en-us", "en", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-us-nyc", "en-gb-x-gbclan",
           "en-gb-x-gbcwmd"]
VARIANTS = ["", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5", "klatt",
            "klatt2", "klatt3", "adam", "Alex", "Andy", "annie", "aunty", "benjamin", "boris", "caleb",
            "david", "ed", "edward", "Gene", "iven", "iven2", "john", "linda", "max", "Michael",
            "michel", "norbert", "paul", "pedro", "quincy", "rob", "robert", "steph", "steph2",
            "travis", "victor", "zac", "grandma", "grandpa", "shelby", "anika"]
SPLIT_SEED = {"train": 1, "test": 2, "sample": 3, "mix": 11, "heldout": 12, "dictation": 13, "valid": 14, "people": 15,
              "quiet": 16, "seek": 17}
# Splits of the many-voice recipe: "mix" trains (many synthesisers and changes), "valid" picks the
# checkpoint, "heldout" and "dictation" are written as WAV files for the measures; the last three
# use only held-out synthesisers and voices.
MANY_VOICE = ("mix", "heldout", "dictation", "valid")
SHARD = 500
TRAIN_RESERVE = 200000
MAX_SPEECH = C.WINDOW_S - 0.3  # seconds of speech a clip may hold, so that it fits the window
_TRAIN = None


def sentence(rng, words):
    n = int(rng.integers(2, 8))
    return " ".join(words[int(i)] for i in rng.integers(0, len(words), n))


class Speaker:
    """espeak-ng through its library, one instance a process: besides the samples it reports
    where each word starts, which the trainer uses to label encoder frames and to guide the
    decoder's attention. The command-line program reports no such positions."""

    class Event(ct.Structure):
        _fields_ = [("type", ct.c_int), ("unique_identifier", ct.c_uint), ("text_position", ct.c_int),
                    ("length", ct.c_int), ("audio_position", ct.c_int), ("sample", ct.c_int),
                    ("user_data", ct.c_void_p), ("id", ct.c_int64)]

    WORD_EVENT, LIST_END = 1, 0
    RATE, PITCH, WORDGAP = 1, 3, 7  # espeak_PARAMETER values
    SYNCHRONOUS = 2  # AUDIO_OUTPUT_SYNCHRONOUS

    def __init__(self):
        self.lib = ct.CDLL("libespeak-ng.so.1")
        self.rate = self.lib.espeak_Initialize(self.SYNCHRONOUS, 0, None, 0)
        if self.rate <= 0:
            raise SystemExit("espeak-ng could not start")
        callback_type = ct.CFUNCTYPE(ct.c_int, ct.POINTER(ct.c_short), ct.c_int, ct.POINTER(self.Event))
        self._cb = callback_type(self._collect)  # kept alive: the library holds the pointer
        self.lib.espeak_SetSynthCallback(self._cb)
        self.chunks, self.starts = [], []

    def _collect(self, wav, n, events):
        i = 0
        while events[i].type != self.LIST_END:
            if events[i].type == self.WORD_EVENT:
                self.starts.append((events[i].text_position, events[i].sample))
            i += 1
        if n > 0 and wav:
            self.chunks.append(np.ctypeslib.as_array(wav, shape=(n,)).copy())
        return 0

    def say(self, text, voice, speed, pitch, gap):
        """(int16 samples at self.rate, sample index where each word starts)."""
        if self.lib.espeak_SetVoiceByName(voice.encode()) != 0:
            raise SystemExit("espeak-ng has no voice " + voice)
        self.lib.espeak_SetParameter(self.RATE, speed, 0)
        self.lib.espeak_SetParameter(self.PITCH, pitch, 0)
        self.lib.espeak_SetParameter(self.WORDGAP, gap, 0)
        self.chunks, self.starts = [], []
        data = text.encode()
        self.lib.espeak_Synth(data, len(data) + 1, 0, 1, 0, 0, None, None)
        self.lib.espeak_Synchronize()
        x = np.concatenate(self.chunks) if self.chunks else np.zeros(0, np.int16)
        # Events carry the 1-based character position of their word, though not always
        # exactly; a word can be reported twice, and short words are often reported together
        # with their neighbour ("of an", "does not"). One report a position counts; with as
        # many reports as words they are taken in order, else each word belongs to the last
        # report at or before its position, and words sharing one split its time by length.
        first = {}
        for pos, sample in self.starts:
            if pos > 0:
                first.setdefault(pos, sample)
        words = text.split(" ")
        if not first:
            return x, None
        order = sorted(first)
        if len(order) == len(words):
            return x, [first[p] for p in order]
        groups = [[] for _ in order]
        at = 1
        for k, w in enumerate(words):
            g = max([0] + [j for j, p in enumerate(order) if p <= at])
            groups[g].append(k)
            at += len(w) + 1
        starts = [0] * len(words)
        for j, members in enumerate(groups):
            if not members:
                continue
            s0 = first[order[j]]
            s1 = first[order[j + 1]] if j + 1 < len(order) else len(x)
            total = sum(len(words[k]) + 1 for k in members)
            done = 0
            for k in members:
                starts[k] = s0 + (s1 - s0) * done // total
                done += len(words[k]) + 1
        return x, starts


_SPEAKER = None


def word_spans(x, starts):
    """[start, end) sample ranges of the words: from the reported start to the last loud 10 ms
    frame before the next word starts."""
    frame = 160
    n = len(x) // frame
    energy = np.sqrt(np.mean(x[: n * frame].reshape(n, frame) ** 2, axis=1)) if n else np.zeros(0)
    loud = energy > 0.03 * (energy.max() if n else 0.0)
    spans = []
    for k, s in enumerate(starts):
        e = starts[k + 1] if k + 1 < len(starts) else len(x)
        f0, f1 = s // frame, max(s // frame + 1, e // frame)
        on = np.nonzero(loud[f0:f1])[0]
        if len(on):
            spans.append((f0 * frame + int(on[0]) * frame, min(e, f0 * frame + (int(on[-1]) + 1) * frame)))
        else:
            spans.append((s, max(s + frame, min(e, s + 4 * frame))))
    return spans


def synth(rng, text):
    """16 kHz float samples, word spans in samples, and the voice settings."""
    global _SPEAKER
    if _SPEAKER is None:
        _SPEAKER = Speaker()
    voice = ACCENTS[int(rng.integers(len(ACCENTS)))]
    var = VARIANTS[int(rng.integers(len(VARIANTS)))]
    if var:
        voice += "+" + var
    speed = int(rng.integers(130, 221))
    pitch = int(rng.integers(20, 81))
    gap = int(rng.integers(0, 4))  # extra pause between words, in 10 ms units
    effects = []
    r = rng.random()
    if r < 0.25:
        effects += ["lowpass", str(int(rng.integers(2800, 7000)))]
    elif r < 0.4:
        effects += ["highpass", str(int(rng.integers(80, 400)))]
    if rng.random() < 0.2:
        effects += ["reverb", str(int(rng.integers(10, 50)))]
    for _ in range(20):
        raw, starts = _SPEAKER.say(text, voice, speed, pitch, gap)
        if starts is None:
            continue  # positions lost: say it again
        if len(raw) < MAX_SPEECH * _SPEAKER.rate or speed >= 400:
            break
        speed += 30  # too long for the window: say it faster
    if starts is None or sorted(starts) != starts:
        # Never seen; the clip is still usable for the text, only without word positions.
        starts = [len(raw) * k // len(text.split()) for k in range(len(text.split()))]
    sx = ["sox", "-q", "-t", "raw", "-r", str(_SPEAKER.rate), "-c", "1", "-b", "16", "-e", "signed-integer", "-",
          "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-"] + effects
    out = subprocess.run(sx, input=raw.astype("<i2").tobytes(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         check=True)
    x = np.frombuffer(out.stdout, dtype="<i2").astype(np.float32) / 32768.0
    scale = 16000.0 / _SPEAKER.rate
    spans = word_spans(x, [int(round(s * scale)) for s in starts])
    return x, spans, voice, speed, pitch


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
    x, spans, voice, speed, pitch = synth(rng, text)
    # Trim the synthesiser's own silence, then place the speech after a random lead-in that
    # still lets it end inside the window.
    loud = np.nonzero(np.abs(x) > 0.01 * (np.abs(x).max() + 1e-9))[0]
    cut = max(0, int(loud[0]) - 160) if len(loud) else 0
    if len(loud):
        x = x[cut: loud[-1] + 320]
    room = max(0, int((C.WINDOW_S - 0.1) * 16000) - len(x))
    lead = int(rng.integers(0, min(int(0.5 * 16000), room) + 1))
    tail = int(rng.integers(800, 8000))
    y = np.concatenate([np.zeros(lead, np.float32), x, np.zeros(tail, np.float32)])
    start_s, end_s = lead / 16000.0, (lead + len(x)) / 16000.0
    timing = [[round((max(0, a - cut) + lead) / 16000.0, 4), round((min(len(x), b - cut) + lead) / 16000.0, 4)]
             for a, b in spans]
    peak = 10 ** (rng.uniform(-30, -1) / 20)
    y *= peak / (np.abs(y).max() + 1e-9)
    if rng.random() < 0.85:
        speech_rms = np.sqrt(np.mean(x ** 2)) * peak / (np.abs(x).max() + 1e-9)
        snr = rng.uniform(5, 40)
        y += noise(rng, len(y)) * speech_rms * 10 ** (-snr / 20)
    y = np.clip(np.round(y * 32767), -32768, 32767).astype(np.int16)
    mel, fill = C.clip_mel(y.astype(np.float32) / 32768.0)
    return dict(text=text, voice=voice, speed=speed, pitch=pitch, start=start_s, end=end_s, words=timing,
                mel=mel.astype(np.float16), fill=fill, pcm=y)


# ----------------------------------------------------------------------------------------------
# The many-voice recipe.

MAX_INITIAL_S = 1.0  # the decoder's first timestamp may not be later (the library's default)


def _phrase(rng, words, lo, hi):
    n = int(rng.integers(lo, hi + 1))
    return " ".join(words[int(i)] for i in rng.integers(0, len(words), n))


def _trimmed(x, spans):
    """The speech without the synthesiser's own silence, and the spans moved with it."""
    loud = np.nonzero(np.abs(x) > 0.01 * (np.abs(x).max() + 1e-9))[0]
    if not len(loud):
        return x, spans
    cut = max(0, int(loud[0]) - 160)
    y = x[cut: int(loud[-1]) + 320]
    if spans is not None:
        spans = [(max(0, a - cut), max(1, min(len(y), b - cut))) for a, b in spans]
    return y, spans


def _spoken(rng, text, synth, voice, change_speed):
    x, spans = V.say(rng, text, synth, voice)
    x, spans = _trimmed(x, spans)
    if change_speed and rng.random() < 0.3:
        y, f = A.speed_pitch(rng, x)
        if spans is not None:
            spans = [(int(a * f), min(len(y), max(int(a * f) + 1, int(b * f)))) for a, b in spans]
        x = y
    return x, spans


def _with_breath(rng, y, lo, hi, speech_peak):
    """A breath-like burst somewhere in y[lo:hi], if there is room."""
    n = int(rng.integers(int(0.15 * 16000), int(0.45 * 16000)))
    if hi - lo <= n:
        return y
    at = int(rng.integers(lo, hi - n))
    y[at: at + n] += A.breath(rng, n) * speech_peak * 10 ** (rng.uniform(-30, -12) / 20)
    return y


def _finish(rng, y, speech, change):
    """Level, room, microphone and noise; then to 16-bit."""
    if change:
        y = A.random_chain(rng, y, speech)
    peak = 10 ** (rng.uniform(-30, -1) / 20)
    y = y * (peak / (np.abs(y).max() + 1e-9))
    return np.clip(np.round(y * 32767), -32768, 32767).astype(np.int16)


def make_clip_many(split, index, words):
    """One clip of the many-voice splits. Kinds: an isolated word, a phrase of two or three words, a
    sentence of 2 to 7 words that fits the window, or (training only) a run of speech that the
    window cuts, whose target closes at the last whole word and names where the next one starts,
    so that a long recording is read window by window from word to word."""
    rng = np.random.default_rng([SPLIT_SEED[split], index])
    training = split == "mix"
    synth, voice = V.pick_training_voice(rng) if training else V.pick_held_out_voice(rng)
    r = rng.random()
    kind = "word" if r < 0.12 else "phrase" if r < 0.25 else "sentence"
    if training and r >= 0.75 and synth != "festival":
        kind = "cut"
    if kind == "word":
        text = _phrase(rng, words, 1, 1)
    elif kind == "phrase":
        text = _phrase(rng, words, 2, 3)
    elif kind == "sentence":
        text = _phrase(rng, words, 2, 7)
        while not training and text in train_sentences(words):
            text = _phrase(rng, words, 2, 7)
    else:
        text = _phrase(rng, words, 8, 16)
    x, spans = _spoken(rng, text, synth, voice, training)
    win = C.N_SAMPLES
    if kind != "cut" or spans is None:
        kind = "sentence" if kind == "cut" else kind
        for _ in range(3):
            if len(x) <= win - 1600:
                break
            # Too long for the window: fewer words.
            text = " ".join(text.split()[: max(1, len(text.split()) * 2 // 3)])
            x, spans = _spoken(rng, text, synth, voice, training)
        x = x[: win - 1600]
        room = win - 1600 - len(x)
        lead = int(rng.integers(0, min(int(1.5 * 16000), room) + 1))
    else:
        lead = int(rng.integers(0, int(2.0 * 16000)))
    tail = int(rng.integers(800, 16000 * 2))
    y = np.concatenate([np.zeros(lead, np.float32), x, np.zeros(tail, np.float32)])
    speech = slice(lead, lead + len(x))
    if rng.random() < 0.2:
        pk = float(np.abs(x).max())
        y = _with_breath(rng, y, 0, lead, pk) if rng.random() < 0.5 else _with_breath(rng, y, lead + len(x), len(y), pk)
    timing = None if spans is None else [[round((a + lead) / 16000.0, 4), round((b + lead) / 16000.0, 4)]
                                         for a, b in spans]
    start_s, end_s, next_s = lead / 16000.0, (lead + len(x)) / 16000.0, None
    all_words = text.split()
    if kind == "cut":
        w_end = C.WINDOW_S - 0.02
        keep = [k for k, (a, b) in enumerate(timing) if b <= w_end]
        nxt = [k for k, (a, b) in enumerate(timing) if b > w_end]
        if not keep or keep != list(range(len(keep))):
            keep = []
        if keep:
            text = " ".join(all_words[: len(keep)])
            end_s = timing[len(keep) - 1][1]
            start_s = timing[0][0]
            if nxt and timing[nxt[0]][0] < C.WINDOW_S:
                next_s = max(end_s, timing[nxt[0]][0])
            timing = timing[: len(keep)]
            y = y[: max(win, int(end_s * 16000) + 1)]
        else:
            kind = "sentence"
    if kind != "cut":
        start_s = timing[0][0] if timing else start_s
    pcm = _finish(rng, y, speech, training and rng.random() < 0.85)
    if kind == "cut":
        pcm = pcm[:win]
    mel, fill = C.clip_mel(pcm.astype(np.float32) / 32768.0)
    return dict(text=text, synth=synth, voice=voice, kind=kind, start=min(start_s, MAX_INITIAL_S), end=end_s,
                next=next_s, words=timing, mel=mel.astype(np.float16), fill=fill, pcm=pcm, lead=lead,
                n_speech=len(x))


def _background(rng, n):
    """Noise of n samples that holds no word: coloured noise, babble, hum, breaths, or a mix."""
    r = rng.random()
    if r < 0.3:
        w = A.coloured_noise(rng, n)
    elif r < 0.5:
        w = A.babble(rng, n)
    elif r < 0.65:
        w = A.hum(rng, n)
    elif r < 0.8:
        w = A.coloured_noise(rng, n) * 0.05
        for _ in range(int(rng.integers(1, 4))):
            w = _with_breath(rng, w, 0, n, 1.0)
    else:
        w = A.coloured_noise(rng, n) + A.hum(rng, n) * float(rng.uniform(0.2, 1.0))
    return w.astype(np.float32)


def make_clip_quiet(split, index, words):
    """One clip of the "quiet" split, for the windows a dictation ends in. Kinds: a window of
    silence only or of noise only (target: no words at all), and speech of one to five words
    followed by a long stretch of silence or noise to the window's end, so that the model ends
    the text with the speech instead of making up words in what follows."""
    rng = np.random.default_rng([SPLIT_SEED[split], index])
    win = C.N_SAMPLES
    r = rng.random()
    kind = "silence" if r < 0.2 else "noise" if r < 0.45 else "tail"
    if kind != "tail":
        if kind == "silence":
            # Digital silence or a faint noise floor (a muted or idle microphone).
            y = np.zeros(win, np.float32) if rng.random() < 0.5 else A.coloured_noise(rng, win)
        else:
            y = _background(rng, win)
            if rng.random() < 0.4:
                y = A.random_chain(rng, y, slice(0, win))
        peak = 10 ** (rng.uniform(-70, -35) / 20) if kind == "silence" else 10 ** (rng.uniform(-45, -6) / 20)
        y = y * (peak / (np.abs(y).max() + 1e-9))
        pcm = np.clip(np.round(y * 32767), -32768, 32767).astype(np.int16)
        mel, fill = C.clip_mel(pcm.astype(np.float32) / 32768.0)
        return dict(text="", synth="", voice="", kind=kind, start=0.0, end=0.0, next=None, words=[],
                    mel=mel.astype(np.float16), fill=fill, pcm=pcm)
    synth, voice = V.pick_training_voice(rng)
    text = _phrase(rng, words, 1, 5)
    x, spans = _spoken(rng, text, synth, voice, True)
    for _ in range(3):
        if len(x) <= win - 16000:
            break
        text = " ".join(text.split()[: max(1, len(text.split()) - 1)])
        x, spans = _spoken(rng, text, synth, voice, True)
    x = x[: win - 16000]
    if spans is not None:
        spans = [(min(a, len(x) - 1), min(b, len(x))) for a, b in spans]
    # At least a second after the speech, up to the window's end.
    room = win - 16000 - len(x)
    lead = int(rng.integers(0, min(int(1.5 * 16000), room) + 1))
    y = np.zeros(win, np.float32)
    y[lead: lead + len(x)] = x
    speech = slice(lead, lead + len(x))
    if rng.random() < 0.5:
        # Noise that goes on after the speech (or a breath in the silence).
        p = np.sqrt(np.mean(x ** 2)) + 1e-9
        if rng.random() < 0.3:
            y = _with_breath(rng, y, lead + len(x), win, float(np.abs(x).max()))
        else:
            y = y + _background(rng, win) * p * 10 ** (-rng.uniform(5, 30) / 20)
    pcm = _finish(rng, y, speech, rng.random() < 0.5)
    timing = None if spans is None else [[round((a + lead) / 16000.0, 4), round((b + lead) / 16000.0, 4)]
                                         for a, b in spans]
    start_s = timing[0][0] if timing else lead / 16000.0
    mel, fill = C.clip_mel(pcm.astype(np.float32) / 32768.0)
    return dict(text=text, synth=synth, voice=voice, kind=kind, start=min(start_s, MAX_INITIAL_S),
                end=(lead + len(x)) / 16000.0, next=None, words=timing, mel=mel.astype(np.float16), fill=fill,
                pcm=pcm)


def make_clip_seek(split, index, words):
    """One clip of the "seek" split: a window as a long run starts it after seeking to the end of
    the last word it wrote. The window starts up to 80 ms before that end (a fragment of the
    word, which is not written again) or up to 20 ms after it; the rest is read as a clip of the
    many-voice split, closing at the last whole word when the window cuts the speech."""
    rng = np.random.default_rng([SPLIT_SEED[split], index])
    win = C.N_SAMPLES
    synth, voice = V.pick_training_voice(rng)
    all_words = _phrase(rng, words, 6, 18).split()
    x, spans = _spoken(rng, " ".join(all_words), synth, voice, True)
    k, begin = 0, 0
    if spans is not None and len(spans) >= 3:
        k = int(rng.integers(1, min(len(spans) - 1, 4) + 1))
        begin = spans[k - 1][1] + int(rng.uniform(-0.08, 0.02) * 16000)
        begin = max(spans[k - 1][0] + 160, min(begin, spans[k][0] + 160))
        begin = max(0, begin)
    y = x[begin:]
    spans = None if spans is None else [(max(0, a - begin), b - begin) for a, b in spans[k:]]
    text_words = all_words[k:]
    tail = int(rng.integers(1600, 16000 * 2))
    y = np.concatenate([y, np.zeros(tail, np.float32)])
    n_speech = len(x) - begin
    timing = None if spans is None else [[round(a / 16000.0, 4), round(b / 16000.0, 4)] for a, b in spans]
    next_s = None
    end_s = n_speech / 16000.0
    if timing is not None and end_s > C.WINDOW_S - 0.02:
        keep = [j for j, (a, b) in enumerate(timing) if b <= C.WINDOW_S - 0.02]
        if keep and keep == list(range(len(keep))):
            nxt = timing[len(keep)][0] if len(keep) < len(timing) else None
            end_s = timing[len(keep) - 1][1]
            if nxt is not None and nxt < C.WINDOW_S:
                next_s = max(end_s, nxt)
            timing = timing[: len(keep)]
            text_words = text_words[: len(keep)]
        else:
            timing = None  # no whole word in the window: kept as text only
    text = " ".join(text_words)
    start_s = timing[0][0] if timing else 0.0
    pcm = _finish(rng, y, slice(0, max(1, n_speech)), rng.random() < 0.7)[:win]
    mel, fill = C.clip_mel(pcm.astype(np.float32) / 32768.0)
    cut = next_s is not None or end_s > C.WINDOW_S - 0.02
    return dict(text=text, synth=synth, voice=voice, kind="cut" if cut else "sentence", start=min(start_s, MAX_INITIAL_S),
                end=min(end_s, C.WINDOW_S), next=next_s, words=timing, mel=mel.astype(np.float16), fill=fill, pcm=pcm)


def dictation_clip(index, words):
    """1 to 20 s of speech by one held-out voice, in runs of 2 to 12 words with short pauses between
    them, and 0.5 to 2 s of silence before and after."""
    rng = np.random.default_rng([SPLIT_SEED["dictation"], index])
    synth, voice = V.pick_held_out_voice(rng)
    target = float(rng.uniform(1.0, 20.0))
    parts, texts, total = [], [], 0.0
    while total < target:
        t = _phrase(rng, words, 2, 12)
        x, _ = _spoken(rng, t, synth, voice, False)
        if total + len(x) / 16000.0 > 20.0:
            if parts:
                break
            x = x[: 20 * 16000]
        if parts:
            gap = np.zeros(int(rng.uniform(0.2, 0.8) * 16000), np.float32)
            parts.append(gap)
            total += len(gap) / 16000.0
        parts.append(x)
        texts.append(t)
        total += len(x) / 16000.0
    speech = np.concatenate(parts)
    lead = int(rng.uniform(0.5, 2.0) * 16000)
    tail = int(rng.uniform(0.5, 2.0) * 16000)
    y = np.concatenate([np.zeros(lead, np.float32), speech, np.zeros(tail, np.float32)])
    y = y * (10 ** (rng.uniform(-20, -1) / 20) / (np.abs(y).max() + 1e-9))
    pcm = np.clip(np.round(y * 32767), -32768, 32767).astype(np.int16)
    return dict(text=" ".join(texts), synth=synth, voice=voice, pcm=pcm, seconds=len(speech) / 16000.0)


def write_wav(path, pcm):
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.asarray(pcm, dtype="<i2").tobytes())


def write_measure_shard(args):
    """The WAV files of one shard of the "heldout" split (each clip clean and with every change) or
    of the "dictation" split; returns the index lines (dir, file, text, synthesiser)."""
    out, split, first, count = args
    vocab = C.read_words()
    lines = []
    for i in range(first, first + count):
        if split == "dictation":
            c = dictation_clip(i, vocab)
            os.makedirs(os.path.join(out, "dictation"), exist_ok=True)
            name = "dict-%04d.wav" % i
            write_wav(os.path.join(out, "dictation", name), c["pcm"])
            lines.append(("dictation", name, c["text"], c["synth"]))
            continue
        rng = np.random.default_rng([SPLIT_SEED["heldout"], i])
        vs = V.pick_held_out_voice(rng)
        t = _phrase(rng, vocab, 1, 1) if rng.random() < 0.15 else _phrase(rng, vocab, 2, 3) \
            if rng.random() < 0.2 else _phrase(rng, vocab, 2, 7)
        while len(t.split()) > 3 and t in train_sentences(vocab):
            t = _phrase(rng, vocab, 2, 7)
        x, _ = _spoken(rng, t, vs[0], vs[1], False)
        x = x[: C.N_SAMPLES - 4800]
        lead = int(rng.integers(0, min(int(0.8 * 16000), C.N_SAMPLES - 3200 - len(x)) + 1))
        y = np.concatenate([np.zeros(lead, np.float32), x, np.zeros(int(rng.integers(1600, 8000)), np.float32)])
        for kind in A.KINDS:
            krng = np.random.default_rng([SPLIT_SEED["heldout"], i, A.KINDS.index(kind)])
            if kind == "speed":
                z, _ = A.speed_pitch(krng, x)
                z = z[: C.N_SAMPLES - 1600 - lead]
                z = np.concatenate([np.zeros(lead, np.float32), z, np.zeros(1600, np.float32)])
            else:
                z = A.apply(krng, kind, y.copy(), slice(lead, lead + len(x)))
            z = z * (10 ** (krng.uniform(-20, -1) / 20) / (np.abs(z).max() + 1e-9))
            pcm = np.clip(np.round(z * 32767), -32768, 32767).astype(np.int16)[: C.N_SAMPLES]
            os.makedirs(os.path.join(out, "heldout", kind), exist_ok=True)
            name = "held-%04d.wav" % i
            write_wav(os.path.join(out, "heldout", kind, name), pcm)
            lines.append(("heldout/" + kind, name, t, vs[0]))
    return lines


# ----------------------------------------------------------------------------------------------
# Recordings of a person, for testing only: the prompts of Debian's asterisk-core-sounds-en-wav
# (8 kHz) whose words are all in the list, alone and strung together.

PEOPLE_DIR = "/usr/share/asterisk/sounds/en_US_f_Allison"
PEOPLE = {"digits/3": "three", "digits/5": "five", "digits/6": "six", "digits/7": "seven", "digits/10": "ten",
          "digits/star": "star", "digits/today": "today", "digits/at": "at", "for": "for", "is": "is",
          "number": "number", "second": "second", "time": "time", "with": "with", "your": "your",
          "to-call-this-number": "to call this number", "to-listen-to-it": "to listen to it",
          "is-in-use": "is in use", "followme/call-from": "call from"}


def write_people(out, n_strings=60):
    """DIR/people/: each prompt alone, then n_strings runs of two to four prompts with 0.1 to
    0.5 s between them and silence around them."""
    d = os.path.join(out, "people")
    os.makedirs(d, exist_ok=True)
    clips = {}
    for name, text in PEOPLE.items():
        x, rate = V._read_wav(os.path.join(PEOPLE_DIR, name + ".wav"))
        y, _ = _trimmed(V._resample(x, rate), None)
        clips[name] = (y, text)
    rows = []
    names = sorted(clips)
    for k, name in enumerate(names):
        y, text = clips[name]
        pcm = np.concatenate([np.zeros(4000, np.float32), y, np.zeros(6000, np.float32)])
        rows.append(("person-%04d.wav" % k, pcm, text))
    rng = np.random.default_rng([SPLIT_SEED["people"], 0])
    for k in range(n_strings):
        pick = [names[int(i)] for i in rng.integers(0, len(names), int(rng.integers(2, 5)))]
        parts = [np.zeros(int(rng.uniform(0.2, 0.8) * 16000), np.float32)]
        for j, name in enumerate(pick):
            if j:
                parts.append(np.zeros(int(rng.uniform(0.1, 0.5) * 16000), np.float32))
            parts.append(clips[name][0])
        parts.append(np.zeros(int(rng.uniform(0.3, 1.0) * 16000), np.float32))
        rows.append(("people-%04d.wav" % k, np.concatenate(parts), " ".join(clips[n][1] for n in pick)))
    with open(os.path.join(d, "texts.tsv"), "w") as f:
        for name, pcm, text in rows:
            y = pcm * (0.5 / (np.abs(pcm).max() + 1e-9))
            write_wav(os.path.join(d, name), np.clip(np.round(y * 32767), -32768, 32767).astype(np.int16))
            f.write("%s\t%s\n" % (name, text))
    print(os.path.join(d, "texts.tsv"), len(rows), flush=True)


def make_shard(args):
    out, split, first, count, keep_pcm = args
    path = os.path.join(out, "%s-%05d.npz" % (split, first // SHARD))
    if os.path.exists(path):
        return path
    vocab = C.read_words()
    maker = {"quiet": make_clip_quiet, "seek": make_clip_seek}.get(split)
    maker = maker or (make_clip_many if split in MANY_VOICE else make_clip)
    clips = [maker(split, i, vocab) for i in range(first, first + count)]
    lens = np.array([c["mel"].shape[1] for c in clips], np.int32)
    mel = np.concatenate([c["mel"] for c in clips], axis=1)
    keys = ("text", "voice", "speed", "pitch", "start", "end", "words", "fill", "synth", "kind", "next")
    meta = [{k: c[k] for k in keys if k in c} for c in clips]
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
    if a.split == "people":
        write_people(a.out)
        return
    if a.split in ("heldout", "dictation"):
        step = 20
        jobs = [(a.out, a.split, s, min(step, a.clips - s)) for s in range(0, a.clips, step)]
        with mp.Pool(max(1, min(a.procs, os.cpu_count() or 1))) as pool:
            lines = [ln for part in pool.map(write_measure_shard, jobs) for ln in part]
        # One index a directory, and for the clean held-out clips one a synthesiser.
        index = {}
        for d, name, text, synth in lines:
            index.setdefault(d, []).append((name, text))
            if d in ("heldout/clean", "dictation"):
                index.setdefault(d + "@" + synth, []).append((name, text))
        for d, rows in index.items():
            base, _, synth = d.partition("@")
            path = os.path.join(a.out, base, "texts%s.tsv" % ("-" + synth if synth else ""))
            with open(path, "w") as f:
                f.writelines("%s\t%s\n" % row for row in rows)
            print(path, len(rows), flush=True)
        return
    jobs = [(a.out, a.split, s, min(SHARD, a.clips - s), a.split not in ("train", "mix", "valid", "quiet", "seek"))
            for s in range(0, a.clips, SHARD)]
    with mp.Pool(max(1, min(a.procs, os.cpu_count() or 1))) as pool:
        for path in pool.imap_unordered(make_shard, jobs):
            print(path, flush=True)


if __name__ == "__main__":
    main()
