#!/usr/bin/env python3
"""Writes the one-pass Granite speech test models and their reference outputs into one folder.

    make_granite_nar_fixtures.py --wav tests/fixtures/whisper/speech_en.wav \
        --goldens tests/fixtures/granite_nar/goldens.json --out <build folder>/granite_nar_fixtures --check

For each model file and input: the reference's stacked mel features, encoder captures, character
CTC logits, byte-pair CTC logits, audio embeddings and slot logits (full arrays in the folder,
digests in the committed goldens.json), the first hypothesis, the slot sequence and the final
tokens with their text. --check compares against goldens.json, --update rewrites it. --seed-model
writes only the smallest model, the model-file fuzzer's seed. --real-model writes the bench model
(published encoder width, F16). A stamp with a digest of the tools and inputs skips the work when
nothing changed.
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
import granite_nar_ref as R  # noqa: E402
import reference_checks as RC  # noqa: E402
from reference_checks import compare, read_wav  # noqa: E402
from gguf_write import GGUFWriter, T_STRING, T_INT32, T_FLOAT32, GGML_F32, GGML_F16  # noqa: E402

SEED = 32
N_SAMPLE = 48

# name: (what it changes, whether the loader accepts it)
MUTATIONS = {
    "no_layer_indices": ("layer_indices left out (captures the last layer), one layer norm", True),
    "no_blank_id": ("bpe_blank_id left out", True),
    "no_bpe": ("bpe_output_dim 0 and no byte-pair head", True),
    "indices_type": ("layer_indices stored as floats", False),
    "chars_type": ("ctc_chars stored as u32 values", False),
    "num_layers": ("projector num_encoder_layers 3 against two layer_indices", False),
    "llm_dim": ("projector llm_dim 48 against text hidden 64", False),
    "one_layer": ("encoder n_layers 1", False),
    "input_dim": ("encoder input_dim 30 against 16 mels", False),
    "encoder_dim": ("projector encoder_dim 16 against encoder hidden 32", False),
    "block_multiple": ("projector block_size 5 with downsample_rate 2", False),
    "index_range": ("layer_indices entry 5 on a 4-layer encoder", False),
    "context_big": ("context_size above max_pos_emb", False),
    "kernel_even": ("conv_kernel_size 4", False),
    "kv_div": ("text n_kv_heads 3", False),
    "bpe_wide": ("bpe_output_dim naming tokens beyond the vocabulary", False),
    "vocab_minus_one": ("text vocab_size one above the tokenizer's", False),
    "no_eos": ("tokenizer without an eos id", False),
    "missing_key": ("stt.granite_nar.text.head_dim left out", False),
    "layers_int32": ("encoder n_layers stored as int32", False),
    "missing_tensor": ("prj.window_positions left out", False),
    "bad_shape": ("enc.ctc_bpe.weight with its extents swapped", False),
    "norm_f16": ("enc.blocks.0.norm_post.weight stored as F16", False),
    "query_q8": ("prj.query stored as Q8_0", False),
    "huge_layers": ("encoder n_layers 2^30 with the tensors of four layers", False),
}


def digest(a):
    return RC.digest(a, N_SAMPLE)


def write_keys(w, g, name, mutate=None):
    tokens, types, merges = R.vocabulary(g["vocab"])
    sp = R.special_ids(tokens)
    w.string("general.architecture", "granite_speech_nar")
    w.string("general.name", "granite-nar-test-%s" % name)
    w.string("stt.variant", "granite-nar-test")
    e = "stt.granite_nar.encoder."
    if mutate == "layers_int32":
        w.i32(e + "n_layers", g["enc_layers"])
    else:
        w.u32(e + "n_layers", {"huge_layers": 1 << 30, "one_layer": 1}.get(mutate, g["enc_layers"]))
    w.u32(e + "hidden", g["hidden"])
    w.u32(e + "n_heads", g["enc_heads"])
    w.u32(e + "head_dim", g["enc_head_dim"])
    w.u32(e + "input_dim", 30 if mutate == "input_dim" else 2 * g["mels"])
    w.u32(e + "output_dim", g["ctc"])
    bpe = 0 if mutate == "no_bpe" else g["bpe"] + (5 if mutate == "bpe_wide" else 0)
    w.u32(e + "bpe_output_dim", bpe)
    w.u32(e + "bpe_pool_window", g["pool"])
    if mutate != "no_blank_id":
        w.u32(e + "bpe_blank_id", g["blank"])
    w.u32(e + "self_cond_layer", g["enc_layers"] // 2)
    w.u32(e + "feedforward_mult", g["ff_mult"])
    w.u32(e + "conv_kernel_size", 4 if mutate == "kernel_even" else g["kernel"])
    w.u32(e + "conv_expansion", g["expansion"])
    w.u32(e + "max_pos_emb", g["max_pos"])
    w.u32(e + "context_size", g["max_pos"] + 1 if mutate == "context_big" else g["context"])
    layers = [5, g["layers"][1]] if mutate == "index_range" else g["layers"]
    if mutate == "indices_type":
        w.array(e + "layer_indices", T_FLOAT32, [float(k) for k in layers])
    elif mutate != "no_layer_indices":
        w.array(e + "layer_indices", T_INT32, layers)
    n_caps = 1 if mutate == "no_layer_indices" else len(g["layers"])
    p = "stt.granite_nar.projector."
    w.u32(p + "n_layers", g["prj_layers"])
    w.u32(p + "hidden", g["prj_hidden"])
    w.u32(p + "mlp_ratio", g["mlp_ratio"])
    w.u32(p + "n_heads", g["prj_heads"])
    w.u32(p + "encoder_dim", 16 if mutate == "encoder_dim" else g["hidden"])
    w.u32(p + "num_encoder_layers", 3 if mutate == "num_layers" else n_caps)
    w.u32(p + "block_size", 5 if mutate == "block_multiple" else g["block"])
    w.u32(p + "downsample_rate", g["downsample"])
    w.u32(p + "llm_dim", 48 if mutate == "llm_dim" else g["dec_hidden"])
    w.f32(p + "layernorm_eps", g["prj_eps"])
    w.bool(p + "attn_bias", True)
    w.bool(p + "mlp_bias", True)
    w.bool("stt.granite_nar.scale_projected_embeddings", True)
    d = "stt.granite_nar.text."
    w.u32(d + "n_layers", g["dec_layers"])
    w.u32(d + "hidden", g["dec_hidden"])
    w.u32(d + "intermediate", g["dec_inter"])
    w.u32(d + "n_heads", g["heads"])
    w.u32(d + "n_kv_heads", 3 if mutate == "kv_div" else g["kv_heads"])
    if mutate != "missing_key":
        w.u32(d + "head_dim", g["head_dim"])
    w.string(d + "hidden_act", "silu")
    w.f32(d + "rms_norm_eps", g["eps"])
    w.f32(d + "rope_theta", g["theta"])
    w.u32(d + "max_position_embeddings", g["max_positions"])
    w.bool(d + "tie_word_embeddings", True)
    w.u32(d + "vocab_size", g["vocab"] + (1 if mutate == "vocab_minus_one" else 0))
    w.f32(d + "embedding_multiplier", g["emb_mult"])
    w.f32(d + "logits_scaling", g["logits_scaling"])
    w.f32(d + "attention_multiplier", g["attn_mult"])
    w.f32(d + "residual_multiplier", g["residual_mult"])
    w.u32(d + "bos_id", sp[R.EOS])
    w.u32(d + "eos_id", sp[R.EOS])
    w.u32(d + "pad_id", sp["<|pad|>"])
    if mutate == "chars_type":
        w.array("stt.granite_nar.ctc_chars", T_INT32, [1, 2, 3])
    else:
        w.array("stt.granite_nar.ctc_chars", T_STRING, ["_", "a", "b"])
    w.string("stt.frontend.type", "mel")
    w.u32("stt.frontend.sample_rate", 16000)
    w.u32("stt.frontend.num_mels", g["mels"])
    w.u32("stt.frontend.n_fft", R.G.N_FFT)
    w.u32("stt.frontend.win_length", R.G.WIN)
    w.u32("stt.frontend.hop_length", R.G.HOP)
    w.string("stt.frontend.window", "hann_periodic")
    w.string("stt.frontend.normalize", "per_utterance")
    w.string("stt.frontend.pad_mode", "reflect")
    w.string("stt.frontend.mel_norm", "htk")
    w.string("tokenizer.ggml.model", "gpt2")
    w.string("tokenizer.ggml.pre", "gpt2")
    w.array("tokenizer.ggml.tokens", T_STRING, tokens)
    w.array("tokenizer.ggml.token_type", T_INT32, types)
    w.array("tokenizer.ggml.merges", T_STRING, merges)
    w.u32("tokenizer.ggml.bos_token_id", sp[R.EOS])
    if mutate != "no_eos":
        w.u32("tokenizer.ggml.eos_token_id", sp[R.EOS])


def write_gguf(path, weights, g, name, wtype, mutate=None, consume=False):
    """consume: take the tensors out of `weights` while writing, so a large model is held only once."""
    w = GGUFWriter()
    write_keys(w, g, name, mutate)
    fb = R.Q.filterbank(g["mels"])
    w.tensor("frontend.mel_filterbank", [fb.shape[1], fb.shape[0]], GGML_F32, fb.astype("<f4").tobytes())
    win = R.Q.window()
    w.tensor("frontend.window", [len(win)], GGML_F32, win.astype("<f4").tobytes())
    for tname in list(weights):
        t = weights.pop(tname) if consume else weights[tname]
        if mutate == "missing_tensor" and tname == "prj.window_positions":
            continue
        if mutate == "no_bpe" and tname.startswith("enc.ctc_bpe."):
            continue
        if mutate == "no_layer_indices" and tname.startswith("prj.layer_norms.1."):
            continue
        a = t.detach().numpy()
        if mutate == "no_layer_indices" and tname == "prj.layer_projector.weight":
            a = a[:, :g["hidden"]]
        ext = list(reversed(a.shape))
        if mutate == "bad_shape" and tname == "enc.ctc_bpe.weight":
            ext = [ext[1], ext[0]]
        if mutate == "query_q8" and tname == "prj.query":
            w.tensor(tname, ext, 8, bytes(a.size // 32 * 34))  # Q8_0: a matrix type the table refuses
            continue
        f16 = (wtype == "f16" and R.is_matrix(tname)) or (mutate == "norm_f16" and tname == "enc.blocks.0.norm_post.weight")
        if f16:
            w.tensor(tname, ext, GGML_F16, np.ascontiguousarray(a.astype("<f2", copy=False)).reshape(-1).view(np.uint8))
        else:
            w.tensor(tname, ext, GGML_F32, np.ascontiguousarray(a.astype("<f4", copy=False)).reshape(-1).view(np.uint8))
    w.write(path)


def outputs(out, stem, ref, tokens, audio):
    g = ref.g
    eos = R.special_ids(tokens)[R.EOS]
    _, stacked = R.features(audio, g["mels"])
    with torch.no_grad():
        cat, ctc, blank, bpe = ref.encode(stacked)
        hyp, hyp_gap = ref.hypothesis(blank, bpe)
        rec = dict(n_frames=int(stacked.shape[0]), hypothesis=hyp, hyp_gap=hyp_gap)
        arrays = dict(mel=stacked, cat=cat.numpy(), ctc=ctc.numpy(), bpe=bpe.numpy())
        if hyp:
            emb = ref.project(cat)
            slots = R.slot_sequence(hyp, eos)
            logits = ref.decode(emb, slots)
            final, slot_gap = R.collapse(logits, eos)
            arrays["audio"] = emb.numpy()
            arrays["logits"] = logits.numpy()
            rec.update(n_audio=int(emb.shape[0]), slots=slots, tokens=final, slot_gap=slot_gap)
        else:
            final = []
            rec.update(n_audio=0, slots=[], tokens=[], slot_gap=float("inf"))
    for k, a in arrays.items():
        np.asarray(a, dtype="<f4").tofile(os.path.join(out, "%s.%s.f32" % (stem, k)))
    with open(os.path.join(out, stem + ".text"), "wb") as f:
        f.write(R.detokenize(tokens, final))
    with open(os.path.join(out, stem + ".json"), "w") as f:
        json.dump(rec, f)
    rec = dict(rec)
    for k, a in arrays.items():
        rec[k] = digest(a)
    return rec


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wav")
    ap.add_argument("--goldens")
    ap.add_argument("--out")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--seed-model", help="write only the smallest model (a fuzzing seed) to this path")
    ap.add_argument("--real-model", help="write the bench model (published encoder width, F16) here")
    a = ap.parse_args()
    torch.set_num_threads(2)
    if a.seed_model:
        write_gguf(a.seed_model, R.make_weights("nano", SEED), R.GEOMETRIES["nano"], "nano", "f32")
        return
    if a.real_model:
        os.makedirs(os.path.dirname(os.path.abspath(a.real_model)), exist_ok=True)
        write_gguf(a.real_model, R.make_weights("bench", SEED, torch.float16), R.GEOMETRIES["bench"], "bench", "f16",
                   consume=True)
        return
    os.makedirs(a.out, exist_ok=True)
    stamp_text = RC.tool_digest(HERE, [a.wav, a.goldens, os.path.join(HERE, "..", "granite", "granite_ref.py"),
                                       os.path.join(HERE, "..", "qwen3_asr", "qwen3_asr_ref.py")]) + "\n"
    stamp = os.path.join(a.out, "stamp")
    if not a.update and os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print("granite_nar fixtures are up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)

    speech = read_wav(a.wav)
    inputs = {"speech": speech, "short": speech[8000:24000].copy()}
    for name, audio in inputs.items():
        audio.astype("<f4").tofile(os.path.join(a.out, "%s.f32" % name))

    g = R.GEOMETRIES["micro"]
    tokens, _, _ = R.vocabulary(g["vocab"])
    weights = R.make_weights("micro", SEED)
    ref32 = R.Reference(R.storage_roundtrip(weights, "f32"), "micro")
    ref16 = R.Reference(R.storage_roundtrip(weights, "f16"), "micro")
    goldens = {}
    write_gguf(os.path.join(a.out, "micro-f32.gguf"), weights, g, "micro", "f32")
    write_gguf(os.path.join(a.out, "micro-f16.gguf"), weights, g, "micro", "f16")
    for inp, audio in inputs.items():
        goldens["micro-f32-" + inp] = outputs(a.out, "micro-f32-" + inp, ref32, tokens, audio)
    goldens["micro-f16-speech"] = outputs(a.out, "micro-f16-speech", ref16, tokens, speech)
    # Every frame blank: the byte-pair pass yields nothing.
    blank_w = R.make_weights("micro", SEED, blank_bias=60.0)
    write_gguf(os.path.join(a.out, "micro-blank.gguf"), blank_w, g, "micro", "f32")
    goldens["micro-blank-speech"] = outputs(a.out, "micro-blank-speech", R.Reference(blank_w, "micro"), tokens, speech)
    assert not goldens["micro-blank-speech"]["hypothesis"], "the blank model produced a hypothesis"

    for m in MUTATIONS:
        write_gguf(os.path.join(a.out, "micro-%s.gguf" % m), weights, g, "micro", "f32", mutate=m)

    for k, rec in goldens.items():
        print("%s: T=%d, hypothesis %d, audio %d, tokens %d, gaps %.4f / %.4f" %
              (k, rec["n_frames"], len(rec["hypothesis"]), rec["n_audio"], len(rec["tokens"]), rec["hyp_gap"],
               rec["slot_gap"]))
    if a.update:
        os.makedirs(os.path.dirname(os.path.abspath(a.goldens)), exist_ok=True)
        with open(a.goldens, "w") as f:
            json.dump(goldens, f, indent=1)
    if a.check:
        with open(a.goldens) as f:
            want = json.load(f)
        diffs = [d for d in compare(goldens, want) if "_gap" not in d]
        for d in diffs[:20]:
            print("drift:", d, file=sys.stderr)
        if diffs:
            sys.exit(1)
    with open(stamp, "w") as f:
        f.write(stamp_text)


if __name__ == "__main__":
    main()
