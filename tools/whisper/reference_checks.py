"""What the fixture makers of the speech families share: the test speech, the digests of the
reference outputs that goldens.json commits, their comparison, and the stamp that skips the work
when neither a tool nor its inputs changed."""

import hashlib
import math
import os
import wave

import numpy as np


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        a = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return a.astype(np.float32) / 32768.0


def digest(a, n_sample):
    """Length, sum, absolute sum and n_sample evenly spaced values of an array."""
    a = np.asarray(a, dtype=np.float64).ravel()
    if len(a) == 0:
        return dict(n=0)
    idx = np.linspace(0, len(a) - 1, n_sample).astype(np.int64)
    return dict(n=int(len(a)), sum=float(a.sum()), abs_sum=float(np.abs(a).sum()),
                samples=[float(x) for x in a[idx]])


def compare(got, want, path=""):
    """Yields one line per difference; floats agree within 1e-3 relative (at least 1e-3 absolute)."""
    if isinstance(want, dict):
        for k, v in want.items():
            if k == "min_gap":
                continue
            if k not in got:
                yield "%s/%s missing" % (path, k)
            else:
                yield from compare(got[k], v, path + "/" + k)
    elif isinstance(want, list):
        if len(got) != len(want):
            yield "%s length %d != %d" % (path, len(got), len(want))
        else:
            for i, (a, b) in enumerate(zip(got, want)):
                yield from compare(a, b, "%s[%d]" % (path, i))
    elif isinstance(want, float):
        tol = 1e-3 * max(1.0, abs(want))
        if not (abs(got - want) <= tol or (math.isinf(want) and got == want)):
            yield "%s %r != %r" % (path, got, want)
    elif got != want:
        yield "%s %r != %r" % (path, got, want)


def tool_digest(tool_dir, inputs):
    """A digest of a tool folder's Python sources, this module and the given input files."""
    h = hashlib.sha256()
    sources = [os.path.join(tool_dir, p) for p in sorted(os.listdir(tool_dir)) if p.endswith(".py")]
    for p in sources + [os.path.abspath(__file__)] + [p for p in inputs if p and os.path.exists(p)]:
        with open(p, "rb") as f:
            h.update(f.read())
    return h.hexdigest()
