#!/usr/bin/env python3
"""Writes the Voxtral test models and their reference outputs into one folder.

    make_voxtral_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/voxtral/goldens.json --out <build folder>/voxtral_fixtures --check

For each model file and input: the reference's log-mel features, audio embeddings and first-step
logits (full arrays in the folder, digests in the committed goldens.json) and the greedy tokens with
their text. --check compares against goldens.json, --update rewrites it; --seed-model writes only
the smallest model, the model-file fuzzer's seed. A stamp with a digest of the tools and inputs skips
the work when nothing changed.
"""

import argparse
import hashlib
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import voxtral_ref as R  # noqa: E402
import qwen3_asr_ref as Q  # noqa: E402
import make_qwen3_asr_fixtures as QF  # noqa: E402
from gguf_write import GGUFWriter, T_STRING, T_INT32, GGML_F32, GGML_F16  # noqa: E402

SEED = 7
STOP_STEP = 10

# name: (what it changes, whether the loader accepts it)
MUTATIONS = {
    "swish": ("decoder hidden_act swish", True),
    "act_gelu": ("decoder hidden_act gelu", False),
    "head_dim": ("encoder head_dim 16 against d_model/n_heads 8", False),
    "input_dim": ("projector input_dim 96", False),
    "positions_odd": ("max_source_positions 50, not a multiple of the downsample factor 4", False),
    "proj_relu": ("projector hidden_act relu", False),
    "raw_frontend": ("stt.frontend.type raw", False),
    "n_samples_string": ("stt.frontend.n_samples stored as a string", False),
    "no_window_keys": ("chunk_length, n_samples and nb_max_frames absent (30 s windows)", False),
    "vocab_plus_one": ("decoder vocab_size one above the tokenizer's", False),
    "no_transcribe": ("tokenizer without [TRANSCRIBE]", False),
    "no_eos": ("tokenizer without an eos id", False),
    "missing_output": ("dec.output.weight left out (tie_word_embeddings true)", False),
    "gate_up_types": ("dec.blocks.0.ffn.up.weight F16 beside an F32 gate", False),
    "bad_shape": ("proj.linear_1.weight with its extents swapped", False),
    "huge_layers": ("encoder n_layers 2^30 with the tensors of two layers", False),
    "mels_mismatch": ("frontend num_mels 40 against 32 encoder mel bins", False),
    "empty_variant": ("stt.variant empty", True),
    "kv_heads_3": ("decoder n_kv_heads 3 (4 heads)", False),
}


def write_gguf(path, weights, geometry, wtype, eos, mutate=None):
    g = R.GEOMETRIES[geometry]
    w = GGUFWriter()
    write_keys(w, geometry, eos, mutate)
    fb = Q.filterbank(g["mels"])
    w.tensor("frontend.mel_filterbank", [fb.shape[1], fb.shape[0]], GGML_F32, fb.astype("<f4").tobytes())
    win = Q.window()
    w.tensor("frontend.window", [len(win)], GGML_F32, win.astype("<f4").tobytes())
    for name, t in weights.items():
        if mutate == "missing_output" and name == "dec.output.weight":
            continue
        a = t.detach().numpy()
        ext = list(reversed(a.shape))
        if mutate == "bad_shape" and name == "proj.linear_1.weight":
            ext = [ext[1], ext[0]]
        f16 = (wtype == "f16" and R.is_matrix(name)) or (mutate == "gate_up_types" and
                                                          name == "dec.blocks.0.ffn.up.weight")
        if f16:
            w.tensor(name, ext, GGML_F16, np.ascontiguousarray(a.astype("<f2")).tobytes())
        else:
            w.tensor(name, ext, GGML_F32, np.ascontiguousarray(a.astype("<f4")).tobytes())
    w.write(path)


def write_keys(w, geometry, eos, mutate=None):
    """Every key/value of a model file into the writer w."""
    g = R.GEOMETRIES[geometry]
    tokens, types, merges = R.vocabulary(g["vocab"])
    c = R.control_ids(tokens)
    w.string("general.architecture", "voxtral")
    w.string("general.name", "voxtral-test-%s" % geometry)
    w.string("stt.variant", "" if mutate == "empty_variant" else "voxtral-test")
    p = "stt.voxtral."
    w.u32(p + "encoder.n_layers", 1 << 30 if mutate == "huge_layers" else g["enc_layers"])
    w.u32(p + "encoder.d_model", g["d_model"])
    w.u32(p + "encoder.n_heads", g["enc_heads"])
    w.u32(p + "encoder.head_dim", 16 if mutate == "head_dim" else g["d_model"] // g["enc_heads"])
    w.u32(p + "encoder.ffn_dim", g["enc_ffn"])
    w.u32(p + "encoder.num_mel_bins", g["mels"])
    w.u32(p + "encoder.max_source_positions", 50 if mutate == "positions_odd" else g["positions"])
    w.string(p + "encoder.activation", "gelu")
    w.u32(p + "projector.downsample_factor", g["downsample"])
    w.u32(p + "projector.input_dim", 96 if mutate == "input_dim" else g["d_model"] * g["downsample"])
    w.string(p + "projector.hidden_act", "relu" if mutate == "proj_relu" else "gelu")
    w.u32(p + "decoder.n_layers", g["dec_layers"])
    w.u32(p + "decoder.hidden_size", g["hidden"])
    w.u32(p + "decoder.intermediate_size", g["inter"])
    w.u32(p + "decoder.n_heads", g["heads"])
    w.u32(p + "decoder.n_kv_heads", 3 if mutate == "kv_heads_3" else g["kv_heads"])
    w.u32(p + "decoder.head_dim", g["head_dim"])
    w.string(p + "decoder.hidden_act", {"swish": "swish", "act_gelu": "gelu"}.get(mutate, "silu"))
    w.f32(p + "decoder.rms_norm_eps", g["eps"])
    w.f32(p + "decoder.rope_theta", g["theta"])
    w.u32(p + "decoder.max_position_embeddings", g["max_pos"])
    w.bool(p + "decoder.tie_word_embeddings", mutate == "missing_output")
    w.u32(p + "decoder.vocab_size", g["vocab"] + (1 if mutate == "vocab_plus_one" else 0))
    w.u32(p + "audio_token_id", c["audio"])
    w.string("stt.frontend.type", "raw" if mutate == "raw_frontend" else "mel")
    w.u32("stt.frontend.num_mels", 40 if mutate == "mels_mismatch" else g["mels"])
    w.u32("stt.frontend.sample_rate", 16000)
    w.u32("stt.frontend.n_fft", Q.N_FFT)
    w.u32("stt.frontend.win_length", Q.WIN)
    w.u32("stt.frontend.hop_length", Q.HOP)
    w.string("stt.frontend.window", "hann_periodic")
    w.string("stt.frontend.normalize", "per_utterance")
    w.f32("stt.frontend.dither", 0.0)
    w.f32("stt.frontend.pre_emphasis", 0.0)
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", 8000.0)
    if mutate == "n_samples_string":
        w.string("stt.frontend.n_samples", "15360")
    elif mutate != "no_window_keys":
        w.u32("stt.frontend.n_samples", g["n_samples"])
        w.u32("stt.frontend.nb_max_frames", g["frames"])
    toks = list(tokens)
    if mutate == "no_transcribe":
        toks[c["transcribe"]] = "[TRANSCRIBE_NOT]"
    w.string("tokenizer.ggml.model", "gpt2")
    w.string("tokenizer.ggml.pre", "qwen2")
    w.array("tokenizer.ggml.tokens", T_STRING, toks)
    w.array("tokenizer.ggml.token_type", T_INT32, types)
    w.array("tokenizer.ggml.merges", T_STRING, merges)
    w.u32("tokenizer.ggml.bos_token_id", c["bos"])
    if mutate != "no_eos":
        w.u32("tokenizer.ggml.eos_token_id", eos)


def outputs(out, stem, ref, tokens, audio, eos, extra=None, translate=False):
    c = R.control_ids(tokens)
    with torch.no_grad():
        mel, n_win = ref.features(audio)
        emb = ref.encode(mel, n_win)
        n = emb.shape[0]
        ids = R.translate_prompt(c, n, extra) if translate else R.transcribe_prompt(c, n, extra or ())
        budget = min(max(n, R.GENERATION_RESERVE), ref.g["max_pos"] - len(ids))
        toks, first, ended, gap = ref.greedy(emb, ids, eos, budget)
    mel.astype("<f4").tofile(os.path.join(out, stem + ".mel.f32"))
    emb.numpy().astype("<f4").tofile(os.path.join(out, stem + ".enc.f32"))
    first.numpy().astype("<f4").tofile(os.path.join(out, stem + ".logits.f32"))
    gen = toks[:-1] if ended else toks
    raw = detok(tokens, gen)
    rec = dict(tokens=toks, ended=ended, n_audio=int(n), prompt_len=len(ids), raw_text=raw, min_gap=gap)
    with open(os.path.join(out, stem + ".json"), "w") as f:
        json.dump(rec, f)
    with open(os.path.join(out, stem + ".text"), "w", encoding="utf-8") as f:
        f.write(raw.strip())
    rec = dict(rec)
    rec["mel"] = QF.digest(mel)
    rec["enc"] = QF.digest(emb.numpy())
    rec["logits"] = QF.digest(first.numpy())
    return rec


def detok(tokens, ids):
    from whisper_ref import byte_alphabet
    inv = {ch: b for b, ch in byte_alphabet().items()}
    out = bytearray()
    for i in ids:
        t = tokens[i]
        if t in R.SPECIALS or t.startswith("<filler_"):
            out += t.encode()
        else:
            for ch in t:
                out += bytes([inv[ch]]) if ch in inv else ch.encode()
    return out.decode("utf-8", errors="replace")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wav", required=True)
    ap.add_argument("--goldens")
    ap.add_argument("--out", required=True)
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--seed-model", help="write only the smallest model (a fuzzing seed) to this path")
    a = ap.parse_args()
    torch.set_num_threads(2)
    if a.seed_model:
        tokens, _, _ = R.vocabulary(R.GEOMETRIES["nano"]["vocab"])
        write_gguf(a.seed_model, R.make_weights("nano", SEED), "nano", "f32", R.control_ids(tokens)["eos"])
        return
    os.makedirs(a.out, exist_ok=True)
    h = hashlib.sha256()
    for d in (HERE, os.path.join(HERE, "..", "qwen3_asr")):
        for p in sorted(os.listdir(d)):
            if p.endswith(".py"):
                with open(os.path.join(d, p), "rb") as f:
                    h.update(f.read())
    for p in (a.wav, a.goldens):
        if p and os.path.exists(p):
            with open(p, "rb") as f:
                h.update(f.read())
    stamp_text = h.hexdigest() + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("voxtral fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = QF.read_wav(a.wav)
    inputs = {"speech": speech, "short": speech[8000:24000].copy()}
    for name, audio in inputs.items():
        audio.astype("<f4").tofile(os.path.join(a.out, "%s.f32" % name))
    g = R.GEOMETRIES["micro"]
    tokens, _, _ = R.vocabulary(g["vocab"])
    c = R.control_ids(tokens)
    weights = R.make_weights("micro", SEED)
    ref32 = R.Reference(R.storage_roundtrip(weights, "f32"), "micro")
    ref16 = R.Reference(R.storage_roundtrip(weights, "f16"), "micro")
    goldens = {}
    never = c["unk"]
    write_gguf(os.path.join(a.out, "micro-f32.gguf"), weights, "micro", "f32", never)
    write_gguf(os.path.join(a.out, "micro-f16.gguf"), weights, "micro", "f16", never)
    goldens["micro-f32-speech"] = outputs(a.out, "micro-f32-speech", ref32, tokens, speech, never)
    goldens["micro-f16-speech"] = outputs(a.out, "micro-f16-speech", ref16, tokens, speech, never)
    free = goldens["micro-f32-speech"]["tokens"]
    assert never not in free, "the budget model's end token came out"
    stop = next(t for i, t in enumerate(free) if i >= STOP_STEP and t not in free[:i])
    for name, eos in (("stops", stop), ("first", free[0])):
        write_gguf(os.path.join(a.out, "micro-%s.gguf" % name), weights, "micro", "f32", eos)
        for inp, audio in inputs.items():
            goldens["micro-%s-%s" % (name, inp)] = outputs(a.out, "micro-%s-%s" % (name, inp), ref32, tokens, audio,
                                                           eos)
        goldens["micro-%s-speech" % name]["eos"] = eos
    lang = R.text_ids(tokens, ["lang", ":en"])
    goldens["micro-stops-speech-en"] = outputs(a.out, "micro-stops-speech-en", ref32, tokens, speech, stop, lang)
    goldens["micro-stops-speech-en"]["lang_ids"] = lang
    instr = R.text_ids(tokens, ["Translate", "\u0120this", "\u0120to", "\u0120English", "."])
    goldens["micro-stops-speech-translate"] = outputs(a.out, "micro-stops-speech-translate", ref32, tokens, speech,
                                                      stop, instr, translate=True)
    goldens["micro-stops-speech-translate"]["instruction_ids"] = instr
    for m in MUTATIONS:
        write_gguf(os.path.join(a.out, "micro-%s.gguf" % m), weights, "micro", "f32", stop, mutate=m)

    for k, rec in goldens.items():
        print("%s: %d tokens, ended=%s, audio=%d, min gap %.4f" %
              (k, len(rec["tokens"]), rec["ended"], rec["n_audio"], rec["min_gap"]))
    if a.update:
        os.makedirs(os.path.dirname(os.path.abspath(a.goldens)), exist_ok=True)
        with open(a.goldens, "w") as f:
            json.dump(goldens, f, indent=1)
    if a.check:
        with open(a.goldens) as f:
            want = json.load(f)
        diffs = list(QF.compare(goldens, want))
        for d in diffs[:20]:
            print("drift:", d, file=sys.stderr)
        if diffs:
            sys.exit(1)
    with open(stamp, "w") as f:
        f.write(stamp_text)


if __name__ == "__main__":
    main()
