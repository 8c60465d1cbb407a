#!/usr/bin/python3
"""Writes the sortformer test models and their reference outputs into one folder.

    make_sortformer_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/sortformer/goldens.json --out <build folder>/sortformer_fixtures --check

The clip (clip.wav) alternates two voices in two-second turns: the given speech file and
tests/fixtures/audio/speech_16k.wav. It is about ten seconds long, far longer than the test model's
FIFO and speaker cache, so every chunk after the first few moves frames to the cache and compresses
it. Cases: "default" (the file's streaming defaults) and "low_latency" (preset 3 of the run
extension). For each: the per-frame speaker probabilities (<case>.probs.f32, frames x speakers),
the speaker turns (<case>.segments.txt, "start end speaker" a line) and the number of cache
compressions (<case>.compressions.txt); and the probabilities of one pass over the whole clip
without chunks (offline.probs.f32), which the library's debug pass dumps. Also the files the
loader must refuse (refuse-*.gguf, listed in refusals.txt) and those it accepts (accept-*.gguf, in
accepts.txt). The committed goldens.json holds small digests of the same outputs; --check compares
against it, --update rewrites it.

    make_sortformer_fixtures.py --real-model <file> [--out <folder>] (benchmark model, F16 matrices,
                                                                     and its reference probabilities)
    make_sortformer_fixtures.py --geometry micro --model-out <file>  (the loader fuzzer's seed)
"""
import argparse
import json
import os
import sys
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sortformer_ref as R  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
from reference_checks import read_wav  # noqa: E402

G = R.G
SECOND_VOICE = os.path.join(HERE, "..", "..", "tests", "fixtures", "audio", "speech_16k.wav")
CASES = {"default": None, "low_latency": "low_latency"}
# A seed and a sharp head that give two speakers with many turns and some silent frames.
SEED = 3
N_SAMPLE = 48
MS = R.FRAME_HOP * 1000.0 / R.P.SR


def digest(a):
    a = np.asarray(a, dtype=np.float64).ravel()
    idx = np.linspace(0, len(a) - 1, N_SAMPLE).astype(np.int64)
    return dict(n=int(len(a)), sum=round(float(a.sum()), 4), abs_sum=round(float(np.abs(a).sum()), 4),
                samples=[round(float(x), 4) for x in a[idx]])


def clip(first, second):
    """Two-second turns of each voice, five turns in all."""
    turn = 2 * R.P.SR
    out = []
    for i in range(5):
        src = first if i % 2 == 0 else second
        k = i // 2
        chunk = src[k * turn:(k + 1) * turn]
        if len(chunk) < turn:
            chunk = np.concatenate([chunk, np.zeros(turn - len(chunk), np.float32)])
        out.append(chunk)
    return np.concatenate(out).astype(np.float32)


def write_wav(path, samples):
    pcm = np.clip(np.round(samples * 32768.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(R.P.SR)
        w.writeframes(pcm.tobytes())


def model():
    return R.Model("small", SEED, head_bias=-4.0, head_scale=12.0)


def run_case(m, name, mel, out):
    probs, compressions = m.diarize(mel, m.config(CASES[name]))
    segs = R.segments(probs, MS)
    if out:
        stem = os.path.join(out, name)
        probs.astype("<f4").tofile(stem + ".probs.f32")
        with open(stem + ".segments.txt", "w") as f:
            f.write("".join("%d %d %d\n" % s for s in segs))
        with open(stem + ".compressions.txt", "w") as f:
            f.write("%d\n" % compressions)
    return dict(frames=int(probs.shape[0]), compressions=compressions, segments=[list(s) for s in segs],
                probs=digest(probs))


def set_kv(w, key, vtype, value, elem_type=None):
    w.remove(key)
    w.add(key, vtype, value, elem_type)


def drop_tensor(w, *names):
    w.tensors = [t for t in w.tensors if t[0] not in names]


def reshape_tensor(w, name, extents):
    n = int(np.prod(extents))
    w.tensors = [(t[0], list(extents), t[2], np.zeros(n, "<f4").tobytes()) if t[0] == name else t for t in w.tensors]


def retype_tensor(w, name, gtype, nbytes_per):
    w.tensors = [(t[0], t[1], gtype, np.zeros(int(np.prod(t[1])) * nbytes_per, "u1").tobytes()) if t[0] == name else t
                 for t in w.tensors]


S = "stt.sortformer."
T = S + "transformer."
F = "stt.frontend."
# name, change to the written file, expected status, part of the expected message
REFUSALS = [
    ("no-frame-hop", lambda w: w.remove(S + "frame_hop"), 4, "sortformer: missing KV stt.sortformer.frame_hop"),
    ("no-max-speakers", lambda w: w.remove(S + "max_speakers"), 4, "sortformer: missing KV stt.sortformer.max_speakers"),
    ("no-window", lambda w: w.remove(F + "window"), 4, "sortformer: missing KV stt.frontend.window"),
    ("no-fifo", lambda w: w.remove(S + "stream.fifo_len"), 4, "sortformer: missing KV stt.sortformer.stream.fifo_len"),
    ("frame-hop-int32", lambda w: set_kv(w, S + "frame_hop", G.T_INT32, 1280), 4,
     "sortformer: KV stt.sortformer.frame_hop has wrong type"),
    ("dither-string", lambda w: set_kv(w, F + "dither", G.T_STRING, "0"), 4,
     "sortformer: KV stt.frontend.dither has wrong type"),
    ("tf-heads-5", lambda w: set_kv(w, T + "n_heads", G.T_UINT32, 5), 4,
     "sortformer: tf_d_model 24 not divisible by tf_n_heads 5"),
    ("tf-heads-0", lambda w: set_kv(w, T + "n_heads", G.T_UINT32, 0), 4,
     "sortformer: tf_d_model 24 not divisible by tf_n_heads 0"),
    ("pre-ln", lambda w: w.bool(T + "pre_ln", True), 4,
     "sortformer: pre_ln=true transformer not supported (post-LN only)"),
    ("pre-ln-string", lambda w: w.string(T + "pre_ln", "false"), 4, "stt.sortformer.transformer.pre_ln"),
    ("sample-rate-0", lambda w: set_kv(w, F + "sample_rate", G.T_UINT32, 0), 4,
     "sortformer: frame_hop (1280) and sample_rate (0) must be positive"),
    ("speakers-0", lambda w: set_kv(w, S + "max_speakers", G.T_UINT32, 0), 4,
     "sortformer: max_speakers 0 out of range"),
    ("enc-heads-5", lambda w: set_kv(w, S + "encoder.n_heads", G.T_UINT32, 5), 4,
     "sortformer: encoder d_model 32 not divisible by n_heads 5"),
    ("n-fft-400", lambda w: set_kv(w, F + "n_fft", G.T_UINT32, 400), 4, "sortformer: frontend n_fft 400 must be"),
    ("mels-20", lambda w: set_kv(w, F + "num_mels", G.T_UINT32, 20), 4, "sortformer: frontend dimensions invalid"),
    # The front end's filter bank is sized by the band count.
    ("mels-huge", lambda w: set_kv(w, F + "num_mels", G.T_UINT32, 1 << 24), 4,
     "sortformer: KV stt.frontend.num_mels is 16777216, above the largest"),
    ("huge-cache", lambda w: set_kv(w, S + "stream.spkcache_len", G.T_UINT32, 1 << 30), 4,
     "sortformer: streaming lengths must be at most"),
    ("no-conv-bias", lambda w: drop_tensor(w, "enc.blocks.1.conv.depthwise.bias"), 4,
     "sortformer: missing conformer tensor enc.blocks.1.conv.depthwise.bias"),
    # The biases of a block are looked up after its other tensors.
    ("bias-and-norm", lambda w: drop_tensor(w, "enc.blocks.0.ff1.linear1.bias", "enc.blocks.0.norm_out.weight"), 4,
     "sortformer: missing conformer tensor enc.blocks.0.norm_out.weight"),
    ("no-running-var", lambda w: drop_tensor(w, "enc.blocks.1.conv.bn.running_var"), 4,
     "sortformer: missing conformer tensor enc.blocks.1.conv.bn.running_var"),
    ("pre-encode-shape", lambda w: reshape_tensor(w, "enc.pre_encode.out.weight", [8 * 3, 32]), 4,
     'tensor "enc.pre_encode.out.weight" shape mismatch'),
    ("norm-f16", lambda w: retype_tensor(w, "enc.blocks.0.norm_ff1.weight", G.GGML_F16, 2), 4,
     '"enc.blocks.0.norm_ff1.weight" type mismatch'),
    ("huge-layers", lambda w: set_kv(w, S + "encoder.n_layers", G.T_UINT32, 2000000000), 4,
     "sortformer: missing conformer tensor enc.blocks.2.norm_ff1.weight"),
    ("no-fc1-bias", lambda w: drop_tensor(w, "diar.fc1.bias"), 4, "sortformer: missing tensor diar.fc1.bias"),
    ("no-tf-block", lambda w: drop_tensor(w, "tf.blocks.1.ff.out.weight"), 4,
     "sortformer: missing tensor tf.blocks.1.ff.out.weight"),
    ("spk-head-bias", lambda w: reshape_tensor(w, "diar.spk_head.bias", [5]), 4,
     "sortformer: tensor diar.spk_head.bias shape mismatch: have [5,1] want [4,-1]"),
    ("proj-shape", lambda w: reshape_tensor(w, "diar.encoder_proj.weight", [32, 20]), 4,
     "sortformer: tensor diar.encoder_proj.weight shape mismatch: have [32,20] want [32,24]"),
    ("head-bias-f16", lambda w: retype_tensor(w, "diar.single_spk_head.bias", G.GGML_F16, 2), 4,
     '"diar.single_spk_head.bias" type mismatch'),
]
# Files that load: name, change
ACCEPTS = [
    ("no-variant", lambda w: w.remove("stt.variant")),
    ("empty-variant", lambda w: set_kv(w, "stt.variant", G.T_STRING, "")),
    ("pre-ln-false", lambda w: w.bool(T + "pre_ln", False)),
    ("stream-defaults", lambda w: [set_kv(w, S + "stream." + k, G.T_UINT32, 0)
                                   for k in ("chunk_len", "spkcache_len", "spkcache_update_period")]),
]


def write_variants(m, out):
    with open(os.path.join(out, "refusals.txt"), "w") as f:
        for name, change, status, message in REFUSALS:
            w = m.writer(variant="sortformer-test")
            change(w)
            w.write(os.path.join(out, "refuse-%s.gguf" % name))
            f.write("%s|%d|%s\n" % (name, status, message))
    with open(os.path.join(out, "accepts.txt"), "w") as f:
        for name, change in ACCEPTS:
            w = m.writer(variant="sortformer-test")
            change(w)
            w.write(os.path.join(out, "accept-%s.gguf" % name))
            f.write("%s\n" % name)


def close(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and set(a) == set(b) and all(close(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return abs(a - b) <= 1e-3 * max(1.0, abs(a))
    return a == b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wav")
    ap.add_argument("--goldens")
    ap.add_argument("--out")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--geometry")
    ap.add_argument("--model-out")
    ap.add_argument("--real-model")
    a = ap.parse_args()
    if a.real_model:
        # The released streaming defaults: chunks of 188 frames, FIFO 0, cache 188. With --out the
        # reference's probabilities of the clip (written there by the test-model run) follow, from the
        # weights as the file's F16 matrices hold them.
        check = bool(a.out)
        m = R.Model("real", 1, stream=(188, 0, 188, 188), torch_weights=check, head_scale=30.0, value_scale=0.3)
        m.writer(variant="sortformer-real", f16=True).write(a.real_model)
        if check:
            m.round_matrices_to_f16()
            samples = np.fromfile(os.path.join(a.out, "clip.f32"), "<f4")
            probs, _ = m.diarize(R.log_mel(samples, m.g["num_mels"]), m.config())
            probs.astype("<f4").tofile(os.path.join(a.out, "real.probs.f32"))
            with open(os.path.join(a.out, "real.segments.txt"), "w") as f:
                f.write("".join("%d %d %d\n" % t for t in R.segments(probs, MS)))
        return 0
    if a.geometry:
        R.Model(a.geometry, 1).writer(variant="sortformer-%s" % a.geometry).write(a.model_out)
        return 0
    samples = clip(read_wav(a.wav), read_wav(SECOND_VOICE))
    m = model()
    mel = R.log_mel(samples, m.g["num_mels"])
    if a.out:
        os.makedirs(a.out, exist_ok=True)
        write_wav(os.path.join(a.out, "clip.wav"), samples)
        m.writer(variant="sortformer-test").write(os.path.join(a.out, "sortformer.gguf"))
        # The library reads the clip back from the WAV: the reference must see the same samples.
        samples = read_wav(os.path.join(a.out, "clip.wav"))
        mel = R.log_mel(samples, m.g["num_mels"])
        samples.astype("<f4").tofile(os.path.join(a.out, "clip.f32"))
        mel.astype("<f4").tofile(os.path.join(a.out, "mel.f32"))
        # The whole clip in one pass, without chunks: what the debug pass dumps.
        m.network(m.pre_encode(mel)).numpy().astype("<f4").tofile(os.path.join(a.out, "offline.probs.f32"))
    got = {name: run_case(m, name, mel, a.out) for name in CASES}
    if a.out:
        write_variants(m, a.out)
    if a.update:
        with open(a.goldens, "w") as f:
            json.dump(got, f, indent=1)
            f.write("\n")
    elif a.check:
        with open(a.goldens) as f:
            want = json.load(f)
        for name in CASES:
            if not close(want[name], got[name]):
                print("sortformer reference drifted from the goldens for %s" % name, file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
