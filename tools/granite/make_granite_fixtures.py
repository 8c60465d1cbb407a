#!/usr/bin/env python3
"""Writes the Granite speech test models and their reference outputs into one folder.

    make_granite_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/granite/goldens.json --out <build folder>/granite_fixtures --check

For each model file and input: the reference's stacked mel features, encoder output, audio
embeddings and first-step logits (full arrays in the folder, digests in the committed goldens.json)
and the greedy tokens with their text. --check compares against goldens.json, --update rewrites it.
--seed-model writes only the smallest model, the model-file fuzzer's seed. --real-model writes a
model of the published encoder and projector geometry for the speed bench. A stamp with a digest
of the tools and inputs skips the work when nothing changed.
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
import granite_ref as R  # noqa: E402
import reference_checks as RC  # noqa: E402
from reference_checks import compare, read_wav  # noqa: E402
from gguf_write import GGUFWriter, T_STRING, T_INT32, T_FLOAT32, GGML_F32, GGML_F16  # noqa: E402

SEED = 23
STOP_STEP = 8
N_SAMPLE = 48

# name: (what it changes, whether the loader accepts it)
MUTATIONS = {
    "no_roles": ("chat template without <|start_of_role|>", True),
    "tied": ("tie_word_embeddings true with dec.output.weight still present", True),
    "caps": ("word_timestamps, speaker_diarization true and translate false", True),
    "swish": ("decoder hidden_act swish", True),
    "act_gelu": ("decoder hidden_act gelu", False),
    "prj_relu": ("projector hidden_act relu", False),
    "pos_rel": ("projector position_embedding_type relative", False),
    "enc_heads": ("encoder n_heads 3 (hidden 32, head_dim 8)", False),
    "context_big": ("context_size above max_pos_emb", False),
    "cat_width": ("cat_hidden_layers [1, 2] against the width of one", False),
    "cat_range": ("cat_hidden_layers entry equal to n_layers", False),
    "cat_zero": ("cat_hidden_layers [0]", False),
    "cat_type": ("cat_hidden_layers stored as floats", False),
    "prj_div": ("projector n_heads 5", False),
    "kv_div": ("decoder n_kv_heads 3", False),
    "dec_width": ("decoder head_dim 8 (hidden 64, 4 heads)", False),
    "mult_zero": ("residual_multiplier 0", False),
    "fe_raw": ("stt.frontend.type raw", False),
    "fe_norm": ("stt.frontend.normalize per_feature", False),
    "fe_slaney": ("stt.frontend.mel_norm slaney", False),
    "input_dim": ("encoder input_dim 30 against 16 mels", False),
    "window_zero": ("window_size 0", False),
    "kernel_even": ("conv_kernel_size 4", False),
    "vocab_plus_one": ("decoder vocab_size one above the tokenizer's", False),
    "no_audio_token": ("tokenizer without <|audio|>", False),
    "no_eos": ("tokenizer without an eos id", False),
    "missing_key": ("stt.granite.decoder.head_dim left out", False),
    "layers_int32": ("encoder n_layers stored as int32", False),
    "optional_wrong": ("stt.frontend.pad_mode stored as u32", False),
    "missing_tensor": ("dec.output.weight left out (untied)", False),
    "bad_shape": ("enc.ctc_proj.weight with its extents swapped", False),
    "norm_f16": ("enc.blocks.0.norm_post.weight stored as F16", False),
    "gate_up_types": ("dec.blocks.0.ffn.up.weight F16 beside an F32 gate", False),
    "huge_layers": ("encoder n_layers 2^30 with the tensors of four layers", False),
    "no_tensors": ("every key, no tensor", False),
}


def digest(a):
    return RC.digest(a, N_SAMPLE)


def write_keys(w, geometry, eos, mutate=None):
    g = dict(R.GEOMETRIES[geometry])
    tokens, types, merges = R.vocabulary(g["vocab"])
    sp = R.special_ids(tokens)
    w.string("general.architecture", "granite_speech")
    w.string("general.name", "granite-test-%s" % geometry)
    w.string("stt.variant", "granite-test")
    if mutate == "caps":
        w.bool("stt.capability.word_timestamps", True)
        w.bool("stt.capability.speaker_diarization", True)
        w.bool("stt.capability.translate", False)
    e = "stt.granite.encoder."
    if mutate == "layers_int32":
        w.i32(e + "n_layers", g["enc_layers"])
    else:
        w.u32(e + "n_layers", 1 << 30 if mutate == "huge_layers" else g["enc_layers"])
    w.u32(e + "hidden", g["hidden"])
    w.u32(e + "n_heads", 3 if mutate == "enc_heads" else g["enc_heads"])
    w.u32(e + "head_dim", g["enc_head_dim"])
    w.u32(e + "input_dim", 30 if mutate == "input_dim" else 2 * g["mels"])
    w.u32(e + "output_dim", g["ctc"])
    w.u32(e + "feedforward_mult", g["ff_mult"])
    w.u32(e + "conv_kernel_size", 4 if mutate == "kernel_even" else g["kernel"])
    w.u32(e + "conv_expansion", g["expansion"])
    w.u32(e + "max_pos_emb", g["max_pos"])
    w.u32(e + "context_size", g["max_pos"] + 1 if mutate == "context_big" else g["context"])
    cat = {"cat_width": [1, 2], "cat_range": [g["enc_layers"]], "cat_zero": [0]}.get(mutate, g["cat"])
    if mutate == "cat_type":
        w.array(e + "cat_hidden_layers", T_FLOAT32, [1.0])
    elif cat:
        w.array(e + "cat_hidden_layers", T_INT32, cat)
    p = "stt.granite.projector."
    w.u32(p + "n_layers", g["prj_layers"])
    w.u32(p + "hidden", g["prj_hidden"])
    w.u32(p + "intermediate", g["prj_inter"])
    w.u32(p + "n_heads", 5 if mutate == "prj_div" else g["prj_heads"])
    w.u32(p + "encoder_hidden_size", g["hidden"] * (1 + len(g["cat"])))
    w.u32(p + "cross_attn_frequency", 1)
    w.string(p + "hidden_act", "relu" if mutate == "prj_relu" else "gelu")
    w.f32(p + "layer_norm_eps", R.PRJ_EPS)
    w.u32(p + "max_pos_emb", 2048)
    w.string(p + "position_embedding_type", "relative" if mutate == "pos_rel" else "absolute")
    d = "stt.granite.decoder."
    w.u32(d + "n_layers", g["dec_layers"])
    w.u32(d + "hidden_size", g["dec_hidden"])
    w.u32(d + "intermediate_size", g["dec_inter"])
    w.u32(d + "n_heads", g["heads"])
    w.u32(d + "n_kv_heads", 3 if mutate == "kv_div" else g["kv_heads"])
    if mutate != "missing_key":
        w.u32(d + "head_dim", 8 if mutate == "dec_width" else g["head_dim"])
    w.string(d + "hidden_act", {"swish": "swish", "act_gelu": "gelu"}.get(mutate, "silu"))
    w.f32(d + "rms_norm_eps", g["eps"])
    w.f32(d + "rope_theta", g["theta"])
    w.u32(d + "max_position_embeddings", g["max_positions"])
    w.bool(d + "tie_word_embeddings", g["tied"] or mutate == "tied")
    w.u32(d + "vocab_size", g["vocab"] + (1 if mutate == "vocab_plus_one" else 0))
    w.f32(d + "embedding_multiplier", g["emb_mult"])
    w.f32(d + "logits_scaling", g["logits_scaling"])
    w.f32(d + "attention_multiplier", g["attn_mult"])
    w.f32(d + "residual_multiplier", 0.0 if mutate == "mult_zero" else g["residual_mult"])
    w.u32("stt.granite.audio_token_id", sp["<|audio|>"])
    w.u32("stt.granite.downsample_rate", g["downsample"])
    w.u32("stt.granite.window_size", 0 if mutate == "window_zero" else g["window"])
    w.string("stt.frontend.type", "raw" if mutate == "fe_raw" else "mel")
    w.u32("stt.frontend.num_mels", g["mels"])
    w.u32("stt.frontend.sample_rate", 16000)
    w.u32("stt.frontend.n_fft", R.N_FFT)
    w.u32("stt.frontend.win_length", R.WIN)
    w.u32("stt.frontend.hop_length", R.HOP)
    w.string("stt.frontend.window", "hann_periodic")
    w.string("stt.frontend.normalize", "per_feature" if mutate == "fe_norm" else "per_utterance")
    w.f32("stt.frontend.dither", 0.0)
    w.f32("stt.frontend.pre_emphasis", 0.0)
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", 8000.0)
    if mutate == "optional_wrong":
        w.u32("stt.frontend.pad_mode", 1)
    else:
        w.string("stt.frontend.pad_mode", "reflect")
    w.string("stt.frontend.mel_norm", "slaney" if mutate == "fe_slaney" else "htk")
    w.bool("stt.frontend.center", True)

    toks = list(tokens)
    if mutate == "no_audio_token":
        toks[sp["<|audio|>"]] = "<|audio_gone|>"
    w.string("tokenizer.ggml.model", "gpt2")
    w.string("tokenizer.ggml.pre", "gpt2")
    w.array("tokenizer.ggml.tokens", T_STRING, toks)
    w.array("tokenizer.ggml.token_type", T_INT32, types)
    w.array("tokenizer.ggml.merges", T_STRING, merges)
    w.u32("tokenizer.ggml.bos_token_id", sp["<|end_of_text|>"])
    if mutate != "no_eos":
        w.u32("tokenizer.ggml.eos_token_id", eos)
    w.string("tokenizer.chat_template", "{{ messages }}" if mutate == "no_roles" else R.CHAT_TEMPLATE)


def write_gguf(path, weights, geometry, wtype, eos, mutate=None, consume=False):
    """consume: take the tensors out of `weights` while writing, so a large model is held only once."""
    g = dict(R.GEOMETRIES[geometry])
    w = GGUFWriter()
    write_keys(w, geometry, eos, mutate)
    fb = R.Q.filterbank(g["mels"])
    w.tensor("frontend.mel_filterbank", [fb.shape[1], fb.shape[0]], GGML_F32, fb.astype("<f4").tobytes())
    win = R.Q.window()
    w.tensor("frontend.window", [len(win)], GGML_F32, win.astype("<f4").tobytes())
    for name in list(weights):
        t = weights.pop(name) if consume else weights[name]
        if mutate == "no_tensors":
            break
        if mutate == "missing_tensor" and name == "dec.output.weight":
            continue
        a = t.detach().numpy()
        ext = list(reversed(a.shape))
        if mutate == "bad_shape" and name == "enc.ctc_proj.weight":
            ext = [ext[1], ext[0]]
        f16 = (wtype == "f16" and R.is_matrix(name)) or \
            (mutate == "norm_f16" and name == "enc.blocks.0.norm_post.weight") or \
            (mutate == "gate_up_types" and name == "dec.blocks.0.ffn.up.weight")
        if f16:
            w.tensor(name, ext, GGML_F16, np.ascontiguousarray(a.astype("<f2", copy=False)).reshape(-1).view(np.uint8))
        else:
            w.tensor(name, ext, GGML_F32, np.ascontiguousarray(a.astype("<f4", copy=False)).reshape(-1).view(np.uint8))
    w.write(path)


def outputs(out, stem, ref, tokens, audio, eos, roles=True):
    mel, stacked = R.features(audio, ref.g["mels"])
    prefix, suffix = R.prompt(tokens, roles)
    with torch.no_grad():
        enc = ref.encode(stacked)
        emb = ref.project(enc)
        toks, first, ended, gap = ref.greedy(emb, prefix, suffix, eos)
    stacked.astype("<f4").tofile(os.path.join(out, stem + ".mel.f32"))
    enc.numpy().astype("<f4").tofile(os.path.join(out, stem + ".enc.f32"))
    emb.numpy().astype("<f4").tofile(os.path.join(out, stem + ".audio.f32"))
    first.numpy().astype("<f4").tofile(os.path.join(out, stem + ".logits.f32"))
    gen = toks[:-1] if ended else toks
    raw = R.detokenize(tokens, gen)
    with open(os.path.join(out, stem + ".text"), "wb") as f:
        f.write(raw)
    rec = dict(tokens=toks, ended=ended, n_frames=int(stacked.shape[0]), n_audio=int(emb.shape[0]),
               prompt_len=len(prefix) + len(suffix), prefix_len=len(prefix), min_gap=gap)
    with open(os.path.join(out, stem + ".json"), "w") as f:
        json.dump(rec, f)
    rec = dict(rec)
    rec["mel"] = digest(stacked)
    rec["enc"] = digest(enc.numpy())
    rec["audio"] = digest(emb.numpy())
    rec["logits"] = digest(first.numpy())
    return rec


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wav")
    ap.add_argument("--goldens")
    ap.add_argument("--out")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--seed-model", help="write only the smallest model (a fuzzing seed) to this path")
    ap.add_argument("--real-model", help="write the bench model (published encoder and projector, F16) here")
    a = ap.parse_args()
    torch.set_num_threads(2)
    if a.seed_model:
        tokens, _, _ = R.vocabulary(R.GEOMETRIES["nano"]["vocab"])
        write_gguf(a.seed_model, R.make_weights("nano", SEED), "nano", "f32",
                   R.special_ids(tokens)["<|end_of_text|>"])
        return
    if a.real_model:
        tokens, _, _ = R.vocabulary(R.GEOMETRIES["bench"]["vocab"])
        os.makedirs(os.path.dirname(os.path.abspath(a.real_model)), exist_ok=True)
        write_gguf(a.real_model, R.make_weights("bench", SEED, torch.float16), "bench", "f16",
                   R.special_ids(tokens)["<|end_of_text|>"], consume=True)
        return
    os.makedirs(a.out, exist_ok=True)
    h = hashlib.sha256()
    for p in sorted(os.listdir(HERE)):
        if p.endswith(".py"):
            with open(os.path.join(HERE, p), "rb") as f:
                h.update(f.read())
    for p in (a.wav, a.goldens, os.path.join(HERE, "..", "qwen3_asr", "qwen3_asr_ref.py")):
        if p and os.path.exists(p):
            with open(p, "rb") as f:
                h.update(f.read())
    stamp_text = h.hexdigest() + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("granite fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = read_wav(a.wav)
    inputs = {"speech": speech, "short": speech[8000:24000].copy()}
    for name, audio in inputs.items():
        audio.astype("<f4").tofile(os.path.join(a.out, "%s.f32" % name))

    g = R.GEOMETRIES["micro"]
    tokens, _, _ = R.vocabulary(g["vocab"])
    sp = R.special_ids(tokens)
    weights = R.make_weights("micro", SEED)
    ref32 = R.Reference(R.storage_roundtrip(weights, "f32"), "micro")
    ref16 = R.Reference(R.storage_roundtrip(weights, "f16"), "micro")
    goldens = {}
    # The plain model's end token is never produced, so its decodes run to the generation budget.
    never = sp["<|pad|>"]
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
        goldens["micro-%s-speech" % name] = outputs(a.out, "micro-%s-speech" % name, ref32, tokens, speech, eos)
        goldens["micro-%s-speech" % name]["eos"] = eos
    goldens["micro-plain-speech"] = outputs(a.out, "micro-plain-speech", ref32, tokens, speech, stop, roles=False)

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
