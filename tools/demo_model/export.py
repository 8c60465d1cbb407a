#!/usr/bin/env python3
"""Writes a trained demo checkpoint as a Whisper-family GGUF model file.

    export.py --ckpt build-demo/ckpt/best.pt --out resources/models/pravik-demo-en.gguf
    export.py --ckpt CKPT --blend resources/models/pravik-demo-en.gguf --weight 0.65 --out FILE

--blend writes a weighted mean of the checkpoint's parameters (--weight) and those of an earlier
model file of the same geometry (the rest): a run continued from that file keeps, in between,
much of what each end does well.

Matrices are stored as F16 (the convolutions too), norms, biases and positions as F32.
"""

import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_common as C  # noqa: E402
R = C.R
import make_whisper_model as MW  # noqa: E402  (tools/whisper, on the path through demo_common)
from gguf_write import GGUFWriter, T_STRING, T_INT32  # noqa: E402

NAME = "Pravik demo (English word list, synthetic speech)"
WTYPE = "f16"


def load_weights(ckpt_path):
    tokens, _, _, _, _ = C.build_vocab(C.read_words())
    model = C.DemoWhisper(len(tokens))
    ck = torch.load(ckpt_path)
    model.load_state_dict({k: v for k, v in ck["model"].items() if not k.startswith(("ctc.", "aux."))})
    return model.weights(), ck.get("step")


def stored_weights(weights):
    """The weights as the library sees them after loading the file."""
    return R.storage_roundtrip(weights, WTYPE)


def write(path, weights):
    g = C.GEOMETRY
    E = g["d_model"]
    tokens, types, merges, _, ids = C.build_vocab(C.read_words())
    w = GGUFWriter()
    w.string("general.architecture", "whisper")
    w.string("general.name", NAME)
    w.string("stt.variant", "whisper-demo.en")
    e = "stt.whisper.encoder."
    w.u32(e + "n_layers", g["n_audio_layer"])
    w.u32(e + "d_model", E)
    w.u32(e + "n_heads", g["n_heads"])
    w.u32(e + "ffn_dim", 4 * E)
    w.u32(e + "num_mel_bins", R.N_MELS)
    w.u32(e + "max_source_positions", C.N_AUDIO_CTX)
    w.string(e + "activation", "gelu")
    d = "stt.whisper.decoder."
    w.u32(d + "n_layers", g["n_text_layer"])
    w.u32(d + "d_model", E)
    w.u32(d + "n_heads", g["n_heads"])
    w.u32(d + "ffn_dim", 4 * E)
    w.u32(d + "max_target_positions", C.N_TEXT_CTX)
    w.u32(d + "vocab_size", len(tokens))
    w.string(d + "activation", "gelu")
    w.bool(d + "tie_word_embeddings", True)
    w.bool(d + "scale_embedding", False)
    s = "stt.whisper."
    w.u32(s + "decoder_start_token_id", ids["sot"])
    w.u32(s + "no_timestamps_token_id", ids["notimestamps"])
    w.u32(s + "sot_token_id", ids["sot"])
    w.u32(s + "prev_sot_token_id", ids["prev"])
    w.array(s + "suppress_tokens", T_INT32, ids["suppress"])
    w.array(s + "begin_suppress_tokens", T_INT32, ids["begin_suppress"])
    MW.write_frontend_keys(w, C.WINDOW_S, C.N_SAMPLES, C.N_FRAMES)
    w.bool("stt.capability.lang_detect", False)
    w.bool("stt.capability.translate", False)
    w.bool("stt.capability.timestamps", True)
    w.bool("stt.capability.streaming", False)
    w.array("general.languages", T_STRING, ["en"])
    MW.write_tokenizer_keys(w, tokens, types, merges, ids["eot"])

    fb = R.slaney_mel_filterbank()
    w.tensor("frontend.mel_filterbank", [fb.shape[1], fb.shape[0]], MW.GGML_F32, fb.astype("<f4").tobytes())
    win = R.hann_periodic()
    w.tensor("frontend.window", [len(win)], MW.GGML_F32, win.astype("<f4").tobytes())
    for name in ["enc.conv.0.weight", "enc.conv.0.bias", "enc.conv.1.weight", "enc.conv.1.bias",
                 "enc.pos_emb.weight"] + [n for n in C.param_names() if not n.startswith("enc.conv")]:
        t = weights[name].float()
        gtype = MW.tensor_type(name, WTYPE)
        w.tensor(name, MW.extents(t), gtype, MW.tensor_bytes(t, gtype))
    w.write(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ckpt", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--blend", default=None, help="a model file (.gguf) whose parameters are mixed in")
    ap.add_argument("--weight", type=float, default=1.0, help="the checkpoint's share with --blend")
    a = ap.parse_args()
    weights, step = load_weights(a.ckpt)
    if a.blend:
        if not 0.0 <= a.weight <= 1.0:
            ap.error("--weight must lie in [0, 1]")
        other = C.read_gguf_tensors(a.blend)
        for name, t in weights.items():
            if name not in other or tuple(other[name].shape) != tuple(t.shape):
                raise SystemExit("%s: no parameter %s of shape %s" % (a.blend, name, tuple(t.shape)))
            weights[name] = a.weight * t.float() + (1.0 - a.weight) * other[name]
    write(a.out, weights)
    print("wrote %s (step %s, %.1f MB)" % (a.out, step, os.path.getsize(a.out) / 1e6))


if __name__ == "__main__":
    main()
