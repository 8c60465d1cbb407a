#!/usr/bin/env python3
"""Writes the realtime Voxtral test models and their reference outputs into one folder.

    make_voxtral_realtime_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/voxtral_realtime/goldens.json --out <build folder>/voxtral_realtime_fixtures --check

For each model file and input: the reference's log-mel features, audio tokens (whole clip and chunk
by chunk) and first-step logits (full arrays in the folder, digests in the committed goldens.json),
the greedy tokens with their text, and for a stream fed a quarter second at a time the audio tokens
produced after each feed. --check compares against goldens.json, --update rewrites it;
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
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
import voxtral_realtime_ref as R  # noqa: E402
import qwen3_asr_ref as Q  # noqa: E402
import reference_checks as RC  # noqa: E402
from gguf_write import GGUFWriter, T_STRING, T_INT32, GGML_F32, GGML_F16  # noqa: E402

SEED = 11
STOP_STEP = 10
N_SAMPLE = 48
STREAM_CHUNK = 4000
GGML_BF16 = 30

# name: (what it changes, whether the loader accepts it)
MUTATIONS = {
    "swish": ("decoder and encoder hidden_act swish", True),
    "no_pad_key": ("streaming_pad_token_id absent (32)", True),
    "pad_string": ("streaming_pad_token_id stored as a string", False),
    "no_tie_key": ("tie_word_embeddings absent (true)", True),
    "untied": ("tie_word_embeddings false", False),
    "heads_30": ("decoder 30 heads over 8 key/value heads", False),
    "enc_gqa": ("encoder n_kv_heads 2 against 4 heads", False),
    "input_dim": ("projector input_dim 100", False),
    "time_dim": ("time embed_dim 32 against hidden 64", False),
    "enc_gelu": ("encoder hidden_act gelu", False),
    "proj_relu": ("projector hidden_act relu", False),
    "raw_frontend": ("stt.frontend.type raw", False),
    "vocab_minus_one": ("decoder vocab_size one below the tokenizer's", False),
    "no_eos": ("tokenizer without an eos id", False),
    "conv_bf16": ("enc.conv.0.weight stored as BF16", False),
    "enc_gate_up": ("enc.blocks.0.ffn.up.weight F16 beside an F32 gate", False),
    "dec_gate_up": ("dec.blocks.1.ffn.up.weight F16 beside an F32 gate", False),
    "bad_shape": ("proj.linear_1.weight with its extents swapped", False),
    "huge_layers": ("encoder n_layers 2^30 with the tensors of two layers", False),
    "no_inv_freq": ("dec.time_embed.inv_freq left out", False),
    "filterbank_f16": ("frontend.mel_filterbank stored as F16", False),
    "no_frontend_tensors": ("frontend.mel_filterbank and frontend.window absent", True),
    "no_variant": ("stt.variant absent", True),
    "no_optional_frontend": ("pad_mode, mel_norm and center absent", True),
    "odd_head_dim": ("decoder head_dim 15", False),
    "downsample_zero": ("projector downsample_factor 0 (input_dim 0)", False),
    "pad_beyond_vocab": ("streaming_pad_token_id 4000 beyond the vocabulary", False),
    "position_cap_60": ("decoder max_position_embeddings 60", True),
}


def write_gguf(path, weights, geometry, wtype, eos, mutate=None):
    w = GGUFWriter()
    write_keys(w, geometry, eos, mutate)
    write_tensors(w, weights, geometry, wtype, mutate)
    w.write(path)


def write_keys(w, geometry, eos, mutate=None):
    """Every key/value of a model file into the writer w."""
    g = R.GEOMETRIES[geometry]
    tokens, types, merges = R.vocabulary(g["vocab"])
    c = R.control_ids(tokens)
    w.string("general.architecture", "voxtral_realtime")
    w.string("general.name", "voxtral-realtime-test-%s" % geometry)
    if mutate != "no_variant":
        w.string("stt.variant", "voxtral-realtime-test")
    w.bool("stt.capability.streaming", True)
    p = "stt.voxtral_realtime."
    w.u32(p + "encoder.n_layers", 1 << 30 if mutate == "huge_layers" else g["enc_layers"])
    w.u32(p + "encoder.d_model", g["d_model"])
    w.u32(p + "encoder.n_heads", g["enc_heads"])
    w.u32(p + "encoder.n_kv_heads", 2 if mutate == "enc_gqa" else g["enc_heads"])
    w.u32(p + "encoder.head_dim", g["head_dim"])
    w.u32(p + "encoder.ffn_dim", g["enc_ffn"])
    w.u32(p + "encoder.num_mel_bins", g["mels"])
    w.u32(p + "encoder.max_position_embeddings", g["enc_max_pos"])
    w.u32(p + "encoder.sliding_window", g["enc_window"])
    w.f32(p + "encoder.rope_theta", g["enc_theta"])
    w.f32(p + "encoder.rms_norm_eps", g["eps"])
    act = {"swish": "swish", "enc_gelu": "gelu"}.get(mutate, "silu")
    w.string(p + "encoder.hidden_act", act)
    ds = 0 if mutate == "downsample_zero" else g["downsample"]
    w.u32(p + "projector.downsample_factor", ds)
    w.u32(p + "projector.input_dim", 100 if mutate == "input_dim" else g["d_model"] * ds)
    w.string(p + "projector.hidden_act", "relu" if mutate == "proj_relu" else "gelu")
    w.u32(p + "projector.audio_length_per_tok", g["per_tok"])
    w.u32(p + "decoder.n_layers", g["dec_layers"])
    w.u32(p + "decoder.hidden_size", g["hidden"])
    w.u32(p + "decoder.intermediate_size", g["inter"])
    w.u32(p + "decoder.n_heads", 30 if mutate == "heads_30" else g["heads"])
    w.u32(p + "decoder.n_kv_heads", 8 if mutate == "heads_30" else g["kv_heads"])
    w.u32(p + "decoder.head_dim", 15 if mutate == "odd_head_dim" else g["dec_head_dim"])
    w.string(p + "decoder.hidden_act", "swish" if mutate == "swish" else "silu")
    w.f32(p + "decoder.rms_norm_eps", g["eps"])
    w.f32(p + "decoder.rope_theta", g["dec_theta"])
    w.u32(p + "decoder.sliding_window", g["dec_window"])
    w.u32(p + "decoder.max_position_embeddings", 60 if mutate == "position_cap_60" else g["dec_max_pos"])
    if mutate != "no_tie_key":
        w.bool(p + "decoder.tie_word_embeddings", mutate != "untied")
    w.u32(p + "decoder.vocab_size", g["vocab"] - (1 if mutate == "vocab_minus_one" else 0))
    w.u32(p + "time.default_num_delay_tokens", g["delay"])
    w.f32(p + "time.embed_theta", g["time_theta"])
    w.u32(p + "time.embed_dim", 32 if mutate == "time_dim" else g["hidden"])
    w.u32(p + "time.ada_hidden", g["ada"])
    if mutate == "pad_string":
        w.string(p + "streaming_pad_token_id", "32")
    elif mutate == "pad_beyond_vocab":
        w.u32(p + "streaming_pad_token_id", 4000)
    elif mutate != "no_pad_key":
        w.u32(p + "streaming_pad_token_id", c["pad"])
    w.string("stt.frontend.type", "raw" if mutate == "raw_frontend" else "mel")
    w.u32("stt.frontend.num_mels", g["mels"])
    w.u32("stt.frontend.sample_rate", 16000)
    w.u32("stt.frontend.n_fft", R.N_FFT)
    w.u32("stt.frontend.win_length", R.WIN)
    w.u32("stt.frontend.hop_length", R.HOP)
    w.string("stt.frontend.window", "hann_periodic")
    w.string("stt.frontend.normalize", "global")
    w.f32("stt.frontend.global_log_mel_max", R.LOG_MEL_MAX)
    w.f32("stt.frontend.dither", 0.0)
    w.f32("stt.frontend.pre_emphasis", 0.0)
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", 8000.0)
    if mutate != "no_optional_frontend":
        w.string("stt.frontend.pad_mode", "reflect")
        w.string("stt.frontend.mel_norm", "slaney")
        w.bool("stt.frontend.center", True)
    w.string("tokenizer.ggml.model", "gpt2")
    w.string("tokenizer.ggml.pre", "qwen2")
    w.array("tokenizer.ggml.tokens", T_STRING, tokens)
    w.array("tokenizer.ggml.token_type", T_INT32, types)
    w.array("tokenizer.ggml.merges", T_STRING, merges)
    w.u32("tokenizer.ggml.bos_token_id", c["bos"])
    if mutate != "no_eos":
        w.u32("tokenizer.ggml.eos_token_id", eos)


def write_tensors(w, weights, geometry, wtype, mutate=None):
    g = R.GEOMETRIES[geometry]
    if mutate != "no_frontend_tensors":
        fb = Q.filterbank(g["mels"])
        if mutate == "filterbank_f16":
            w.tensor("frontend.mel_filterbank", [fb.shape[1], fb.shape[0]], GGML_F16, fb.astype("<f2").tobytes())
        else:
            w.tensor("frontend.mel_filterbank", [fb.shape[1], fb.shape[0]], GGML_F32, fb.astype("<f4").tobytes())
        win = Q.window()
        w.tensor("frontend.window", [len(win)], GGML_F32, win.astype("<f4").tobytes())
    for name, t in weights.items():
        if mutate == "no_inv_freq" and name == "dec.time_embed.inv_freq":
            continue
        a = t.detach().numpy()
        ext = list(reversed(a.shape))
        if mutate == "bad_shape" and name == "proj.linear_1.weight":
            ext = [ext[1], ext[0]]
        if mutate == "conv_bf16" and name == "enc.conv.0.weight":
            bits = (np.ascontiguousarray(a.astype("<f4")).view("<u4") >> 16).astype("<u2")
            w.tensor(name, ext, GGML_BF16, bits.tobytes())
            continue
        f16 = (wtype == "f16" and R.is_matrix(name)) or (mutate == "enc_gate_up" and
                                                          name == "enc.blocks.0.ffn.up.weight") or \
            (mutate == "dec_gate_up" and name == "dec.blocks.1.ffn.up.weight")
        if f16:
            w.tensor(name, ext, GGML_F16, np.ascontiguousarray(a.astype("<f2")).tobytes())
        else:
            w.tensor(name, ext, GGML_F32, np.ascontiguousarray(a.astype("<f4")).tobytes())


def digest(a):
    return RC.digest(a, N_SAMPLE)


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


def outputs(out, stem, ref, tokens, audio, eos, stream=False):
    c = R.control_ids(tokens)
    d = ref.g["delay"]
    with torch.no_grad():
        mel = ref.features(audio, d)
        emb = ref.encode(mel)
        ids = R.prompt(c, d)
        toks, first, ended, gap = ref.greedy(emb, ids, eos, d)
        rec_stream = None
        if stream:
            chunked, sizes = ref.encode_chunked(mel, 64)
            err = float((chunked - emb[:chunked.shape[0]]).abs().max())
            assert chunked.shape[0] == emb.shape[0] and err < 1e-4, (chunked.shape, emb.shape, err)
            chunked.numpy().astype("<f4").tofile(os.path.join(out, stem + ".chunked.f32"))
            produced = R.stream_tokens_after_feeds(ref.g, len(audio), STREAM_CHUNK, d)
            assert produced[-1] == emb.shape[0], (produced[-1], emb.shape)
            rec_stream = dict(chunk_samples=STREAM_CHUNK, produced=produced, chunked=digest(chunked.numpy()),
                              chunk_tokens=sizes)
    mel.astype("<f4").tofile(os.path.join(out, stem + ".mel.f32"))
    emb.numpy().astype("<f4").tofile(os.path.join(out, stem + ".enc.f32"))
    first.numpy().astype("<f4").tofile(os.path.join(out, stem + ".logits.f32"))
    text_ids = [t for t in toks if tokens[t] not in R.SPECIALS]
    raw = detok(tokens, toks)
    rec = dict(tokens=toks, ended=ended, n_audio=int(emb.shape[0]), n_frames=int(mel.shape[1]), prompt_len=len(ids),
               raw_text=raw, min_gap=gap, eos=eos)
    if rec_stream is not None:
        rec["stream"] = rec_stream
    with open(os.path.join(out, stem + ".json"), "w") as f:
        json.dump(rec, f)
    with open(os.path.join(out, stem + ".text"), "w", encoding="utf-8") as f:
        f.write(detok(tokens, text_ids).strip())
    rec = dict(rec)
    rec["mel"] = digest(mel)
    rec["enc"] = digest(emb.numpy())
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
    torch.set_num_threads(2)
    if a.seed_model:
        tokens, _, _ = R.vocabulary(R.GEOMETRIES["nano"]["vocab"])
        write_gguf(a.seed_model, R.make_weights("nano", SEED), "nano", "f32", R.control_ids(tokens)["eos"])
        return
    os.makedirs(a.out, exist_ok=True)
    stamp_text = RC.tool_digest(HERE, [a.wav, a.goldens, os.path.join(HERE, "..", "qwen3_asr", "qwen3_asr_ref.py"),
                                       os.path.join(HERE, "..", "voxtral", "voxtral_ref.py")]) + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("voxtral_realtime fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = RC.read_wav(a.wav)
    inputs = {"speech": speech, "short": speech[8000:24000].copy(), "one": speech[4000:4001].copy()}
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
    goldens["micro-f32-speech"] = outputs(a.out, "micro-f32-speech", ref32, tokens, speech, never, stream=True)
    goldens["micro-f16-speech"] = outputs(a.out, "micro-f16-speech", ref16, tokens, speech, never)
    goldens["micro-f32-one"] = outputs(a.out, "micro-f32-one", ref32, tokens, inputs["one"], never)
    free = goldens["micro-f32-speech"]["tokens"]
    assert never not in free, "the budget model's end token came out"
    stop = next(t for i, t in enumerate(free) if i >= STOP_STEP and t not in free[:i])
    for name, eos in (("stops", stop), ("first", free[0])):
        write_gguf(os.path.join(a.out, "micro-%s.gguf" % name), weights, "micro", "f32", eos)
        for inp in ("speech", "short"):
            goldens["micro-%s-%s" % (name, inp)] = outputs(a.out, "micro-%s-%s" % (name, inp), ref32, tokens,
                                                           inputs[inp], eos, stream=(inp == "speech"))
    for m in MUTATIONS:
        # The capped model must run into its cap, not stop on its end token first.
        eos = never if m == "position_cap_60" else stop
        write_gguf(os.path.join(a.out, "micro-%s.gguf" % m), weights, "micro", "f32", eos, mutate=m)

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
        diffs = list(RC.compare(goldens, want))
        for d in diffs[:20]:
            print("drift:", d, file=sys.stderr)
        if diffs:
            sys.exit(1)
    with open(stamp, "w") as f:
        f.write(stamp_text)


if __name__ == "__main__":
    main()
