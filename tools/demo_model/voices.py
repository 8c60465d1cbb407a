"""The synthesisers the demo data is spoken by, each as `say(rng, text, voice) -> (float samples at
16 kHz, word spans [(start, end)] in samples or None)`.

- espeak-ng and the older espeak, through their libraries (which report where each word starts);
- flite, through its program (its segment durations give the word spans);
- festival, through text2wave (no spans; held out of training, used for testing only).

Which voices train and which are held out is decided here, so that every split agrees.
"""

import ctypes as ct
import os
import subprocess
import tempfile
import wave

import numpy as np

ESPEAK_NG_ACCENTS = ["en-us", "en", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-us-nyc", "en-gb-x-gbclan",
                     "en-gb-x-gbcwmd"]
ESPEAK_NG_VARIANTS = ["", "m1", "m2", "m3", "m4", "m5", "m6", "f1", "f2", "f3", "f4", "klatt", "klatt2", "adam",
                      "Alex", "Andy", "annie", "aunty", "benjamin", "boris", "caleb", "david", "ed", "edward",
                      "Gene", "iven", "iven2", "john", "linda", "max", "Michael", "michel", "norbert", "paul",
                      "pedro", "quincy", "rob", "robert", "steph", "travis", "victor", "zac", "grandma", "shelby"]
# Never trained on by the many-voice recipe (the first recipe used all espeak-ng variants).
ESPEAK_NG_HELD_OUT = ["m7", "f5", "klatt3", "steph2", "grandpa", "anika"]
ESPEAK_ACCENTS = ["en", "en-us", "en-sc", "en-rp", "en-wm", "en-n", "en-wi"]
ESPEAK_VARIANTS = ["", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "croak"]
FLITE_TRAIN = ["kal", "kal16", "awb", "slt"]
FLITE_HELD_OUT = ["rms"]
FESTIVAL_VOICES = ["kal_diphone", "ked_diphone", "cmu_us_slt_arctic_hts"]

RATE = 16000


def _resample(x, rate, effects=()):
    """int16 samples at `rate` to float 16 kHz through sox, with optional sox effects."""
    sx = ["sox", "-q", "-t", "raw", "-r", str(rate), "-c", "1", "-b", "16", "-e", "signed-integer", "-",
          "-t", "raw", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", "-"] + list(effects)
    out = subprocess.run(sx, input=np.asarray(x, "<i2").tobytes(), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True)
    return np.frombuffer(out.stdout, dtype="<i2").astype(np.float32) / 32768.0


def _read_wav(path):
    with wave.open(path, "rb") as w:
        rate, ch = w.getframerate(), w.getnchannels()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    if ch > 1:
        x = x.reshape(-1, ch)[:, 0]
    return x, rate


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


class Espeak:
    """espeak-ng or espeak through its library: both share the API, including the word events."""

    class Event(ct.Structure):
        _fields_ = [("type", ct.c_int), ("unique_identifier", ct.c_uint), ("text_position", ct.c_int),
                    ("length", ct.c_int), ("audio_position", ct.c_int), ("sample", ct.c_int),
                    ("user_data", ct.c_void_p), ("id", ct.c_int64)]

    WORD_EVENT, LIST_END = 1, 0
    RATE_P, PITCH_P, WORDGAP_P = 1, 3, 7
    SYNCHRONOUS = 2

    def __init__(self, libname):
        self.lib = ct.CDLL(libname)
        self.rate = self.lib.espeak_Initialize(self.SYNCHRONOUS, 0, None, 0)
        if self.rate <= 0:
            raise SystemExit(libname + " could not start")
        cb_type = ct.CFUNCTYPE(ct.c_int, ct.POINTER(ct.c_short), ct.c_int, ct.POINTER(self.Event))
        self._cb = cb_type(self._collect)  # kept alive: the library holds the pointer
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

    def raw(self, text, voice, speed, pitch, gap):
        if self.lib.espeak_SetVoiceByName(voice.encode()) != 0:
            raise SystemExit("no voice " + voice)
        self.lib.espeak_SetParameter(self.RATE_P, speed, 0)
        self.lib.espeak_SetParameter(self.PITCH_P, pitch, 0)
        self.lib.espeak_SetParameter(self.WORDGAP_P, gap, 0)
        self.chunks, self.starts = [], []
        data = text.encode()
        self.lib.espeak_Synth(data, len(data) + 1, 0, 1, 0, 0, None, None)
        self.lib.espeak_Synchronize()
        x = np.concatenate(self.chunks) if self.chunks else np.zeros(0, np.int16)
        # Word events carry a 1-based character position, not always exactly; short words are
        # often reported together. One report a position counts; with as many reports as words
        # they are taken in order, else words sharing a report split its time by length.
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

    def say(self, rng, text, voice):
        speed = int(rng.integers(120, 231))
        pitch = int(rng.integers(15, 86))
        gap = int(rng.integers(0, 6))
        raw, starts = self.raw(text, voice, speed, pitch, gap)
        if starts is None or sorted(starts) != starts or len(raw) == 0:
            return _resample(raw, self.rate), None
        x = _resample(raw, self.rate)
        scale = RATE / self.rate
        return x, word_spans(x, [int(round(s * scale)) for s in starts])


class Flite:
    """flite's program; -psdur prints each segment with its end time, and the words are matched
    to the segments by the phone count each word has when said alone."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="flite-")
        self.counts = {}

    def _run(self, voice, text, stretch=1.0, f0=None):
        out = os.path.join(self.tmp, "x.wav")
        cmd = ["flite", "-voice", voice, "-psdur", "--setf", "duration_stretch=%.3f" % stretch]
        if f0 is not None:
            cmd += ["--setf", "int_f0_target_mean=%.1f" % f0]
        cmd += ["-t", text, "-o", out]
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
        segs = []
        for item in p.stdout.decode().split():
            name, _, end = item.rpartition(":")
            try:
                segs.append((name, float(end)))
            except ValueError:
                pass
        x, rate = _read_wav(out)
        return x, rate, segs

    def _count(self, voice, word):
        key = (voice, word)
        if key not in self.counts:
            _, _, segs = self._run(voice, word)
            self.counts[key] = sum(1 for s, _ in segs if s != "pau")
        return self.counts[key]

    def say(self, rng, text, voice):
        stretch = float(rng.uniform(0.75, 1.35))
        f0 = float(rng.uniform(80, 140)) if voice in ("kal", "kal16", "awb", "rms") else float(rng.uniform(150, 230))
        x, rate, segs = self._run(voice, text, stretch, f0)
        y = _resample(x, rate)
        phones = [(name, end) for name, end in segs]
        words = text.split()
        counts = [self._count(voice, w) for w in words]
        # Phone end times without pauses, and the start time of each non-pause phone.
        spans_s, prev_end, ends, begins = [], 0.0, [], []
        for name, end in phones:
            if name != "pau":
                begins.append(prev_end)
                ends.append(end)
            prev_end = end
        if sum(counts) != len(ends) or 0 in counts:
            return y, None
        k = 0
        for c in counts:
            spans_s.append((begins[k], ends[k + c - 1]))
            k += c
        return y, [(int(a * RATE), min(len(y), int(b * RATE))) for a, b in spans_s]


class Festival:
    """festival's text2wave; gives no word positions, so it only makes test clips."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="festival-")

    def say(self, rng, text, voice):
        out = os.path.join(self.tmp, "x.wav")
        stretch = float(rng.uniform(0.8, 1.25))
        ev = "(begin (voice_%s) (Parameter.set 'Duration_Stretch %.3f))" % (voice, stretch)
        subprocess.run(["text2wave", "-eval", ev, "-o", out], input=text.encode(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        x, rate = _read_wav(out)
        return _resample(x, rate), None


_ENGINES = {}


def engine(name):
    if name not in _ENGINES:
        if name == "espeak-ng":
            _ENGINES[name] = Espeak("libespeak-ng.so.1")
        elif name == "espeak":
            _ENGINES[name] = Espeak("libespeak.so.1")
        elif name == "flite":
            _ENGINES[name] = Flite()
        else:
            _ENGINES[name] = Festival()
    return _ENGINES[name]


def pick_training_voice(rng):
    """(synthesiser, voice) of a training clip: never a held-out voice or festival."""
    r = rng.random()
    if r < 0.4:
        v = ESPEAK_NG_VARIANTS[int(rng.integers(len(ESPEAK_NG_VARIANTS)))]
        a = ESPEAK_NG_ACCENTS[int(rng.integers(len(ESPEAK_NG_ACCENTS)))]
        return "espeak-ng", a + ("+" + v if v else "")
    if r < 0.6:
        v = ESPEAK_VARIANTS[int(rng.integers(len(ESPEAK_VARIANTS)))]
        a = ESPEAK_ACCENTS[int(rng.integers(len(ESPEAK_ACCENTS)))]
        return "espeak", a + ("+" + v if v else "")
    return "flite", FLITE_TRAIN[int(rng.integers(len(FLITE_TRAIN)))]


def pick_held_out_voice(rng, which=None):
    """(synthesiser, voice) of a held-out clip: festival, flite's held-out voice, or a held-out
    espeak-ng variant; `which` forces the synthesiser."""
    r = rng.random()
    if which == "festival" or (which is None and r < 0.4):
        return "festival", FESTIVAL_VOICES[int(rng.integers(len(FESTIVAL_VOICES)))]
    if which == "flite" or (which is None and r < 0.7):
        return "flite", FLITE_HELD_OUT[int(rng.integers(len(FLITE_HELD_OUT)))]
    v = ESPEAK_NG_HELD_OUT[int(rng.integers(len(ESPEAK_NG_HELD_OUT)))]
    a = ESPEAK_NG_ACCENTS[int(rng.integers(len(ESPEAK_NG_ACCENTS)))]
    return "espeak-ng", a + "+" + v


def say(rng, text, synth, voice):
    return engine(synth).say(rng, text, voice)
