#!/usr/bin/env python3
"""Writes small ONNX test models of the seven ONNX speech-model families, with each family's exact
input and output names and shapes, whose weights make a known token sequence; the WAV inputs the
tests and benchmarks feed them; and a NumPy reference of the filter-bank features.

Usage: make_onnx_models.py OUT_DIR

Every graph computes its outputs from the shapes of its inputs (frame counts, cache lengths,
offsets), so the decoders' loops, caches and state hand-over are exercised as with a real model.
"""
import json
import os
import struct
import sys
import wave

import numpy as np
import onnx
from onnx import TensorProto as TP
from onnx import helper as h
from onnx import numpy_helper as nh

OPSET = 17
WORD = "\u2581"

# ---------------------------------------------------------------- graph helpers


class G:
    """A graph under construction: nodes, initialisers and fresh names."""

    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, hint="t"):
        self.n += 1
        return f"{hint}_{self.n}"

    def const(self, value, dtype=np.int64, hint="c"):
        n = self.name(hint)
        self.inits.append(nh.from_array(np.array(value, dtype=dtype), n))
        return n

    def op(self, kind, inputs, out=None, **attrs):
        out = out or self.name(kind.lower())
        self.nodes.append(h.make_node(kind, inputs, [out], **attrs))
        return out

    def dim(self, x, axis):
        """Dimension `axis` of x as a 1-element int64 tensor."""
        return self.op("Gather", [self.op("Shape", [x]), self.const([axis])], axis=0)

    def zeros(self, shape_parts, out=None):
        shape = self.op("Concat", shape_parts, axis=0)
        return self.op("ConstantOfShape", [shape], out=out,
                       value=h.make_tensor("v", TP.FLOAT, [1], [0.0]))

    def onehot_rows(self, ids, depth, hi=10.0):
        """[k] int64 ids to [k, depth] float scores with `hi` at each id."""
        return self.op("OneHot", [ids, self.const([depth]), self.const([0.0, hi], np.float32)], axis=-1)


def vi(name, elem, shape):
    return h.make_tensor_value_info(name, elem, shape)


def save(g, inputs, outputs, path, metadata=None):
    graph = h.make_graph(g.nodes, os.path.basename(path), inputs, outputs, g.inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", OPSET)], producer_name="pravik-tools")
    model.ir_version = 8
    if metadata:
        for k, v in metadata.items():
            e = model.metadata_props.add()
            e.key, e.value = k, str(v)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def seq_table(pairs, length, fill):
    """A table of `length` ids, `fill` except at the given positions."""
    t = np.full(length, fill, dtype=np.int64)
    for pos, tok in pairs:
        t[pos] = tok
    return t


def write_vocab(path, entries):
    with open(path, "w", encoding="utf-8") as f:
        for text, i in entries:
            f.write(f"{text} {i}\n")


# ---------------------------------------------------------------- families

MAX_FRAMES = 4000  # 10 s inputs and more fit every table


def nemo_preprocessor(path):
    """waveforms [B, N] -> features [B, 128, N // 160], features_lens = lens // 160."""
    g = G()
    frames = g.op("Div", [g.dim("waveforms", 1), g.const([160])])
    g.zeros([g.dim("waveforms", 0), g.const([128]), frames], out="features")
    g.op("Div", ["waveforms_lens", g.const(160)], out="features_lens")
    save(g, [vi("waveforms", TP.FLOAT, ["B", "N"]), vi("waveforms_lens", TP.INT64, ["B"])],
         [vi("features", TP.FLOAT, ["B", 128, "F"]), vi("features_lens", TP.INT64, ["B"])], path)


PARAKEET_VOCAB = ["<unk>", WORD + "hello", WORD + "world", ".", WORD + "how", WORD + "are", WORD + "you", "?", "<blk>"]
PARAKEET_SEQ = [(4, 1), (5, 2), (6, 3), (8, 4), (9, 5), (10, 6), (11, 7)]


def parakeet(out, vocab=PARAKEET_VOCAB, extra_logits=5):
    os.makedirs(out, exist_ok=True)
    nemo_preprocessor(os.path.join(out, "nemo128.onnx"))
    # Encoder: frame t of the output carries t in channel 0 (8 feature frames per encoder frame).
    g = G()
    t = g.op("Div", [g.op("Squeeze", [g.dim("audio_signal", 2), g.const([0])]), g.const(8)])
    idx = g.op("Cast", [g.op("Range", [g.const(0), t, g.const(1)])], to=TP.FLOAT)
    row = g.op("Unsqueeze", [idx, g.const([0, 1])])
    g.op("Concat", [row, g.op("Mul", [row, g.const(0.0, np.float32)])], out="outputs", axis=1)
    g.op("Div", ["length", g.const(8)], out="encoded_lengths")
    save(g, [vi("audio_signal", TP.FLOAT, ["B", 128, "F"]), vi("length", TP.INT64, ["B"])],
         [vi("outputs", TP.FLOAT, ["B", 2, "T"]), vi("encoded_lengths", TP.INT64, ["B"])],
         os.path.join(out, "encoder-model.onnx"))
    # Joint: emits table[t] unless it was just emitted; extra logits beyond the vocabulary score
    # higher than any token, so a decoder that reads them would go wrong.
    V = len(vocab)
    blank = vocab.index("<blk>") if "<blk>" in vocab else 0
    g = G()
    table = g.const(seq_table(PARAKEET_SEQ, MAX_FRAMES, blank))
    frame = g.op("Cast", [g.op("Reshape", [g.op("Slice", ["encoder_outputs", g.const([0, 0, 0]), g.const([1, 1, 1])]),
                                           g.const([1])])], to=TP.INT64)
    frame = g.op("Min", [frame, g.const([MAX_FRAMES - 1])])
    want = g.op("Gather", [table, frame], axis=0)
    prev = g.op("Cast", [g.op("Reshape", ["targets", g.const([1])])], to=TP.INT64)
    tok = g.op("Where", [g.op("Equal", [want, prev]), g.const([blank]), want])
    scores = g.onehot_rows(tok, V)
    if extra_logits:
        scores = g.op("Concat", [scores, g.const(np.full((1, extra_logits), 20.0), np.float32)], axis=1)
    g.op("Reshape", [scores, g.const([1, 1, 1, V + extra_logits])], out="outputs")
    g.op("Add", ["input_states_1", g.const(1.0, np.float32)], out="output_states_1")
    g.op("Add", ["input_states_2", g.const(1.0, np.float32)], out="output_states_2")
    save(g, [vi("encoder_outputs", TP.FLOAT, [1, 2, 1]), vi("targets", TP.INT32, [1, 1]),
             vi("target_length", TP.INT32, [1]), vi("input_states_1", TP.FLOAT, [2, 1, 8]),
             vi("input_states_2", TP.FLOAT, [2, 1, 8])],
         [vi("outputs", TP.FLOAT, [1, 1, 1, V + extra_logits]), vi("output_states_1", TP.FLOAT, [2, 1, 8]),
          vi("output_states_2", TP.FLOAT, [2, 1, 8])],
         os.path.join(out, "decoder_joint-model.int8.onnx"))
    write_vocab(os.path.join(out, "vocab.txt"), [(t, i) for i, t in enumerate(vocab)])


GIGAAM_VOCAB = ["<unk>", WORD + "hel", "lo", WORD + "wor", "ld", WORD + "it", WORD + "'s"]
# Piece 1 over two frames is emitted once; <unk> (0) is dropped; blank is the vocabulary length.
GIGAAM_SEQ = [(4, 1), (5, 1), (7, 2), (9, 3), (10, 4), (12, 5), (13, 0), (14, 6)]


def gigaam(out):
    os.makedirs(out, exist_ok=True)
    V = len(GIGAAM_VOCAB) + 1
    blank = len(GIGAAM_VOCAB)
    table = np.zeros((MAX_FRAMES, V), dtype=np.float32)
    for t, tok in enumerate(seq_table(GIGAAM_SEQ, MAX_FRAMES, blank)):
        table[t, tok] = 1.0
    g = G()
    T = g.dim("features", 2)
    rows = g.op("Slice", [g.const(np.log(table * 0.98 + 0.01), np.float32), g.const([0]), T, g.const([0])])
    # The features enter the scores with weight zero, so the graph reads its input like a real one.
    f = g.op("ReduceSum", ["features", g.const([1])], keepdims=0)
    f = g.op("Mul", [g.op("Unsqueeze", [f, g.const([2])]), g.const(0.0, np.float32)])
    g.op("Add", [g.op("Unsqueeze", [rows, g.const([0])]), f], out="log_probs")
    save(g, [vi("features", TP.FLOAT, [1, 64, "T"]), vi("feature_lengths", TP.INT64, [1])],
         [vi("log_probs", TP.FLOAT, [1, "T", V])], os.path.join(out, "model.int8.onnx"))
    write_vocab(os.path.join(out, "vocab.txt"), [(t, i) for i, t in enumerate(GIGAAM_VOCAB)])


SV_TOKENS = {0: "<blank>", 1: WORD + "good", 2: WORD + "morning", 3: WORD + "it", 4: WORD + "'s", 5: WORD + "late"}
SV_SEQ = [(0, 1), (1, 1), (2, 2), (4, 3), (5, 4), (7, 5)]
SV_V = 40


def sense_voice(out, metadata=None, graph_name="model.int8.onnx"):
    os.makedirs(out, exist_ok=True)
    g = G()
    T = g.dim("x", 1)
    lang = g.op("Add", [g.op("Cast", ["language"], to=TP.INT64), g.const([20])])
    norm = g.op("Add", [g.op("Sub", [g.op("Cast", ["text_norm"], to=TP.INT64), g.const([14])]), g.const([38])])
    prompt = g.onehot_rows(g.op("Concat", [lang, g.const([36]), g.const([37]), norm], axis=0), SV_V)
    table = np.zeros((MAX_FRAMES, SV_V), dtype=np.float32)
    for t, tok in enumerate(seq_table(SV_SEQ, MAX_FRAMES, 0)):
        table[t, tok] = 10.0
    audio = g.op("Slice", [g.const(table, np.float32), g.const([0]), T, g.const([0])])
    g.op("Unsqueeze", [g.op("Concat", [prompt, audio], axis=0), g.const([0])], out="logits")
    meta = {"vocab_size": SV_V, "blank_id": 0, "lfr_window_size": 7, "lfr_window_shift": 6, "normalize_samples": 0,
            "with_itn": 14, "without_itn": 15, "lang_auto": 0, "lang_zh": 3, "lang_en": 4, "lang_yue": 7,
            "lang_ja": 11, "lang_ko": 12, "neg_mean": ",".join(["0.5"] * 560),
            "inv_stddev": ",".join(["0.25"] * 560), "comment": "SenseVoice test model"}
    if metadata is not None:
        meta = metadata
    save(g, [vi("x", TP.FLOAT, [1, "T", 560]), vi("x_length", TP.INT32, [1]), vi("language", TP.INT32, [1]),
             vi("text_norm", TP.INT32, [1])],
         [vi("logits", TP.FLOAT, [1, "T4", SV_V])], os.path.join(out, graph_name), meta)
    if graph_name != "model.int8.onnx":
        return
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, t in SV_TOKENS.items():
            f.write(f"{t} {i}\n")


CANARY_VOCAB = [("<unk>", 0), ("<pad>", 1), ("<s>", 2), ("<|endoftext|>", 3), ("<|startofcontext|>", 4),
                ("<|startoftranscript|>", 5), ("<|emo:undefined|>", 6), ("<|en|>", 7), ("<|de|>", 8),
                ("<|pnc|>", 9), ("<|nopnc|>", 10), ("<|itn|>", 11), ("<|noitn|>", 12), ("<|notimestamp|>", 13),
                ("<|nodiarize|>", 14), (WORD + "the", 15), (WORD + "quick", 16), (WORD + "fox", 17),
                (WORD + "der", 18), ("<", 19)]
CANARY_SEQ = [15, 16, 17, 19, 3]
CANARY_DE_SEQ = [18, 17, 3]  # when the prompt's target language is German


def canary(out):
    os.makedirs(out, exist_ok=True)
    nemo_preprocessor(os.path.join(out, "nemo128.onnx"))
    g = G()
    T = g.op("Div", [g.dim("audio_signal", 2), g.const([8])])
    g.zeros([g.const([1]), T, g.const([4])], out="encoder_embeddings")
    g.op("Cast", [g.zeros([g.const([1]), T])], out="encoder_mask", to=TP.INT64)
    save(g, [vi("audio_signal", TP.FLOAT, [1, 128, "F"]), vi("length", TP.INT64, [1])],
         [vi("encoder_embeddings", TP.FLOAT, [1, "T", 4]), vi("encoder_mask", TP.INT64, [1, "T"])],
         os.path.join(out, "encoder-model.int8.onnx"))
    V = 20
    g = G()
    S, L = g.dim("decoder_mems", 2), g.dim("input_ids", 1)
    step = g.op("Min", [g.op("Sub", [g.op("Add", [S, L]), g.const([9])]), g.const([63])])
    en = g.const(seq_table(list(enumerate(CANARY_SEQ)), 64, 3))
    de = g.const(seq_table(list(enumerate(CANARY_DE_SEQ)), 64, 3))
    # The target language sits at prompt position 4, which the cache holds after the first step;
    # the decoder keeps it in the cache's first value, so later steps still see it.
    first_target = g.op("Reshape", [g.op("Cast", [g.op("Slice", ["input_ids", g.const([4]), g.const([5]),
                                                              g.const([1])])], to=TP.FLOAT), g.const([-1])])
    cached = g.op("ReduceMax", [g.op("Concat", [
        g.op("Reshape", [g.op("Slice", ["decoder_mems", g.const([0, 0, 0, 0]), g.const([1, 1, 1, 1])]),
                         g.const([-1])]), g.const([0.0], np.float32)], axis=0)], keepdims=1)
    has_cache = g.op("Cast", [g.op("Greater", [S, g.const([0])])], to=TP.FLOAT)
    # target = cached value when a cache exists, else the prompt's (a one-token step has no slice 4).
    L_big = g.op("Cast", [g.op("Greater", [L, g.const([4])])], to=TP.FLOAT)
    prompt_target = g.op("Mul", [g.op("ReduceMax", [g.op("Concat", [first_target, g.const([0.0], np.float32)],
                                                                  axis=0)], keepdims=1), L_big])
    target = g.op("Add", [g.op("Mul", [cached, has_cache]), g.op("Mul", [prompt_target, g.op("Sub", [
        g.const([1.0], np.float32), has_cache])])])
    is_de = g.op("Equal", [g.op("Cast", [target], to=TP.INT64), g.const([8])])
    tok = g.op("Where", [is_de, g.op("Gather", [de, step], axis=0), g.op("Gather", [en, step], axis=0)])
    row = g.op("Reshape", [g.onehot_rows(tok, V), g.const([1, 1, V])])
    g.op("Expand", [row, g.op("Concat", [g.const([1]), L, g.const([V])], axis=0)], out="logits")
    fresh = g.op("Add", [g.zeros([g.const([2, 1]), L, g.const([4])]),
                         g.op("Reshape", [target, g.const([1, 1, 1, 1])])])
    g.op("Concat", ["decoder_mems", fresh], out="decoder_hidden_states", axis=2)
    save(g, [vi("input_ids", TP.INT64, [1, "L"]), vi("encoder_embeddings", TP.FLOAT, [1, "T", 4]),
             vi("encoder_mask", TP.INT64, [1, "T"]), vi("decoder_mems", TP.FLOAT, [2, 1, "S", 4])],
         [vi("logits", TP.FLOAT, [1, "L", V]), vi("decoder_hidden_states", TP.FLOAT, [2, 1, "S2", 4])],
         os.path.join(out, "decoder-model.int8.onnx"))
    write_vocab(os.path.join(out, "vocab.txt"), CANARY_VOCAB)


COHERE_VOCAB = ["<unk>", "<pad>", "<s>", "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>",
                "<|emo:undefined|>", "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>",
                "<|zh|>", WORD + "h", "<0xC3>", "<0xA9>", "llo", WORD + "there"]
COHERE_SEQ = [13, 14, 15, 16, 17, 3]
COHERE_CACHE = [2, 1, 2, 64, 4]


def cohere(out, names=("tokens", "in_n_layer_self_k_cache", "in_n_layer_self_v_cache", "n_layer_cross_k",
                       "n_layer_cross_v", "offset"), subfolder="", enc_name="cohere-encoder.int8.onnx",
           dec_name="cohere-decoder.int8.onnx", vocab_name="tokens.txt"):
    where = os.path.join(out, subfolder)
    os.makedirs(where, exist_ok=True)
    g = G()
    T = g.op("Add", [g.op("Div", [g.dim("audio", 1), g.const([1280])]), g.const([1])])
    for n in ("n_layer_cross_k", "n_layer_cross_v"):
        g.zeros([g.const([2, 1, 2]), T, g.const([4])], out=n)
    save(g, [vi("audio", TP.FLOAT, [1, "N"])],
         [vi("n_layer_cross_k", TP.FLOAT, [2, 1, 2, "T", 4]), vi("n_layer_cross_v", TP.FLOAT, [2, 1, 2, "T", 4])],
         os.path.join(where, enc_name))
    tokens, k, v, ck, cv, offset = names
    V = len(COHERE_VOCAB)
    g = G()
    step = g.op("Min", [g.op("Sub", [g.op("Add", [offset, g.dim(tokens, 1)]), g.const([9])]), g.const([63])])
    tok = g.op("Gather", [g.const(seq_table(list(enumerate(COHERE_SEQ)), 64, 3)), step], axis=0)
    row = g.op("Reshape", [g.onehot_rows(tok, V), g.const([1, 1, V])])
    g.op("Expand", [row, g.op("Concat", [g.const([1]), g.dim(tokens, 1), g.const([V])], axis=0)], out="logits")
    g.op("Identity", [k], out="out_n_layer_self_k_cache")
    g.op("Identity", [v], out="out_n_layer_self_v_cache")
    save(g, [vi(tokens, TP.INT64, [1, "L"]), vi(k, TP.FLOAT, COHERE_CACHE), vi(v, TP.FLOAT, COHERE_CACHE),
             vi(ck, TP.FLOAT, [2, 1, 2, "T", 4]), vi(cv, TP.FLOAT, [2, 1, 2, "T", 4]), vi(offset, TP.INT64, [1])],
         [vi("logits", TP.FLOAT, [1, "L", V]), vi("out_n_layer_self_k_cache", TP.FLOAT, COHERE_CACHE),
          vi("out_n_layer_self_v_cache", TP.FLOAT, COHERE_CACHE)],
         os.path.join(where, dec_name))
    write_vocab(os.path.join(out, vocab_name), [(t, i) for i, t in enumerate(COHERE_VOCAB)])


MOON_VOCAB = {"<unk>": 0, "<s>": 1, "</s>": 2, WORD + "Hello": 3, ",": 4, "<0xC3>": 6, "<0xA9>": 7, WORD + "caf": 8}
MOON_SEQ = [3, 4, 8, 6, 7, 2]
MOON_LAYERS, MOON_HEADS, MOON_HD = 2, 2, 4


def moonshine(out):
    os.makedirs(out, exist_ok=True)
    g = G()
    T = g.op("Add", [g.op("Div", [g.dim("input_values", 1), g.const([320])]), g.const([1])])
    g.zeros([g.const([1]), T, g.const([4])], out="last_hidden_state")
    save(g, [vi("input_values", TP.FLOAT, [1, "N"])], [vi("last_hidden_state", TP.FLOAT, [1, "T", 4])],
         os.path.join(out, "encoder_model.onnx"))
    V = 10
    g = G()
    use = g.op("Cast", ["use_cache_branch"], to=TP.INT64)
    past = g.op("Mul", [g.dim("past_key_values.0.decoder.key", 2), use])
    tok = g.op("Gather", [g.const(seq_table(list(enumerate(MOON_SEQ)), 512, 2)),
                          g.op("Min", [past, g.const([511])])], axis=0)
    g.op("Reshape", [g.onehot_rows(tok, V), g.const([1, 1, V])], out="logits")
    ins = [vi("input_ids", TP.INT64, [1, 1]), vi("encoder_hidden_states", TP.FLOAT, [1, "T", 4]),
           vi("use_cache_branch", TP.BOOL, [1])]
    outs = [vi("logits", TP.FLOAT, [1, 1, V])]
    T = g.dim("encoder_hidden_states", 1)
    for l in range(MOON_LAYERS):
        for kind in ("decoder", "encoder"):
            for part in ("key", "value"):
                ins.append(vi(f"past_key_values.{l}.{kind}.{part}", TP.FLOAT, ["b", MOON_HEADS, "s", MOON_HD]))
                length = g.op("Add", [past, g.const([1])]) if kind == "decoder" else T
                g.zeros([g.const([1, MOON_HEADS]), length, g.const([MOON_HD])], out=f"present.{l}.{kind}.{part}")
                outs.append(vi(f"present.{l}.{kind}.{part}", TP.FLOAT, [1, MOON_HEADS, "p", MOON_HD]))
    save(g, ins, outs, os.path.join(out, "decoder_model_merged.onnx"))
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump({"model": {"type": "BPE", "vocab": MOON_VOCAB},
                   "added_tokens": [{"id": i, "content": c, "special": True} for c, i in
                                    (("<unk>", 0), ("<s>", 1), ("</s>", 2))]}, f, ensure_ascii=False)


STREAM_CONFIG = {"encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 2, "head_dim": 4, "vocab_size": 12,
                 "bos_id": 1, "eos_id": 2, "frame_len": 80, "total_lookahead": 0, "d_model_frontend": 3, "c1": 2,
                 "c2": 2}
STREAM_TOKENS = [b"<unk>", b"<s>", b"</s>", (WORD + "stream").encode(), b"ing", (WORD + "works").encode()]
STREAM_SEQ = [3, 4, 5, 2]


def tokenizer_bin(tokens):
    out = bytearray()
    for t in tokens:
        if len(t) < 128:
            out.append(len(t))
        else:
            out += bytes([0x80 + len(t) % 128, len(t) // 128])
        out += t
    return bytes(out)


def moonshine_streaming(out):
    os.makedirs(out, exist_ok=True)
    c = STREAM_CONFIG
    E, D, depth, nh, hd, V = c["encoder_dim"], c["decoder_dim"], c["depth"], c["nheads"], c["head_dim"], c["vocab_size"]
    g = G()
    nf = g.op("Div", [g.dim("audio_chunk", 1), g.const([320])])
    g.zeros([g.const([1]), nf, g.const([E])], out="features")
    for a, b in (("sample_buffer", "sample_buffer_out"), ("sample_len", "sample_len_out"),
                 ("conv1_buffer", "conv1_buffer_out"), ("conv2_buffer", "conv2_buffer_out")):
        g.op("Identity", [a], out=b)
    g.op("Add", ["frame_count", nf], out="frame_count_out")
    save(g, [vi("audio_chunk", TP.FLOAT, [1, "c"]), vi("sample_buffer", TP.FLOAT, [1, 79]),
             vi("sample_len", TP.INT64, [1]), vi("conv1_buffer", TP.FLOAT, [1, c["d_model_frontend"], 4]),
             vi("conv2_buffer", TP.FLOAT, [1, c["c1"], 4]), vi("frame_count", TP.INT64, [1])],
         [vi("features", TP.FLOAT, [1, "n", E]), vi("sample_buffer_out", TP.FLOAT, [1, 79]),
          vi("sample_len_out", TP.INT64, [1]), vi("conv1_buffer_out", TP.FLOAT, [1, c["d_model_frontend"], 4]),
          vi("conv2_buffer_out", TP.FLOAT, [1, c["c1"], 4]), vi("frame_count_out", TP.INT64, [1])],
         os.path.join(out, "frontend.onnx"))
    g = G()
    g.op("Identity", ["features"], out="encoded")
    save(g, [vi("features", TP.FLOAT, [1, "W", E])], [vi("encoded", TP.FLOAT, [1, "W", E])],
         os.path.join(out, "encoder.onnx"))
    g = G()
    g.op("Identity", ["encoded"], out="memory")
    save(g, [vi("encoded", TP.FLOAT, [1, "n", E]), vi("pos_offset", TP.INT64, [1])],
         [vi("memory", TP.FLOAT, [1, "n", D])], os.path.join(out, "adapter.onnx"))
    g = G()
    for n in ("k_cross", "v_cross"):
        g.zeros([g.const([depth, 1, nh]), g.dim("memory", 1), g.const([hd])], out=n)
    save(g, [vi("memory", TP.FLOAT, [1, "M", D])],
         [vi("k_cross", TP.FLOAT, [depth, 1, nh, "M", hd]), vi("v_cross", TP.FLOAT, [depth, 1, nh, "M", hd])],
         os.path.join(out, "cross_kv.onnx"))
    g = G()
    L = g.dim("k_self", 3)
    tok = g.op("Gather", [g.const(seq_table(list(enumerate(STREAM_SEQ)), 512, 2)), g.op("Min", [L, g.const([511])])],
               axis=0)
    g.op("Reshape", [g.onehot_rows(tok, V), g.const([1, 1, V])], out="logits")
    L1 = g.op("Add", [L, g.const([1])])
    for n in ("out_k_self", "out_v_self"):
        g.zeros([g.const([depth, 1, nh]), L1, g.const([hd])], out=n)
    save(g, [vi("token", TP.INT64, [1, 1]), vi("k_self", TP.FLOAT, [depth, 1, nh, "L", hd]),
             vi("v_self", TP.FLOAT, [depth, 1, nh, "L", hd]), vi("out_k_cross", TP.FLOAT, [depth, 1, nh, "C", hd]),
             vi("out_v_cross", TP.FLOAT, [depth, 1, nh, "C", hd])],
         [vi("out_k_self", TP.FLOAT, [depth, 1, nh, "L1", hd]), vi("out_v_self", TP.FLOAT, [depth, 1, nh, "L1", hd]),
          vi("logits", TP.FLOAT, [1, 1, V])], os.path.join(out, "decoder_kv.onnx"))
    with open(os.path.join(out, "streaming_config.json"), "w") as f:
        json.dump(c, f)
    with open(os.path.join(out, "tokenizer.bin"), "wb") as f:
        f.write(tokenizer_bin(STREAM_TOKENS))


# ---------------------------------------------------------------- audio and feature reference


def write_wav(path, samples):
    pcm = np.clip(np.round(samples * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.tobytes())


def test_signal(seconds, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(int(16000 * seconds)) / 16000.0
    s = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 1250 * t * (1 + 0.2 * t)) + 0.05 * rng.standard_normal(t.size)
    return (s * 0.8).astype(np.float32)


def mel_bank(n_mels, fft, sr, fmin, fmax):
    mel = lambda f: 1127.0 * np.log(1 + f / 700.0)
    hz = lambda m: 700.0 * (np.exp(m / 1127.0) - 1)
    pts = mel(fmin) + (mel(fmax) - mel(fmin)) * np.arange(n_mels + 2) / (n_mels + 1)
    b = hz(pts) * fft / sr
    k = np.arange(fft // 2 + 1, dtype=np.float64)
    fb = np.zeros((n_mels, k.size))
    for m in range(n_mels):
        l, c, r = b[m], b[m + 1], b[m + 2]
        up = (k > l) & (k < c)
        down = (k >= c) & (k < r)
        fb[m, up] = (k[up] - l) / (c - l)
        fb[m, down] = (r - k[down]) / (r - c)
    return fb


def fbank_plain(x, n_mels=64, frame=320, hop=160, sr=16000, fmin=0.0, fmax=8000.0):
    if x.size < frame:
        return np.zeros((0, n_mels))
    n = (x.size - frame) // hop + 1
    w = 0.5 * (1 - np.cos(2 * np.pi * np.arange(frame) / frame))
    frames = np.stack([x[t * hop:t * hop + frame] for t in range(n)]).astype(np.float64) * w
    p = np.abs(np.fft.fft(frames, n=frame, axis=1)[:, :frame // 2 + 1]) ** 2
    return np.log(np.clip(p @ mel_bank(n_mels, frame, sr, fmin, fmax).T, 1e-9, 1e9))


def fbank_preemph(x, n_mels=80, frame=400, hop=160, sr=16000, fmin=20.0, coef=0.97, scale=32768.0):
    x = x.astype(np.float64) * scale
    n = 0 if x.size < frame else (x.size - frame) // hop + 1
    N = 1
    while N < frame:
        N *= 2
    w = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(frame) / (frame - 1))
    fb = mel_bank(n_mels, N, sr, fmin, sr / 2)
    out = np.zeros((n, n_mels))
    for t in range(n):
        f = x[t * hop:t * hop + frame].copy()
        f[1:] = f[1:] - coef * f[:-1]
        f[0] *= 1 - coef
        f *= w
        p = np.abs(np.fft.fft(f, n=N)[:N // 2 + 1]) ** 2
        out[t] = np.log(np.maximum(fb @ p, 1e-10))
    return out


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    parakeet(os.path.join(out, "parakeet"))
    gigaam(os.path.join(out, "gigaam"))
    sense_voice(os.path.join(out, "sense_voice"))
    canary(os.path.join(out, "canary"))
    cohere(os.path.join(out, "cohere"))
    # The other naming scheme, with the graphs in the "onnx" subfolder and "vocabulary.txt".
    cohere(os.path.join(out, "cohere_alt"), names=("input_ids", "past_key_values.key", "past_key_values.value",
                                                   "encoder_kv_cache.key", "encoder_kv_cache.value", "cache_position"),
           subfolder="onnx", enc_name="encoder_model.int8.onnx", dec_name="decoder_model_merged.int8.onnx",
           vocab_name="vocabulary.txt")
    moonshine(os.path.join(out, "moonshine"))
    # Graphs whose metadata no SenseVoice model could carry.
    meta = {"vocab_size": SV_V, "neg_mean": "0,0,0", "inv_stddev": "1,1,1"}
    sense_voice(os.path.join(out, "damaged"), meta, "sense_voice_short_stats.onnx")
    sense_voice(os.path.join(out, "damaged"), {"vocab_size": SV_V, "lfr_window_shift": 0}, "sense_voice_zero_shift.onnx")
    moonshine_streaming(os.path.join(out, "moonshine_streaming"))
    speech = test_signal(1.5, 1)
    write_wav(os.path.join(out, "speech.wav"), speech)
    write_wav(os.path.join(out, "ten_seconds.wav"), test_signal(10.0, 2))
    # The feature reference takes the samples as the WAV file holds them.
    x = np.round(np.clip(speech, -1, 1) * 32767).astype(np.float32) / 32768.0
    x.astype("<f4").tofile(os.path.join(out, "fbank_input.f32"))
    fbank_plain(x).astype("<f4").tofile(os.path.join(out, "fbank_plain.f32"))
    fbank_preemph(x).astype("<f4").tofile(os.path.join(out, "fbank_preemph.f32"))
    print(f"make_onnx_models: wrote the test models into {out}")


if __name__ == "__main__":
    main()
