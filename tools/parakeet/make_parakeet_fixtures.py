#!/usr/bin/python3
"""Writes the parakeet test models and their reference outputs into one folder.

    make_parakeet_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/parakeet/goldens.json --out <build folder>/parakeet_fixtures --check

For each head (tdt, rnnt, ctc) at the small geometry: the GGUF, and for the speech input the
reference log-mel (<case>.mel.f32, mels x frames), encoder output (<case>.enc.f32, frames x d),
first joint logits (<case>.logits.f32, transducers) and greedy tokens (<case>.tokens.txt: id frame
duration per line). For a multi-talker model (speaker kernels) over given speaker probabilities
(mt.<case>.probs.f32, frames x 4): every speaker's tokens in each per-speaker form
(mt.<case>.<form>.txt: speaker id t0 t1 per line). For a buffered-streaming RNN-T model fed in pieces: the hypothesis length after
each feed (stream.counts.txt), the final tokens, and the first and last window's encoder output. The committed goldens.json holds small digests of the same outputs; --check
compares against it (a drift of the reference shows up there), --update rewrites it.

    make_parakeet_fixtures.py --fuzz-seed tests/fuzz/transcribe_load/corpus/parakeet-mt-diar-micro.gguf
    make_parakeet_fixtures.py --geometry 110m --head tdt --model-out <file>   (benchmark model)
    make_parakeet_fixtures.py --geometry 600m --head rnnt --cache-aware --model-out <file>
        (a streaming benchmark model: 70 frames of attention cache, right context 1)
    make_parakeet_fixtures.py --geometry 600m --head rnnt --cache-aware --multitalker --model-out <file>
        (the same with speaker kernels and a diarizer at the released geometry embedded)
"""
import argparse
import json
import os
import re
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parakeet_ref as R  # noqa: E402

# Seeds chosen for clear top-two margins at every greedy step (see --search).
CASES = {"tdt": 1, "rnnt": 4, "ctc": 7}
N_SAMPLE = 48


# The encoder's linear weights, which the loader takes in any storage type.
ENCODER_MATRIX = re.compile(r"^enc\.(pre_encode\.out|blocks\.\d+\.(ff[12]\.linear[12]|attn\.linear_(q|k|v|out|pos)))"
                            r"\.weight$")


def quantize_encoder_matrices(w):
    """Rewrites the writer's encoder matrices as Q8_0 blocks (f16 scale, 32 int8 values)."""
    from whisper_ref import quantize_q8_0
    out = []
    for name, extents, gtype, data in w.tensors:
        if gtype == G.GGML_F32 and ENCODER_MATRIX.match(name) and len(extents) == 2 and extents[0] % 32 == 0:
            d, q = quantize_q8_0(np.frombuffer(data, dtype="<f4"))
            blocks = np.empty(d.shape[0], dtype=[("d", "<f2"), ("q", "i1", 32)])
            blocks["d"], blocks["q"] = d, q
            out.append((name, extents, G.GGML_Q8_0, blocks.tobytes()))
        else:
            out.append((name, extents, gtype, data))
    w.tensors = out


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        a = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return a.astype(np.float32) / 32768.0


def digest(a):
    a = np.asarray(a, dtype=np.float64).ravel()
    idx = np.linspace(0, len(a) - 1, N_SAMPLE).astype(np.int64)
    return dict(n=int(len(a)), sum=round(float(a.sum()), 6), abs_sum=round(float(np.abs(a).sum()), 6),
                samples=[round(float(x), 6) for x in a[idx]])


def run_case(head, seed, samples, out):
    m = R.Model("small", head, seed)
    mel = R.log_mel(samples, m.g["num_mels"])
    enc = m.encode(mel)
    tokens, gap = m.decode(enc)
    rec = dict(seed=seed, tokens=[list(t) for t in tokens], min_gap=round(gap, 4), mel=digest(mel),
               enc=digest(enc.numpy()))
    if out:
        m.write_gguf(os.path.join(out, "parakeet-%s.gguf" % head), variant="%s-test" % head)
        stem = os.path.join(out, head)
        mel.astype("<f4").tofile(stem + ".mel.f32")
        enc.numpy().astype("<f4").tofile(stem + ".enc.f32")
        with open(stem + ".tokens.txt", "w") as f:
            for k, j, u in tokens:
                f.write("%d %d %d\n" % (k, j, u))
        # The text a transcription shows: locale tags left out, word marks as spaces.
        pieces = R.vocabulary(m.g["vocab"])
        text = "".join(pieces[k] for k, _, _ in tokens if not re.fullmatch(r"<[a-z]{2,3}-[A-Za-z]{2,4}>", pieces[k]))
        with open(stem + ".text.txt", "w") as f:
            f.write(" ".join(text.replace(R.WORD, " ").split()) + "\n")
    if head != "ctc":
        first = m.first_logits(enc).numpy()
        rec["first"] = digest(first)
        if out:
            first.astype("<f4").tofile(os.path.join(out, head + ".logits.f32"))
    return rec


MENUS = ([0, 2], [1, 2], [0, 1])  # left, chunk, right (encoder frames); defaults 2, 2, 1
STREAM_BLANK_BIAS = 7.0  # blank often enough that windows end their bursts


def stream_feeds(n):
    """The test's feeds: exactly the first window (C + R frames), then 2000 samples at a time."""
    first = (MENUS[1][-1] + MENUS[2][-1]) * R.HOP * 8
    feeds = [first]
    left = n - first
    while left > 0:
        feeds.append(min(2000, left))
        left -= feeds[-1]
    return feeds


def run_stream_case(samples, out):
    m = R.Model("small", "rnnt", CASES["rnnt"], blank_bias=STREAM_BLANK_BIAS)
    m.menus = MENUS
    counts, tokens, first, last = m.buffered_stream(samples, stream_feeds(len(samples)), 2, 2, 1)
    if out:
        m.write_gguf(os.path.join(out, "parakeet-rnnt-buffered.gguf"), variant="rnnt-buffered-test")
        first.numpy().astype("<f4").tofile(os.path.join(out, "stream.first.f32"))
        last.numpy().astype("<f4").tofile(os.path.join(out, "stream.last.f32"))
        with open(os.path.join(out, "stream.counts.txt"), "w") as f:
            f.write(" ".join(str(c) for c in counts) + "\n")
        with open(os.path.join(out, "stream.tokens.txt"), "w") as f:
            for k, j, u in tokens:
                f.write("%d %d %d\n" % (k, j, u))
    return dict(counts=counts, tokens=[list(t) for t in tokens], first=digest(first.numpy()),
                last=digest(last.numpy()))


# The cache-aware model: 8 frames of attention cache, right context 1 by default; the menu's other
# entry (4, 0) looks back less far than the cache holds.
CACHE_AWARE = dict(left=8, right=1, choices=[(8, 1), (4, 0)], pre_encode_cache_size=9, drop_extra_pre_encoded=2,
                   sampling_frames_first=1)
# Feed sizes per right context: small enough that a feed completes at most one chunk.
CACHE_FEEDS = {1: 1600, 0: 1000}
# The streams stop before the recording's closing silence: features normalised over a stretch of
# digital silence only amplify rounding, and the chunks would then compare that noise.
CACHE_SAMPLES = 48000


def cache_aware_model():
    # Seed and joint scaling chosen so that the tokens change along the stream rather than repeat one.
    m = R.Model("small", "rnnt", 7, blank_bias=9.0, cache_aware=CACHE_AWARE)
    m.w["joint.enc.weight"] = (m.w["joint.enc.weight"] * 2.0).astype(np.float32)
    m.t["joint.enc.weight"] = R.torch.from_numpy(m.w["joint.enc.weight"].astype(np.float64))
    return m


def run_cache_case(samples, out):
    samples = samples[:CACHE_SAMPLES]
    m = cache_aware_model()
    rec = {}
    if out:
        m.write_gguf(os.path.join(out, "parakeet-rnnt-cache.gguf"), variant="rnnt-cache-test")
        # A cache-aware model whose head cannot stream.
        R.Model("small", "tdt", CASES["tdt"], cache_aware=CACHE_AWARE).write_gguf(
            os.path.join(out, "parakeet-tdt-cache.gguf"), variant="tdt-cache-test")
    for right, piece in CACHE_FEEDS.items():
        feeds = [piece] * (len(samples) // piece) + ([len(samples) % piece] if len(samples) % piece else [])
        counts, tokens, chunks = m.cache_aware_stream(samples, feeds, right)
        stem = "cache.r%d" % right
        if out:
            np.concatenate([c.numpy().ravel() for c in chunks]).astype("<f4").tofile(
                os.path.join(out, stem + ".chunks.f32"))
            with open(os.path.join(out, stem + ".frames.txt"), "w") as f:
                f.write(" ".join(str(c.shape[0]) for c in chunks) + "\n")
            with open(os.path.join(out, stem + ".counts.txt"), "w") as f:
                f.write(" ".join(str(c) for c in counts) + "\n")
            with open(os.path.join(out, stem + ".tokens.txt"), "w") as f:
                for k, j, u in tokens:
                    f.write("%d %d %d\n" % (k, j, u))
            pieces = R.vocabulary(m.g["vocab"])
            text = "".join(pieces[k] for k, _, _ in tokens
                           if not re.fullmatch(r"<[a-z]{2,3}-[A-Za-z]{2,4}>", pieces[k]))
            with open(os.path.join(out, stem + ".text.txt"), "w") as f:
                f.write(" ".join(text.replace(R.WORD, " ").split()) + "\n")
        rec["r%d" % right] = dict(feed=piece, counts=counts, tokens=[list(t) for t in tokens],
                                  frames=[int(c.shape[0]) for c in chunks],
                                  first=digest(chunks[0].numpy()), last=digest(chunks[-1].numpy()))
    return rec


# Multi-talker: the cache-aware model with speaker kernels (and background kernels), fed given
# speaker probabilities (frames x 4) over the first 3 s of the recording: 38 diarizer frames.
MT_FRAMES, MT_SPEAKERS = 38, 4
MT_CONFIGS = {"stream": dict(offline=False, supervision=True), "stream_masked": dict(offline=False, supervision=False),
              "offline": dict(offline=True, supervision=True), "offline_masked": dict(offline=True, supervision=False)}


def mt_probs(case):
    p = np.full((MT_FRAMES, MT_SPEAKERS), 0.05, dtype=np.float32)
    if case == "turns":  # speaker 0, then speaker 1
        p[:19, 0], p[19:, 0] = 0.9, 0.1
        p[19:, 1], p[:19, 1] = 0.8, 0.2
    elif case == "sparse":  # speaker 2 only in chunk 5, speaker 0 only in the last chunk
        p[10:12, 2] = 0.95
        p[36:, 0] = 0.7
    elif case == "overlap":  # speakers 0 and 2 overlap; no speaker 1
        p[:25, 0] = 0.9
        p[15:, 2] = 0.85
    elif case == "silent":
        p[:, :] = 0.5  # never above the threshold
    return p


def multitalker_model():
    # Blank bias and kernel scale chosen so that every form and mode gives its own tokens.
    m = R.Model("small", "rnnt", 7, blank_bias=12.0, cache_aware=CACHE_AWARE,
                speaker_kernels=dict(bg=True, scale=0.5))
    m.w["joint.enc.weight"] = (m.w["joint.enc.weight"] * 2.0).astype(np.float32)
    m.t["joint.enc.weight"] = R.torch.from_numpy(m.w["joint.enc.weight"].astype(np.float64))
    return m


def run_multitalker_case(samples, out):
    samples = samples[:CACHE_SAMPLES]
    m = multitalker_model()
    if out:
        m.write_gguf(os.path.join(out, "parakeet-mt.gguf"), variant="rnnt-mt-test")
    rec = {}

    def write(name, per_speaker):
        # One line per speaker keeps the goldens small: "id:t0:t1 ..."
        rec[name] = {str(k): " ".join("%d:%d:%d" % t for t in v) for k, v in sorted(per_speaker.items())}
        if out:
            with open(os.path.join(out, "mt.%s.txt" % name), "w") as f:
                for spk, toks in sorted(per_speaker.items()):
                    for k, a, b in toks:
                        f.write("%d %d %d %d\n" % (spk, k, a, b))

    for case in ("turns", "sparse", "overlap"):
        probs = mt_probs(case)
        if out:
            probs.astype("<f4").tofile(os.path.join(out, "mt.%s.probs.f32" % case))
        for cfg, c in MT_CONFIGS.items():
            if c["offline"]:
                got, kept = m.multitalker_offline(samples, probs, c["supervision"])
            else:
                got, ran, maps = m.multitalker_streaming(samples, probs, c["supervision"])
                if cfg == "stream":
                    rec["chunks.%s" % case] = {str(k): " ".join(map(str, v)) for k, v in sorted(ran.items())}
            write("%s.%s" % (case, cfg), got)
        if case == "overlap":
            got, _, _ = m.multitalker_streaming(samples, probs, True, compat=True)
            write("overlap.stream_compat", got)
    if out:
        mt_probs("silent").astype("<f4").tofile(os.path.join(out, "mt.silent.probs.f32"))
    return rec


def load_sortformer_tools():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "sortformer"))
    import make_sortformer_fixtures as SF  # noqa: E402
    return SF


def diarize_in_chunks(sm, mel, chunk_len, first, cache_frames, drop):
    """The embedded diarizer as the multi-talker run drives it: the first chunk of `first` mel frames,
    then chunks of chunk_len encoder frames with cache_frames mel frames before them and drop
    pre-encoded frames cut, no left or right context; FIFO and speaker cache of 188 frames."""
    SR = sys.modules["sortformer_ref"]
    cfg = dict(chunk_len=chunk_len, lc=0, rc=0, fifo_len=188, spkcache_len=188, update_period=188)
    st = SR.Stream(sm.g["speakers"], sm.g["d_model"], cfg)
    n = mel.shape[1]
    g, at_first = 0, True
    while g < n:
        if at_first:
            start, end, dr = 0, min(first, n), 0
        else:
            start, end, dr = max(g - cache_frames, 0), min(g + chunk_len * SR.SUB, n), drop
        at_first = False
        g = end
        chunk = sm.pre_encode(mel[:, start:end]).numpy()
        if dr >= chunk.shape[0]:
            continue
        chunk = chunk[dr:]
        x = np.concatenate([st.cache.reshape(-1, st.E), st.fifo.reshape(-1, st.E), chunk], 0)
        probs = sm.network(x).numpy().astype(np.float32)
        st.update(chunk.astype(np.float32), probs, 0, 0)
    return np.array(st.out, dtype=np.float32).reshape(-1, st.S)


def run_embedded_case(samples, out):
    """The multi-talker model with the sortformer test diarizer embedded under "sortformer.": the
    diarizer's probabilities over the clip, its speaker turns and every speaker's tokens, and the
    text of a plain run over the whole recording (what the program's --transcribe-file shows)."""
    SF = load_sortformer_tools()
    m = multitalker_model()
    plain, _ = m.decode(m.encode(R.log_mel(samples, m.g["num_mels"])))
    pieces = R.vocabulary(m.g["vocab"])
    plain_text = " ".join("".join(pieces[k] for k, _, _ in plain
                                  if not re.fullmatch(r"<[a-z]{2,3}-[A-Za-z]{2,4}>", pieces[k])).replace(R.WORD, " ").split())
    samples = samples[:CACHE_SAMPLES]
    sm = SF.model()
    ca = CACHE_AWARE
    dmel = R.log_mel(samples, sm.g["num_mels"], ceil_frames=True)
    probs = diarize_in_chunks(sm, dmel, ca["right"] + 1, ca["sampling_frames_first"] + 8 * ca["right"],
                              ca["pre_encode_cache_size"], ca["drop_extra_pre_encoded"])
    probs = probs[:min(-(-dmel.shape[1] // 8), probs.shape[0])]
    got, _, _ = m.multitalker_streaming(samples, probs, True)
    turns = sys.modules["sortformer_ref"].segments(probs, SF.MS)
    if out:
        w = m.writer(variant="rnnt-mt-diar-test")
        w.bool("stt.parakeet.diarizer.embedded", True)
        sw = sm.writer()
        for key, vtype, payload in sw.kv:
            if key.startswith("stt.sortformer."):
                w.kv.append((key, vtype, payload))
        for name, extents, gtype, data in sw.tensors:
            w.tensor("sortformer." + name, extents, gtype, data)
        w.write(os.path.join(out, "parakeet-mt-diar.gguf"))
        # The same file with the diarizer switched off, with its prefix of the wrong type, and
        # with a diarizer announced but its tensors missing.
        set_kv(w, "stt.parakeet.diarizer.embedded", G.T_BOOL, False)
        w.write(os.path.join(out, "accept-diar-off.gguf"))
        set_kv(w, "stt.parakeet.diarizer.embedded", G.T_BOOL, True)
        # Loads, but its chunks have no right context to size them.
        set_kv(w, "stt.parakeet.encoder.att_context_right", G.T_INT32, -1)
        set_kv(w, "stt.parakeet.encoder.att_context_size_choices", G.T_ARRAY, [CACHE_AWARE["left"], -1], G.T_INT32)
        set_kv(w, "stt.parakeet.encoder.streaming.sampling_frames_first", G.T_INT32, 9)
        w.write(os.path.join(out, "accept-diar-no-right.gguf"))
        set_kv(w, "stt.parakeet.encoder.streaming.sampling_frames_first", G.T_INT32,
               CACHE_AWARE["sampling_frames_first"])
        set_kv(w, "stt.parakeet.encoder.att_context_right", G.T_INT32, CACHE_AWARE["right"])
        set_kv(w, "stt.parakeet.encoder.att_context_size_choices", G.T_ARRAY,
               [v for c in CACHE_AWARE["choices"] for v in c], G.T_INT32)
        set_kv(w, "stt.parakeet.diarizer.tensor_prefix", G.T_UINT32, 7)
        w.write(os.path.join(out, "refuse-diar-prefix-type.gguf"))
        set_kv(w, "stt.parakeet.diarizer.tensor_prefix", G.T_STRING, "diar2.")
        w.write(os.path.join(out, "refuse-diar-no-tensors.gguf"))
        probs.astype("<f4").tofile(os.path.join(out, "mt.diar.probs.f32"))
        with open(os.path.join(out, "mt.diar.text.txt"), "w") as f:
            f.write(plain_text + "\n")
        with open(os.path.join(out, "mt.diar.turns.txt"), "w") as f:
            f.write("".join("%d %d %d\n" % t for t in turns))
        with open(os.path.join(out, "mt.diar.stream.txt"), "w") as f:
            for spk, toks in sorted(got.items()):
                for k, a, b in toks:
                    f.write("%d %d %d %d\n" % (spk, k, a, b))
    margin = float(np.min(np.abs(probs - 0.5))) if probs.size else 1.0
    return dict(frames=int(probs.shape[0]), margin=round(margin, 4), turns=[list(t) for t in turns], text=plain_text,
                tokens={str(k): " ".join("%d:%d:%d" % t for t in v) for k, v in sorted(got.items())})


def write_fuzz_seed(path):
    """The model-load fuzzer's seed for the multi-talker paths: a micro cache-aware RNN-T model with
    speaker kernels and the micro sortformer embedded."""
    SF = load_sortformer_tools()
    ca = dict(left=2, right=1, choices=[(2, 1)], pre_encode_cache_size=9, drop_extra_pre_encoded=2,
              sampling_frames_first=1)
    w = R.Model("micro", "rnnt", 1, cache_aware=ca, speaker_kernels=dict(bg=True)).writer(variant="mt-micro")
    w.bool("stt.parakeet.diarizer.embedded", True)
    sw = sys.modules["sortformer_ref"].Model("micro", SF.SEED).writer()
    w.kv += [e for e in sw.kv if e[0].startswith("stt.sortformer.")]
    for name, extents, gtype, data in sw.tensors:
        w.tensor("sortformer." + name, extents, gtype, data)
    w.write(path)


def set_kv(w, key, vtype, value, elem_type=None):
    w.remove(key)
    w.add(key, vtype, value, elem_type)


def drop_tensor(w, name):
    w.tensors = [t for t in w.tensors if t[0] != name]


def reshape_tensor(w, name, extents):
    n = int(np.prod(extents))
    w.tensors = [(t[0], list(extents), t[2], np.zeros(n, "<f4").tobytes()) if t[0] == name else t for t in w.tensors]


G = R.G
# name: head, change to the written file, expected status, part of the expected message
REFUSALS = [
    ("no-n-layers", "ctc", lambda w: w.remove("stt.parakeet.encoder.n_layers"), 4,
     'required KV "stt.parakeet.encoder.n_layers" missing or wrong type'),
    ("d-model-string", "ctc", lambda w: set_kv(w, "stt.parakeet.encoder.d_model", G.T_STRING, "32"), 4,
     'required KV "stt.parakeet.encoder.d_model" missing or wrong type'),
    ("heads-indivisible", "ctc", lambda w: set_kv(w, "stt.parakeet.encoder.n_heads", G.T_UINT32, 5), 4,
     "encoder d_model (32) not divisible by n_heads (5)"),
    ("n-fft-400", "ctc", lambda w: (set_kv(w, "stt.frontend.n_fft", G.T_UINT32, 400)), 4,
     "frontend n_fft (400) must be a power of 2"),
    ("choices-empty", "ctc",
     lambda w: set_kv(w, "stt.parakeet.encoder.att_context_size_choices", G.T_ARRAY, [], G.T_INT32), 4,
     "att_context_size_choices has odd length 0 (expected pairs)"),
    ("spk-layer-1", "ctc",
     lambda w: (set_kv(w, "stt.parakeet.encoder.spk_kernel_layers", G.T_ARRAY, [0, 1], G.T_INT32),
                set_kv(w, "stt.parakeet.encoder.spk_kernel_type", G.T_STRING, "ff")), 4,
     "spk_kernel_layers entry 1 unsupported"),
    ("head-unknown", "ctc", lambda w: set_kv(w, "stt.parakeet.head_kind", G.T_STRING, "lstm"), 4,
     'unsupported head_kind "lstm"'),
    ("durations-mismatch", "tdt",
     lambda w: set_kv(w, "stt.parakeet.tdt.durations", G.T_ARRAY, [0, 1, 2], G.T_INT32), 4,
     "durations length (3) must equal joint.num_extra_outputs (5)"),
    ("no-durations", "tdt", lambda w: w.remove("stt.parakeet.tdt.durations"), 4,
     'required KV "stt.parakeet.tdt.durations" missing or wrong type (head_kind=tdt)'),
    ("max-symbols-float", "tdt", lambda w: set_kv(w, "stt.parakeet.tdt.max_symbols", G.T_FLOAT32, 10.0), 4,
     'optional KV "stt.parakeet.tdt.max_symbols" has wrong type'),
    ("no-predictor-vocab", "rnnt", lambda w: w.remove("stt.parakeet.predictor.vocab"), 4,
     'required KV "stt.parakeet.predictor.vocab" missing'),
    ("missing-tensor", "tdt", lambda w: drop_tensor(w, "enc.blocks.1.ff2.linear1.weight"), 4,
     'missing tensor "enc.blocks.1.ff2.linear1.weight"'),
    ("wrong-shape", "tdt", lambda w: reshape_tensor(w, "enc.pre_encode.out.weight", [8 * 5, 32]), 4,
     'tensor "enc.pre_encode.out.weight" shape mismatch'),
    ("joint-extents", "tdt", lambda w: reshape_tensor(w, "joint.out.weight", [20, 44]), 4,
     'tensor "joint.out.weight" shape mismatch'),
    ("ctc-vocab-1", "ctc", lambda w: (reshape_tensor(w, "head.ctc.weight", [1, 32, 1]),
                                      reshape_tensor(w, "head.ctc.bias", [1])), 4,
     "head.ctc.weight vocab+1 (=1) must be > 1"),
    ("huge-layer-count", "rnnt", lambda w: set_kv(w, "stt.parakeet.predictor.n_layers", G.T_UINT32, 2000000000), 4,
     'missing tensor "pred.lstm.2.Wx"'),
    ("huge-fft", "ctc", lambda w: (set_kv(w, "stt.frontend.n_fft", G.T_UINT32, 1 << 30)), 4,
     "KV stt.frontend.n_fft is 1073741824, above the largest"),
    ("no-tokens", "ctc", lambda w: w.remove("tokenizer.ggml.tokens"), 4, "parakeet: the tokenizer"),
]
# Files that load: name, head, change
ACCEPTS = [
    ("no-variant", "tdt", lambda w: w.remove("stt.variant")),
    ("no-bias-flag", "tdt", lambda w: set_kv(w, "stt.parakeet.encoder.use_bias", G.T_BOOL, False)),
    ("no-max-symbols", "tdt", lambda w: w.remove("stt.parakeet.tdt.max_symbols")),
    ("claims-streaming", "rnnt", lambda w: set_kv(w, "stt.capability.streaming", G.T_BOOL, True)),
    ("prompts-off", "ctc", lambda w: (set_kv(w, "stt.parakeet.prompt.num_prompts", G.T_UINT32, 0),
                                      set_kv(w, "stt.parakeet.prompt.dictionary.locales", G.T_ARRAY, ["fr"],
                                             G.T_STRING))),
]


def write_variants(out):
    models = {h: R.Model("small", h, s) for h, s in CASES.items()}
    with open(os.path.join(out, "refusals.txt"), "w") as f:
        for name, head, change, status, message in REFUSALS:
            w = models[head].writer(variant="%s-test" % head)
            change(w)
            w.write(os.path.join(out, "refuse-%s.gguf" % name))
            f.write("%s|%d|%s\n" % (name, status, message))
    with open(os.path.join(out, "accepts.txt"), "w") as f:
        for name, head, change in ACCEPTS:
            w = models[head].writer(variant="%s-test" % head)
            change(w)
            w.write(os.path.join(out, "accept-%s.gguf" % name))
            f.write("%s\n" % name)


def close(a, b, path=""):
    if isinstance(a, dict):
        return all(close(a[k], b.get(k), path + "." + k) for k in a) and set(a) == set(b)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(close(x, y, path) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return abs(a - b) <= 1e-4 * max(1.0, abs(a))
    return a == b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wav")
    ap.add_argument("--goldens")
    ap.add_argument("--out")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--search", metavar="HEAD")
    ap.add_argument("--geometry")
    ap.add_argument("--head", default="tdt")
    ap.add_argument("--model-out")
    ap.add_argument("--cache-aware", action="store_true", help="a chunked_limited model that streams")
    ap.add_argument("--multitalker", action="store_true",
                    help="with speaker kernels and the released sortformer geometry embedded")
    ap.add_argument("--fuzz-seed", metavar="FILE", help="write the multi-talker seed of the model-load fuzzer")
    ap.add_argument("--wtype", default="f32", choices=["f32", "q8_0"],
                    help="storage of the encoder's linear weights in a --geometry model")
    ap.add_argument("--blank-bias", type=float, default=8.0,
                    help="added to an RNN-T head's blank logit in a --geometry model: lower values make "
                         "the random decoder emit tokens more often")
    ap.add_argument("--normalize", default="per_feature", choices=["per_feature", "none"],
                    help="feature normalisation of a --geometry model (\"none\" as in models trained to "
                         "stream, whose features do not depend on the audio still to come)")
    a = ap.parse_args()
    if a.fuzz_seed:
        write_fuzz_seed(a.fuzz_seed)
        return 0
    if a.geometry:
        ca = dict(CACHE_AWARE, left=70, right=1, choices=[(70, 1), (70, 0)]) if a.cache_aware else None
        kernels = dict(bg=True) if a.multitalker else None
        m = R.Model(a.geometry, a.head, 1, blank_bias=a.blank_bias, cache_aware=ca, torch_weights=False,
                    speaker_kernels=kernels)
        m.normalize = a.normalize
        w = m.writer(variant="%s-%s%s" % (a.head, a.geometry, "-mt" if a.multitalker else ""))
        if a.wtype == "q8_0":
            quantize_encoder_matrices(w)
        if a.multitalker:
            SF = load_sortformer_tools()
            w.bool("stt.parakeet.diarizer.embedded", True)
            sw = sys.modules["sortformer_ref"].Model("real", SF.SEED, torch_weights=False).writer()
            w.kv += [e for e in sw.kv if e[0].startswith("stt.sortformer.")]
            for name, extents, gtype, data in sw.tensors:
                w.tensor("sortformer." + name, extents, gtype, data)
        w.write(a.model_out)
        return 0
    samples = read_wav(a.wav)
    if a.search:
        for seed in range(1, 40):
            m = R.Model("small", a.search, seed)
            toks, gap = m.decode(m.encode(R.log_mel(samples, m.g["num_mels"])))
            print(seed, len(toks), round(gap, 4))
        return 0
    if a.out:
        os.makedirs(a.out, exist_ok=True)
    got = {head: run_case(head, seed, samples, a.out) for head, seed in CASES.items()}
    got["buffered"] = run_stream_case(samples, a.out)
    got["cache_aware"] = run_cache_case(samples, a.out)
    got["multitalker"] = run_multitalker_case(samples, a.out)
    got["multitalker_diarized"] = run_embedded_case(samples, a.out)
    if a.out:
        write_variants(a.out)
    if a.update:
        with open(a.goldens, "w") as f:
            json.dump(got, f, indent=1)
            f.write("\n")
    elif a.check:
        with open(a.goldens) as f:
            want = json.load(f)
        for head in list(CASES) + ["buffered", "cache_aware", "multitalker", "multitalker_diarized"]:
            if not close(want[head], got[head]):
                print("parakeet reference drifted from the goldens for head %s" % head, file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
