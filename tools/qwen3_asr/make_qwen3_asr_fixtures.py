#!/usr/bin/env python3
"""Writes the Qwen3-ASR test models and their reference outputs into one folder.

    make_qwen3_asr_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/qwen3_asr/goldens.json --out <build folder>/qwen3_asr_fixtures --check

For each model file and input: the reference's log-mel features, encoder output and first-step
logits (full arrays in the folder, digests in the committed goldens.json) and the greedy tokens with
their text. --check compares against goldens.json, --update rewrites it. --seed-model writes only
the smallest model, the model-file fuzzer's seed. A stamp with a digest of the tools
and inputs skips the work when nothing changed.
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
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import qwen3_asr_ref as R  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
import reference_checks as RC  # noqa: E402
from reference_checks import compare, read_wav  # noqa: E402
from gguf_write import GGUFWriter, T_STRING, T_INT32, GGML_F32, GGML_F16  # noqa: E402

SEED = 11
STOP_STEP = 10
N_SAMPLE = 48

# name: (what it changes, whether the loader accepts it)
MUTATIONS = {
    "swish": ("decoder hidden_act swish", True),
    "act_gelu": ("decoder hidden_act gelu", False),
    "enc_relu": ("encoder activation relu", False),
    "sections_sum": ("mrope sections 4/4/4 (sum 12, head_dim/2 8)", False),
    "sections_other": ("mrope sections 4/2/2 (sum 8)", True),
    "not_interleaved": ("rope_mrope_interleaved false", False),
    "untied": ("tie_word_embeddings false", False),
    "raw_frontend": ("stt.frontend.type raw", False),
    "n_samples_string": ("stt.frontend.n_samples stored as a string", False),
    "optional_present": ("chunk_length, n_samples and nb_max_frames present", True),
    "vocab_plus_one": ("decoder vocab_size one above the tokenizer's", False),
    "no_im_end": ("tokenizer without <|im_end|>", False),
    "no_eos": ("tokenizer without an eos id", False),
    "kv_heads_3": ("n_kv_heads 3 (4 heads)", False),
    "output_dim": ("encoder output_dim 32", False),
    "mels_mismatch": ("frontend num_mels 40 against 32 encoder mel bins", False),
    "audio_id_range": ("audio_token_id = vocab_size", False),
    "missing_key": ("stt.qwen3_asr.decoder.head_dim left out", False),
    "layers_int32": ("encoder n_layers stored as int32", False),
    "missing_tensor": ("dec.output_norm.weight left out", False),
    "bad_shape": ("enc.conv_out.weight with its extents swapped", False),
    "norm_f16": ("enc.ln_post.weight stored as F16", False),
    "gate_up_types": ("dec.blocks.0.ffn.up.weight F16 beside an F32 gate", False),
    "embd_short": ("dec.token_embd.weight one row short", False),
    "huge_layers": ("decoder n_layers 2^30 with the tensors of two layers", False),
    "no_tensors": ("every key, no tensor", False),
    "window_zero": ("encoder n_window 0", False),
    "empty_variant": ("stt.variant empty", True),
}


def digest(a):
    return RC.digest(a, N_SAMPLE)


def write_keys(w, geometry, eos, mutate=None):
    """Every key/value of a model file into the writer w."""
    g = dict(R.GEOMETRIES[geometry])
    tokens, types, merges = R.vocabulary(g["vocab"])
    w.string("general.architecture", "qwen3_asr")
    w.string("general.name", "qwen3-asr-test-%s" % geometry)
    w.string("stt.variant", "" if mutate == "empty_variant" else "qwen3-asr-test")
    p = "stt.qwen3_asr."
    if mutate == "layers_int32":
        w.i32(p + "encoder.n_layers", g["enc_layers"])
    else:
        w.u32(p + "encoder.n_layers", g["enc_layers"])
    w.u32(p + "encoder.d_model", g["d_model"])
    w.u32(p + "encoder.n_heads", g["enc_heads"])
    w.u32(p + "encoder.ffn_dim", g["enc_ffn"])
    w.u32(p + "encoder.num_mel_bins", g["mels"])
    w.u32(p + "encoder.downsample_hidden", g["dh"])
    w.u32(p + "encoder.output_dim", 32 if mutate == "output_dim" else g["hidden"])
    w.u32(p + "encoder.max_source_positions", 1500)
    w.u32(p + "encoder.n_window", 0 if mutate == "window_zero" else g["n_window"])
    w.u32(p + "encoder.n_window_infer", 800)
    w.u32(p + "encoder.conv_chunksize", 500)
    w.string(p + "encoder.activation", "relu" if mutate == "enc_relu" else "gelu")
    w.u32(p + "decoder.n_layers", 1 << 30 if mutate == "huge_layers" else g["dec_layers"])
    w.u32(p + "decoder.hidden_size", g["hidden"])
    w.u32(p + "decoder.intermediate_size", g["inter"])
    w.u32(p + "decoder.n_heads", g["heads"])
    w.u32(p + "decoder.n_kv_heads", 3 if mutate == "kv_heads_3" else g["kv_heads"])
    if mutate != "missing_key":
        w.u32(p + "decoder.head_dim", g["head_dim"])
    w.string(p + "decoder.hidden_act", {"swish": "swish", "act_gelu": "gelu"}.get(mutate, "silu"))
    w.f32(p + "decoder.rms_norm_eps", g["eps"])
    w.f32(p + "decoder.rope_theta", g["theta"])
    sec = {"sections_sum": (4, 4, 4), "sections_other": (4, 2, 2)}.get(mutate, g["sections"])
    w.u32(p + "decoder.rope_mrope_section_t", sec[0])
    w.u32(p + "decoder.rope_mrope_section_h", sec[1])
    w.u32(p + "decoder.rope_mrope_section_w", sec[2])
    w.bool(p + "decoder.rope_mrope_interleaved", mutate != "not_interleaved")
    w.u32(p + "decoder.max_position_embeddings", g["max_pos"])
    w.bool(p + "decoder.tie_word_embeddings", mutate != "untied")
    w.u32(p + "decoder.vocab_size", g["vocab"] + (1 if mutate == "vocab_plus_one" else 0))
    c = R.chat_ids(tokens)
    w.u32(p + "audio_token_id", g["vocab"] if mutate == "audio_id_range" else c["audio"])
    w.u32(p + "audio_start_token_id", c["audio_start"])
    w.u32(p + "audio_end_token_id", c["audio_end"])
    w.string("stt.frontend.type", "raw" if mutate == "raw_frontend" else "mel")
    w.u32("stt.frontend.num_mels", 40 if mutate == "mels_mismatch" else g["mels"])
    w.u32("stt.frontend.sample_rate", 16000)
    w.u32("stt.frontend.n_fft", R.N_FFT)
    w.u32("stt.frontend.win_length", R.WIN)
    w.u32("stt.frontend.hop_length", R.HOP)
    w.string("stt.frontend.window", "hann_periodic")
    w.string("stt.frontend.normalize", "per_utterance")
    w.f32("stt.frontend.dither", 0.0)
    w.f32("stt.frontend.pre_emphasis", 0.0)
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", 8000.0)
    w.string("stt.frontend.pad_mode", "reflect")
    if mutate == "n_samples_string":
        w.string("stt.frontend.n_samples", "480000")
    if mutate == "optional_present":
        w.u32("stt.frontend.chunk_length", 30)
        w.u32("stt.frontend.n_samples", 480000)
        w.u32("stt.frontend.nb_max_frames", 3000)

    toks = list(tokens)
    if mutate == "no_im_end":
        toks[c["im_end"]] = "<|im_stop|>"
    w.string("tokenizer.ggml.model", "gpt2")
    w.string("tokenizer.ggml.pre", "qwen2")
    w.array("tokenizer.ggml.tokens", T_STRING, toks)
    w.array("tokenizer.ggml.token_type", T_INT32, types)
    w.array("tokenizer.ggml.merges", T_STRING, merges)
    w.u32("tokenizer.ggml.bos_token_id", c["endoftext"])
    if mutate != "no_eos":
        w.u32("tokenizer.ggml.eos_token_id", eos)
    w.string("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}")


def write_gguf(path, weights, geometry, wtype, eos, mutate=None):
    g = dict(R.GEOMETRIES[geometry])
    w = GGUFWriter()
    write_keys(w, geometry, eos, mutate)
    n_mels = g["mels"]
    fb = R.filterbank(n_mels)
    w.tensor("frontend.mel_filterbank", [fb.shape[1], fb.shape[0]], GGML_F32, fb.astype("<f4").tobytes())
    win = R.window()
    w.tensor("frontend.window", [len(win)], GGML_F32, win.astype("<f4").tobytes())
    for name, t in weights.items():
        if mutate == "no_tensors":
            break
        if mutate == "missing_tensor" and name == "dec.output_norm.weight":
            continue
        a = t.detach().numpy()
        ext = list(reversed(a.shape))
        if mutate == "bad_shape" and name == "enc.conv_out.weight":
            ext = [ext[1], ext[0]]
        if mutate == "embd_short" and name == "dec.token_embd.weight":
            a = a[:-1]
            ext = list(reversed(a.shape))
        f16 = (wtype == "f16" and R.is_matrix(name)) or (mutate == "norm_f16" and name == "enc.ln_post.weight") or \
              (mutate == "gate_up_types" and name == "dec.blocks.0.ffn.up.weight")
        if f16:
            w.tensor(name, ext, GGML_F16, np.ascontiguousarray(a.astype("<f2")).tobytes())
        else:
            w.tensor(name, ext, GGML_F32, np.ascontiguousarray(a.astype("<f4")).tobytes())
    w.write(path)


def outputs(out, stem, ref, tokens, audio, eos, hint_name=None):
    fb = R.filterbank(ref.g["mels"])
    mel = R.log_mel(audio, fb, R.window())
    with torch.no_grad():
        enc = ref.encode(mel)
        c = R.chat_ids(tokens)
        hint = R.hint_ids(tokens, hint_name) if hint_name else None
        ids = R.prompt(c, enc.shape[0], hint)
        toks, first, ended, gap = ref.greedy(enc, ids, eos)
    mel.astype("<f4").tofile(os.path.join(out, stem + ".mel.f32"))
    enc.numpy().astype("<f4").tofile(os.path.join(out, stem + ".enc.f32"))
    first.numpy().astype("<f4").tofile(os.path.join(out, stem + ".logits.f32"))
    gen = toks[:-1] if ended else toks
    raw = R.detokenize(tokens, gen)
    rec = dict(tokens=toks, ended=ended, n_audio=int(enc.shape[0]), n_frames=int(mel.shape[1]),
               prompt_len=len(ids), raw_text=raw, min_gap=gap)
    with open(os.path.join(out, stem + ".json"), "w") as f:
        json.dump(rec, f)
    # Without a hint the transcript carries no marker: the text is the raw text.
    with open(os.path.join(out, stem + ".text"), "w", encoding="utf-8") as f:
        f.write(raw)
    rec = dict(rec)
    rec["mel"] = digest(mel)
    rec["enc"] = digest(enc.numpy())
    rec["logits"] = digest(first.numpy())
    return rec


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wav", required=True)
    ap.add_argument("--goldens")
    ap.add_argument("--out", required=True)
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--seed-model", help="write only the smallest model (a fuzzing seed) to this path")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    torch.set_num_threads(2)
    if a.seed_model:
        tokens, _, _ = R.vocabulary(R.GEOMETRIES["nano"]["vocab"])
        write_gguf(a.seed_model, R.make_weights("nano", SEED), "nano", "f32", R.chat_ids(tokens)["im_end"])
        return
    h = hashlib.sha256()
    for p in sorted(os.listdir(HERE)):
        if p.endswith(".py"):
            with open(os.path.join(HERE, p), "rb") as f:
                h.update(f.read())
    for p in (a.wav, a.goldens):
        if p and os.path.exists(p):
            with open(p, "rb") as f:
                h.update(f.read())
    stamp_text = h.hexdigest() + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("qwen3_asr fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = read_wav(a.wav)
    inputs = {"speech": speech, "short": speech[8000:24000].copy()}
    for name, audio in inputs.items():
        audio.astype("<f4").tofile(os.path.join(a.out, "%s.f32" % name))

    g = R.GEOMETRIES["micro"]
    tokens, _, _ = R.vocabulary(g["vocab"])
    c = R.chat_ids(tokens)
    weights = R.make_weights("micro", SEED)
    ref32 = R.Reference(R.storage_roundtrip(weights, "f32"), "micro")
    ref16 = R.Reference(R.storage_roundtrip(weights, "f16"), "micro")
    goldens = {}
    # The plain model's end token is never produced, so its decodes run to the generation budget.
    never = c["endoftext"]
    write_gguf(os.path.join(a.out, "micro-f32.gguf"), weights, "micro", "f32", never)
    write_gguf(os.path.join(a.out, "micro-f16.gguf"), weights, "micro", "f16", never)
    for inp, audio in inputs.items():
        goldens["micro-f32-" + inp] = outputs(a.out, "micro-f32-" + inp, ref32, tokens, audio, never)
    goldens["micro-f16-speech"] = outputs(a.out, "micro-f16-speech", ref16, tokens, speech, never)
    free = goldens["micro-f32-speech"]["tokens"]
    assert never not in free, "the budget model's end token came out"
    # An end token that first comes out at STOP_STEP, and the very first token.
    stop = next(t for i, t in enumerate(free) if i >= STOP_STEP and t not in free[:i])
    for name, eos in (("stops", stop), ("first", free[0])):
        write_gguf(os.path.join(a.out, "micro-%s.gguf" % name), weights, "micro", "f32", eos)
        for inp, audio in inputs.items():
            goldens["micro-%s-%s" % (name, inp)] = outputs(a.out, "micro-%s-%s" % (name, inp), ref32, tokens,
                                                           audio, eos)
        goldens["micro-%s-speech" % name]["eos"] = eos
    goldens["micro-stops-speech-en"] = outputs(a.out, "micro-stops-speech-en", ref32, tokens, speech, stop,
                                               "English")
    goldens["micro-stops-speech-en"]["hint"] = R.hint_ids(tokens, "English")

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
        diffs = list(compare(goldens, want))
        for d in diffs[:20]:
            print("drift:", d, file=sys.stderr)
        if diffs:
            sys.exit(1)
    with open(stamp, "w") as f:
        f.write(stamp_text)


if __name__ == "__main__":
    main()
