#!/usr/bin/env python3
"""Writes the moss test models and their reference outputs into one folder.

    make_moss_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/moss/goldens.json --out <build folder>/moss_fixtures --check

For each model file and input: the reference's log-mel features of the last chunk, the encoder
output of the first chunk, the adaptor output, the first-step logits (full arrays in the folder,
digests in the committed goldens.json), the prompt, and the greedy tokens with their text and, for
the model whose vocabulary spells speaker tags, the speaker turns read from it. --check compares
against goldens.json, --update rewrites it. --seed-model writes only the smallest model, the
model-file fuzzer's seed, --seed-keys its keys alone. A stamp with a digest of the tools and inputs skips the work when nothing
changed.
"""

import argparse
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import moss_ref as R  # noqa: E402
import reference_checks as RC  # noqa: E402
from reference_checks import compare, read_wav  # noqa: E402
from gguf_write import GGUFWriter, T_INT32, T_STRING, T_FLOAT32, GGML_F32, GGML_F16  # noqa: E402

SEED = 23
STOP_STEP = 12
N_SAMPLE = 48
# Texts given to generated tokens of the speaker-turn model, by the order the tokens first come out.
TURN_LABELS = [(0, "[0.00][S1]"), (4, "[1.25][S2]"), (8, "[2.5]"), (9, "[2.75][S1]")]

# name: (what it changes, whether the loader accepts it)
MUTATIONS = {
    "swish": ("decoder hidden_act swish", True),
    "act_gelu": ("decoder hidden_act gelu", False),
    "enc_relu": ("encoder activation relu", False),
    "untied": ("tie_word_embeddings false", False),
    "tied_absent": ("tie_word_embeddings left out (counts as true)", True),
    "raw_frontend": ("stt.frontend.type raw", False),
    "digits_9": ("nine digit tokens", False),
    "digits_11": ("eleven digit tokens", False),
    "digits_empty": ("an empty digit-token array", False),
    "prefix_missing": ("stt.moss.prompt_prefix_tokens left out", False),
    "prefix_f32": ("stt.moss.prompt_prefix_tokens as a float array", False),
    "n_samples_string": ("stt.frontend.n_samples stored as a string", False),
    "vocab_plus_one": ("decoder vocab_size one above the tokenizer's", False),
    "no_eos": ("tokenizer without an eos id", False),
    "kv_heads_3": ("n_kv_heads 3 (4 heads)", False),
    "enc_heads_3": ("encoder n_heads 3 (d_model 64)", False),
    "adaptor_hidden_merge": ("adaptor input width hidden x merge instead of d_model x merge", False),
    "merge_zero": ("audio_merge_size 0", False),
    "mels_mismatch": ("frontend num_mels 40 against 32 encoder mel bins", False),
    "missing_key": ("stt.moss.decoder.head_dim left out", False),
    "layers_int32": ("encoder n_layers stored as int32", False),
    "missing_tensor": ("dec.output_norm.weight left out", False),
    "missing_embd": ("dec.token_embd.weight left out", False),
    "embd_short": ("dec.token_embd.weight one row short", False),
    "bad_shape": ("enc.conv.1.weight with one output channel too many", False),
    "norm_f16": ("enc.final_norm.weight stored as F16", False),
    "gate_up_types": ("dec.blocks.0.ffn.up.weight F16 beside an F32 gate", False),
    "huge_layers": ("decoder n_layers 2^30 with the tensors of two layers", False),
    "no_tensors": ("every key, no tensor", False),
    "no_frontend_tensors": ("no frontend.mel_filterbank or frontend.window", True),
    "window_short": ("frontend.window one value short", False),
    "empty_variant": ("stt.variant empty", True),
    "rate_48k": ("stt.frontend.sample_rate 48000", True),
    "few_positions": ("max_source_positions 99: a chunk's 100 encoder frames do not fit", True),
    "no_markers": ("enable_time_marker false", True),
}


def digest(a):
    return RC.digest(a, N_SAMPLE)


def write_keys(w, geometry, eos, mutate=None, tokens=None):
    g = dict(R.GEOMETRIES[geometry])
    voc, types = R.vocabulary(g["vocab"])
    tokens = tokens or voc
    c = R.ids(voc)
    w.string("general.architecture", "moss")
    w.string("general.name", "moss-test-%s" % geometry)
    w.string("stt.variant", "" if mutate == "empty_variant" else "moss-test")
    p = "stt.moss."
    if mutate == "layers_int32":
        w.i32(p + "encoder.n_layers", g["enc_layers"])
    else:
        w.u32(p + "encoder.n_layers", g["enc_layers"])
    w.u32(p + "encoder.d_model", g["d_model"])
    w.u32(p + "encoder.n_heads", 3 if mutate == "enc_heads_3" else g["enc_heads"])
    w.u32(p + "encoder.ffn_dim", g["enc_ffn"])
    w.u32(p + "encoder.num_mel_bins", g["mels"])
    w.u32(p + "encoder.max_source_positions", g["positions"] - (1 if mutate == "few_positions" else 0))
    w.string(p + "encoder.activation", "relu" if mutate == "enc_relu" else "gelu")
    merge = 0 if mutate == "merge_zero" else g["merge"]
    width = g["hidden"] if mutate == "adaptor_hidden_merge" else g["d_model"]
    w.u32(p + "adaptor.input_dim", width * g["merge"])
    w.u32(p + "audio_merge_size", merge)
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
    w.u32(p + "decoder.max_position_embeddings", g["max_pos"])
    if mutate != "tied_absent":
        w.bool(p + "decoder.tie_word_embeddings", mutate != "untied")
    w.u32(p + "decoder.vocab_size", g["vocab"] + (1 if mutate == "vocab_plus_one" else 0))
    w.u32(p + "audio_token_id", c["audio"])
    w.f32(p + "audio_tokens_per_second", g["rate"])
    w.u32(p + "time_marker_every_seconds", g["every"])
    w.bool(p + "enable_time_marker", mutate != "no_markers")
    if mutate == "prefix_f32":
        w.array(p + "prompt_prefix_tokens", T_FLOAT32, [float(x) for x in c["prefix"]])
    elif mutate != "prefix_missing":
        w.array(p + "prompt_prefix_tokens", T_INT32, c["prefix"])
    w.array(p + "prompt_suffix_tokens", T_INT32, c["suffix"])
    digits = {"digits_9": c["digits"][:9], "digits_11": c["digits"] + [c["digits"][0]], "digits_empty": []}
    w.array(p + "digit_tokens", T_INT32, digits.get(mutate, c["digits"]))
    w.string("stt.frontend.type", "raw" if mutate == "raw_frontend" else "mel")
    w.u32("stt.frontend.num_mels", 40 if mutate == "mels_mismatch" else g["mels"])
    w.u32("stt.frontend.sample_rate", 48000 if mutate == "rate_48k" else R.SAMPLE_RATE)
    w.u32("stt.frontend.n_fft", R.N_FFT)
    w.u32("stt.frontend.win_length", R.WIN)
    w.u32("stt.frontend.hop_length", R.HOP)
    w.string("stt.frontend.window", "hann_periodic")
    w.string("stt.frontend.normalize", "global")
    w.f32("stt.frontend.dither", 0.0)
    w.f32("stt.frontend.pre_emphasis", 0.0)
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", 8000.0)
    w.string("stt.frontend.pad_mode", "reflect")
    w.bool("stt.frontend.center", True)
    w.string("stt.frontend.mel_norm", "slaney")
    w.u32("stt.frontend.chunk_length", 30)
    if mutate == "n_samples_string":
        w.string("stt.frontend.n_samples", str(g["chunk"]))
    elif g["chunk"] > 0:
        w.u32("stt.frontend.n_samples", g["chunk"])
    w.string("tokenizer.ggml.model", "gpt2")
    w.string("tokenizer.ggml.pre", "qwen2")
    w.array("tokenizer.ggml.tokens", T_STRING, tokens)
    w.array("tokenizer.ggml.token_type", T_INT32, types)
    w.u32("tokenizer.ggml.bos_token_id", c["endoftext"])
    if mutate != "no_eos":
        w.u32("tokenizer.ggml.eos_token_id", eos)
    w.string("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}")


def write_gguf(path, weights, geometry, wtype, eos, mutate=None, tokens=None):
    g = dict(R.GEOMETRIES[geometry])
    w = GGUFWriter()
    write_keys(w, geometry, eos, mutate, tokens)
    if mutate not in ("no_frontend_tensors", "no_tensors"):
        fb = R.Q.filterbank(g["mels"])
        w.tensor("frontend.mel_filterbank", [fb.shape[1], fb.shape[0]], GGML_F32, fb.astype("<f4").tobytes())
        win = R.Q.window()
        if mutate == "window_short":
            win = win[:-1]
        w.tensor("frontend.window", [len(win)], GGML_F32, win.astype("<f4").tobytes())
    for name, t in weights.items():
        if mutate == "no_tensors":
            break
        if (mutate == "missing_tensor" and name == "dec.output_norm.weight") or \
           (mutate == "missing_embd" and name == "dec.token_embd.weight"):
            continue
        a = t.detach().numpy()
        if mutate == "embd_short" and name == "dec.token_embd.weight":
            a = a[:-1]
        if mutate == "adaptor_hidden_merge" and name == "adaptor.fc1.weight":
            a = np.zeros((a.shape[0], g["hidden"] * g["merge"]), dtype=np.float32)
        if mutate == "few_positions" and name == "enc.pos_emb.weight":
            a = a[:-1]
        ext = list(reversed(a.shape))
        if mutate == "bad_shape" and name == "enc.conv.1.weight":
            ext = [ext[0], ext[2], ext[1] + 1]
            a = np.zeros(list(reversed(ext)), dtype=np.float32)
        f16 = (wtype == "f16" and R.is_matrix(name)) or (mutate == "norm_f16" and name == "enc.final_norm.weight") or \
              (mutate == "gate_up_types" and name == "dec.blocks.0.ffn.up.weight")
        if f16:
            w.tensor(name, ext, GGML_F16, np.ascontiguousarray(a.astype("<f2")).tobytes())
        else:
            w.tensor(name, ext, GGML_F32, np.ascontiguousarray(a.astype("<f4")).tobytes())
    w.write(path)


def outputs(out, stem, ref, tokens, audio, eos, extra=None):
    g = ref.g
    fb, win = R.Q.filterbank(g["mels"]), R.Q.window()
    c = R.ids(tokens)
    with torch.no_grad():
        emb, mels, encs = ref.encode(audio, fb, win)
        ids, positions = R.prompt(g, c, emb.shape[0])
        max_new = min(R.budget(emb.shape[0]), g["max_pos"] - len(ids))
        toks, first, ended, gap = ref.greedy(emb, ids, positions, eos, max_new)
    mels[-1].astype("<f4").tofile(os.path.join(out, stem + ".mel.f32"))
    mels[0].astype("<f4").tofile(os.path.join(out, stem + ".mel0.f32"))
    encs[0].numpy().astype("<f4").tofile(os.path.join(out, stem + ".enc.f32"))
    emb.numpy().astype("<f4").tofile(os.path.join(out, stem + ".adaptor.f32"))
    first.numpy().astype("<f4").tofile(os.path.join(out, stem + ".logits.f32"))
    gen = toks[:-1] if ended else toks
    raw = R.detokenize(tokens, gen)
    duration = len(audio) * 1000 // R.SAMPLE_RATE
    rec = dict(tokens=toks, ended=ended, t_enc=int(emb.shape[0]), n_chunks=len(mels), prompt=ids,
               audio_positions=positions, raw_text=raw, duration_ms=duration, min_gap=gap)
    parsed = R.parse_transcript(raw, duration)
    if parsed is not None:
        segs, spk, full = parsed
        rec["turns"] = dict(text=full, segments=[list(s) for s in segs], speakers=[list(s) for s in spk])
    if extra:
        rec.update(extra)
    with open(os.path.join(out, stem + ".json"), "w") as f:
        json.dump(rec, f)
    with open(os.path.join(out, stem + ".text"), "w", encoding="utf-8") as f:
        f.write(parsed[2] if parsed is not None else raw)
    rec = dict(rec)
    rec["mel"] = digest(mels[-1])
    rec["enc"] = digest(encs[0].numpy())
    rec["adaptor"] = digest(emb.numpy())
    rec["logits"] = digest(first.numpy())
    return rec


def turn_vocabulary(tokens, generated):
    """The vocabulary with some generated tokens spelling speaker tags and time stamps."""
    order = []
    for t in generated:
        if t not in order:
            order.append(t)
    out = list(tokens)
    for rank, label in TURN_LABELS:
        out[order[rank]] = label
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wav", required=True)
    ap.add_argument("--goldens")
    ap.add_argument("--out", required=True)
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--seed-model", help="write only the smallest model (a fuzzing seed) to this path")
    ap.add_argument("--seed-keys", help="write only the smallest model's keys, without tensors, to this path")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    torch.set_num_threads(2)
    if a.seed_model or a.seed_keys:
        tokens, _ = R.vocabulary(R.GEOMETRIES["nano"]["vocab"])
        eos = R.ids(tokens)["endoftext"]
        if a.seed_model:
            write_gguf(a.seed_model, R.make_weights("nano", SEED), "nano", "f32", eos)
        if a.seed_keys:
            write_gguf(a.seed_keys, R.make_weights("nano", SEED), "nano", "f32", eos, mutate="no_tensors")
        return
    stamp_text = RC.tool_digest(HERE, [a.wav, a.goldens]) + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("moss fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = read_wav(a.wav)
    inputs = {"speech": speech, "short": speech[8000:24000].copy()}
    for name, audio in inputs.items():
        audio.astype("<f4").tofile(os.path.join(a.out, "%s.f32" % name))

    g = R.GEOMETRIES["micro"]
    tokens, _ = R.vocabulary(g["vocab"])
    c = R.ids(tokens)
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
            goldens["micro-%s-%s" % (name, inp)] = outputs(a.out, "micro-%s-%s" % (name, inp), ref32, tokens, audio,
                                                           eos, dict(eos=eos))
    # The same decode with a vocabulary in which its tokens spell speaker turns.
    stopped = goldens["micro-stops-speech"]["tokens"][:-1]
    turns = turn_vocabulary(tokens, stopped)
    write_gguf(os.path.join(a.out, "micro-turns.gguf"), weights, "micro", "f32", stop, tokens=turns)
    goldens["micro-turns-speech"] = outputs(a.out, "micro-turns-speech", ref32, turns, speech, stop, dict(eos=stop))
    assert "turns" in goldens["micro-turns-speech"], "the speaker-turn model wrote no turn"

    for m in MUTATIONS:
        write_gguf(os.path.join(a.out, "micro-%s.gguf" % m), weights, "micro", "f32", stop, mutate=m)

    for k, rec in goldens.items():
        print("%s: %d tokens, ended=%s, T_enc=%d, prompt %d, min gap %.4f" %
              (k, len(rec["tokens"]), rec["ended"], rec["t_enc"], len(rec["prompt"]), rec["min_gap"]))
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
