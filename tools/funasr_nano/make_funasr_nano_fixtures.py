#!/usr/bin/env python3
"""Writes the Fun-ASR-Nano test models and their reference outputs into one folder.

    make_funasr_nano_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/funasr_nano/goldens.json --out <build folder>/funasr_nano_fixtures --check

For each model file and input: the reference's stacked features, encoder output, adaptor output and
first-step logits (full arrays in the folder, digests in the committed goldens.json), the prompt ids
and the greedy tokens with their text. --check compares against goldens.json, --update rewrites it.
--seed-model writes only the smallest model, the model-file fuzzer's seed. A stamp with a digest of
the tools and inputs skips the work when nothing changed.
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
import funasr_nano_ref as R  # noqa: E402
import reference_checks as RC  # noqa: E402
from reference_checks import compare, read_wav  # noqa: E402
from gguf_write import GGUFWriter, T_STRING, T_INT32, GGML_F32, GGML_F16, GGML_Q8_0  # noqa: E402
from whisper_ref import quantize_q8_0  # noqa: E402

SEED = 7
STOP_STEP = 10
N_SAMPLE = 48

# name: (what it changes, whether the loader accepts it)
MUTATIONS = {
    "empty_variant": ("stt.variant empty", True),
    "swish": ("decoder activation swish", True),
    "tp_zero": ("no tp layers", True),
    "embd_q8": ("dec.token_embd.weight stored as Q8_0", True),
    "max_pos_304": ("max_position_embeddings 304", True),
    "max_pos_305": ("max_position_embeddings 305", True),
    "one_block": ("encoder n_blocks 1", False),
    "kernel_even": ("encoder kernel_size 10", False),
    "d_input": ("encoder d_input one above num_mels x lfr_m", False),
    "attention_type": ("encoder attention_type self", False),
    "ad_heads": ("adaptor n_heads 3", False),
    "ad_gelu": ("adaptor activation gelu", False),
    "kv_heads_3": ("decoder n_kv_heads 3 (4 heads)", False),
    "act_gelu": ("decoder activation gelu", False),
    "untied": ("tie_word_embeddings false", False),
    "llm_dim": ("adaptor llm_dim 32 (2 heads of 16) against hidden 64", False),
    "fe_type": ("stt.frontend.type raw", False),
    "fe_window": ("stt.frontend.window hann", False),
    "fe_normalize": ("stt.frontend.normalize per_utterance", False),
    "fbank_style": ("stt.frontend.fbank_style kaldi", False),
    "encoder_dim": ("adaptor encoder_dim 32 against d_model 64", False),
    "apply_cmvn": ("stt.frontend.apply_cmvn true without statistics", False),
    "hop_zero": ("stt.frontend.hop_length 0", False),
    "no_newline": ("tokenizer without the newline piece", False),
    "no_eos": ("tokenizer without an eos id", False),
    "vocab_plus_one": ("decoder vocab_size one above the tokenizer's", False),
    "missing_key": ("stt.funasr_nano.decoder.head_dim left out", False),
    "blocks_int32": ("encoder n_blocks stored as int32", False),
    "cmvn_string": ("stt.frontend.apply_cmvn stored as a string", False),
    "missing_tensor": ("dec.output_norm.weight left out", False),
    "bad_shape": ("enc.encoders.0.attn.qkv.weight with its extents swapped", False),
    "norm_f16": ("enc.after_norm.weight stored as F16", False),
    "fsmn_q8": ("enc.encoders.0.attn.fsmn.weight stored as Q8_0", False),
    "gate_up_types": ("dec.layers.0.ffn.up.weight F16 beside an F32 gate", False),
    "embd_short": ("dec.token_embd.weight one row short", False),
    "huge_layers": ("decoder n_layers 2^30 with the tensors of two layers", False),
    "no_tensors": ("every key, no tensor", False),
}


def digest(a):
    return RC.digest(a, N_SAMPLE)


def write_keys(w, geometry, eos, mutate=None):
    g = dict(R.GEOMETRIES[geometry])
    tokens, types, merges = R.vocabulary(g["vocab"])
    w.string("general.architecture", "funasr_nano")
    w.string("general.name", "funasr-nano-test-%s" % geometry)
    w.string("stt.variant", "" if mutate == "empty_variant" else "funasr-nano-test")
    e, a, d = "stt.funasr_nano.encoder.", "stt.funasr_nano.adaptor.", "stt.funasr_nano.decoder."
    blocks = 1 if mutate == "one_block" else g["n_blocks"]
    if mutate == "blocks_int32":
        w.i32(e + "n_blocks", blocks)
    else:
        w.u32(e + "n_blocks", blocks)
    w.u32(e + "tp_blocks", 0 if mutate == "tp_zero" else g["tp_blocks"])
    w.u32(e + "d_model", g["d_model"])
    w.u32(e + "d_input", R.d_input(g) + (1 if mutate == "d_input" else 0))
    w.u32(e + "n_heads", g["enc_heads"])
    w.u32(e + "d_ff", g["d_ff"])
    w.u32(e + "kernel_size", 10 if mutate == "kernel_even" else g["kernel"])
    w.u32(e + "sanm_shift", 0)
    w.string(e + "attention_type", "self" if mutate == "attention_type" else "sanm")
    w.bool(e + "normalize_before", True)
    L = 32 if mutate == "llm_dim" else g["hidden"]
    heads = 2 if mutate == "llm_dim" else (3 if mutate == "ad_heads" else g["ad_heads"])
    w.u32(a + "n_blocks", g["ad_blocks"])
    w.u32(a + "encoder_dim", 32 if mutate == "encoder_dim" else g["d_model"])
    w.u32(a + "llm_dim", L)
    w.u32(a + "pre_ffn_dim", g["pre_ffn"])
    w.u32(a + "block_ffn_dim", g["ad_ffn"])
    w.u32(a + "n_heads", heads)
    w.u32(a + "d_head", 16 if mutate == "llm_dim" else g["hidden"] // g["ad_heads"])
    w.f32(a + "layer_norm_eps", R.AD_EPS)
    w.string(a + "activation", "gelu" if mutate == "ad_gelu" else "relu")
    w.u32(a + "downsample_rate", 1)
    w.bool(a + "use_low_frame_rate", True)
    w.u32(d + "n_layers", 1 << 30 if mutate == "huge_layers" else g["dec_layers"])
    w.u32(d + "hidden_size", g["hidden"])
    w.u32(d + "intermediate_size", g["inter"])
    w.u32(d + "n_heads", g["heads"])
    w.u32(d + "n_kv_heads", 3 if mutate == "kv_heads_3" else g["kv_heads"])
    if mutate != "missing_key":
        w.u32(d + "head_dim", g["head_dim"])
    w.u32(d + "vocab_size", g["vocab"] + (1 if mutate == "vocab_plus_one" else 0))
    max_pos = {"max_pos_304": 304, "max_pos_305": 305}.get(mutate, g["max_pos"])
    w.u32(d + "max_position_embeddings", max_pos)
    w.f32(d + "rms_norm_eps", g["eps"])
    w.f32(d + "rope_theta", g["theta"])
    w.bool(d + "tie_word_embeddings", mutate != "untied")
    w.string(d + "activation", {"swish": "swish", "act_gelu": "gelu"}.get(mutate, "silu"))
    w.string("stt.frontend.type", "raw" if mutate == "fe_type" else "kaldi_fbank_lfr")
    w.u32("stt.frontend.num_mels", g["num_mels"])
    w.u32("stt.frontend.sample_rate", R.SR)
    w.u32("stt.frontend.n_fft", 512)
    w.u32("stt.frontend.win_length", R.WIN)
    w.u32("stt.frontend.hop_length", 0 if mutate == "hop_zero" else R.HOP)
    w.string("stt.frontend.window", "hann" if mutate == "fe_window" else "hamming")
    w.string("stt.frontend.normalize", "per_utterance" if mutate == "fe_normalize" else "none")
    w.string("stt.frontend.fbank_style", "kaldi" if mutate == "fbank_style" else "kaldi_htk")
    w.f32("stt.frontend.dither", 0.0)
    w.bool("stt.frontend.upscale_samples", True)
    w.bool("stt.frontend.snip_edges", True)
    w.u32("stt.frontend.lfr_m", g["lfr_m"])
    w.u32("stt.frontend.lfr_n", g["lfr_n"])
    if mutate == "cmvn_string":
        w.string("stt.frontend.apply_cmvn", "false")
    else:
        w.bool("stt.frontend.apply_cmvn", mutate == "apply_cmvn")

    toks = list(tokens)
    if mutate == "no_newline":
        toks[toks.index("\u010a")] = "<|newline|>"
    ids = {t: i for i, t in enumerate(tokens)}
    w.string("tokenizer.ggml.model", "gpt2")
    w.string("tokenizer.ggml.pre", "qwen2")
    w.array("tokenizer.ggml.tokens", T_STRING, toks)
    w.array("tokenizer.ggml.token_type", T_INT32, types)
    w.array("tokenizer.ggml.merges", T_STRING, merges)
    w.u32("tokenizer.ggml.bos_token_id", ids["<|endoftext|>"])
    if mutate != "no_eos":
        w.u32("tokenizer.ggml.eos_token_id", eos)
    w.string("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}")


def write_gguf(path, weights, geometry, wtype, eos, mutate=None):
    w = GGUFWriter()
    write_keys(w, geometry, eos, mutate)
    for name, a in weights.items():
        if mutate == "no_tensors":
            break
        if mutate == "missing_tensor" and name == "dec.output_norm.weight":
            continue
        ext = list(reversed(a.shape))
        if mutate == "bad_shape" and name == "enc.encoders.0.attn.qkv.weight":
            ext = [ext[1], ext[0]]
        if mutate == "embd_short" and name == "dec.token_embd.weight":
            a = a[:-1]
            ext = list(reversed(a.shape))
        if (mutate == "embd_q8" and name == "dec.token_embd.weight") or \
           (mutate == "fsmn_q8" and name == "enc.encoders.0.attn.fsmn.weight"):
            flat = np.ascontiguousarray(a).reshape(-1)
            if flat.size % 32 == 0:
                d, q = quantize_q8_0(flat)
                rec = np.zeros(d.shape[0], dtype=[("d", "<f2"), ("q", "i1", (32,))])
                rec["d"], rec["q"] = d, q
                w.tensor(name, ext, GGML_Q8_0, rec.tobytes())
                continue
        f16 = (wtype == "f16" and R.is_matrix(name)) or (mutate == "norm_f16" and name == "enc.after_norm.weight") or \
              (mutate == "gate_up_types" and name == "dec.layers.0.ffn.up.weight")
        if f16:
            w.tensor(name, ext, GGML_F16, np.ascontiguousarray(a.astype("<f2")).tobytes())
        else:
            w.tensor(name, ext, GGML_F32, np.ascontiguousarray(a.astype("<f4")).tobytes())
    w.write(path)


def outputs(out, stem, ref, tokens, merges, audio, eos, language=None, itn=False):
    g = ref.g
    feats = R.fbank_lfr(audio, g["num_mels"], g["lfr_m"], g["lfr_n"])
    with torch.no_grad():
        enc = ref.encode(feats)
        ad = ref.adapt(enc)
        n_audio = R.audio_token_count(feats.shape[0])
        ids, prefix_len = R.prompt(tokens, merges, n_audio, language, itn)
        toks, first, ended, gap = ref.greedy(ad[:n_audio], ids, prefix_len, eos)
    feats.astype("<f4").tofile(os.path.join(out, stem + ".features.f32"))
    enc.numpy().astype("<f4").tofile(os.path.join(out, stem + ".enc.f32"))
    ad.numpy().astype("<f4").tofile(os.path.join(out, stem + ".adaptor.f32"))
    first.numpy().astype("<f4").tofile(os.path.join(out, stem + ".logits.f32"))
    gen = toks[:-1] if ended else toks
    text = R.detokenize(tokens, gen)
    rec = dict(tokens=toks, ended=ended, n_audio=n_audio, t_lfr=int(feats.shape[0]), prompt=ids,
               prefix_len=prefix_len, text=text, min_gap=gap)
    with open(os.path.join(out, stem + ".json"), "w") as f:
        json.dump(rec, f)
    with open(os.path.join(out, stem + ".text"), "w", encoding="utf-8") as f:
        f.write(text)
    rec = dict(rec)
    rec["features"] = digest(feats)
    rec["enc"] = digest(enc.numpy())
    rec["adaptor"] = digest(ad.numpy())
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
        write_gguf(a.seed_model, R.make_weights("nano", SEED), "nano", "f32", tokens.index("<|im_end|>"))
        return
    stamp_text = RC.tool_digest(HERE, [a.wav, a.goldens]) + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("funasr_nano fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = read_wav(a.wav)
    inputs = {"speech": speech, "short": speech[8000:24000].copy()}
    for name, audio in inputs.items():
        audio.astype("<f4").tofile(os.path.join(a.out, "%s.f32" % name))

    g = R.GEOMETRIES["micro"]
    tokens, _, merges = R.vocabulary(g["vocab"])
    weights = R.make_weights("micro", SEED)
    ref32 = R.Reference(R.storage_roundtrip(weights, "f32"), "micro")
    ref16 = R.Reference(R.storage_roundtrip(weights, "f16"), "micro")
    goldens = {}
    # The plain model's end token is one its free-running decodes never produce, so they run to the
    # generation budget.
    produced = set()
    for audio in inputs.values():
        produced |= set(outputs(a.out, "free", ref32, tokens, merges, audio, -1)["tokens"])
    produced |= set(outputs(a.out, "free", ref16, tokens, merges, speech, -1)["tokens"])
    never = next(t for t in [tokens.index("<|endoftext|>")] + list(range(len(tokens) - 1, -1, -1))
                 if t not in produced)
    for f in os.listdir(a.out):
        if f.startswith("free."):
            os.remove(os.path.join(a.out, f))
    write_gguf(os.path.join(a.out, "micro-f32.gguf"), weights, "micro", "f32", never)
    write_gguf(os.path.join(a.out, "micro-f16.gguf"), weights, "micro", "f16", never)
    for inp, audio in inputs.items():
        goldens["micro-f32-" + inp] = outputs(a.out, "micro-f32-" + inp, ref32, tokens, merges, audio, never)
    goldens["micro-f16-speech"] = outputs(a.out, "micro-f16-speech", ref16, tokens, merges, speech, never)
    free = goldens["micro-f32-speech"]["tokens"]
    assert never not in free, "the budget model's end token came out"
    # An end token that first comes out at STOP_STEP or later in the speech's decode and also comes
    # out in the short input's and the speech's with text normalisation on (so that those stop too),
    # soonest in all three; and the very first token.
    others = [goldens["micro-f32-short"]["tokens"],
              outputs(a.out, "free", ref32, tokens, merges, speech, never, itn=True)["tokens"]]
    for f in os.listdir(a.out):
        if f.startswith("free."):
            os.remove(os.path.join(a.out, f))
    firsts = [{t: i for i, t in reversed(list(enumerate(run)))} for run in [free] + others]
    stop = min((t for t, i in firsts[0].items() if i >= STOP_STEP and all(t in f for f in firsts[1:])),
               key=lambda t: max(f[t] for f in firsts))
    for name, eos in (("stops", stop), ("first", free[0])):
        write_gguf(os.path.join(a.out, "micro-%s.gguf" % name), weights, "micro", "f32", eos)
        for inp, audio in inputs.items():
            goldens["micro-%s-%s" % (name, inp)] = outputs(a.out, "micro-%s-%s" % (name, inp), ref32, tokens,
                                                           merges, audio, eos)
        goldens["micro-%s-speech" % name]["eos"] = eos
    goldens["micro-stops-speech-itn"] = outputs(a.out, "micro-stops-speech-itn", ref32, tokens, merges, speech,
                                                stop, itn=True)
    goldens["micro-stops-speech-zh"] = outputs(a.out, "micro-stops-speech-zh", ref32, tokens, merges, speech,
                                               stop, language="中文")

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
