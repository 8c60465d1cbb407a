#!/usr/bin/python3
"""Trains a small moss model (the reference of moss_ref.py, its weights trained) on the raw speech
of tools/demo_model/make_speech.py, writes it with the family's writer, and writes the reference's
transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_moss.py --data DATA --encoder resources/models/pravik-demo-en.gguf --minutes 20 \
        --out build/trained/moss --heldout tests/fixtures/speech_heldout
    train_moss.py --data DATA --more-data MORE --long 15 --init moss.gguf --keep --measure-every 500 ...

The family's front end (log-mels of 80 bands through the filter bank and window the file stores,
"global" normalisation), chunks of 4 s through a Whisper-style encoder of 4 layers of 192 (the
stride-2 convolution stem: 20 ms a frame) in the geometry of the demo model, so that --encoder can
start it from that model's file, four frames joined into an audio embedding (80 ms), and
a decoder of 2 layers of 96 (or --init's layers) after the family's prompt: the fixed prefix ids,
one position an audio embedding with the spoken seconds in digit tokens after every second of
them, the fixed suffix ids.
The answer is a transcript of one speaker, "[S1]" and the words, ended by "<|im_end|>".
Vocabulary: the ten digits, the family's special tokens, the prompt's three words, the speaker
tag, then one token a word of the list (" word").

Teacher-forced cross-entropy over the answer; while training only, a CTC head of one piece a word
over the audio embeddings, its word rows the decoder's token embeddings of the words (for the first
--dense-part of training also a label an embedding, each word over the middle of its span) and, for
the first --guide-part of training, the decoder's attention from the step that writes each word
drawn to that word's audio positions (from the synthesiser's word spans). --freeze-part holds the
encoder for the first part of training (the demo model's encoder already hears the words). --init
takes a .pt of this trainer (or one it kept) or a model file it wrote (and --encoder then replaces
its encoder); the decoder has as many layers as that file, and --grow adds layers after them that
start by adding nothing, so that a model which no longer gains from more steps can be made deeper
without losing what it has learnt.

tools/demo_model/encdec_train.py reads the clips (--more-data, --long), keeps and measures the
weights and runs the steps; a step is a batch of --accum clips of about one length: every chunk of
every clip through the encoder at once, each clip's frames joined, and the decoder over each clip's
prompt and answer, padded after its end (--check compares this loss with the reference's one clip
at a time); --per-clip trains one clip at a time on the reference. --voice and --noise give a share
of the batched examples a sox tempo, pitch or speed change and noise (tools/demo_model/augment.py, as
the moonshine and realtime Voxtral trainers do): the clips then stay in their shards and a batch
makes their features. Writes OUT.gguf, OUT.pt (the weights) and OUT.refs.tsv (clip, the
reference's transcript as the family's grammar reads it).
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
import augment as A  # noqa: E402
import moss_ref as R  # noqa: E402
import make_moss_fixtures as M  # noqa: E402
import speech_train as T  # noqa: E402
import encdec_train as E  # noqa: E402

Q = R.Q
GEOMETRY = "trained"
SPACE = "\u0120"
MELS = 80
CHUNK = 4 * R.SAMPLE_RATE
MERGE = 4
SAMPLES_PER_ROW = 2 * R.HOP * MERGE
SPEAKER = "[S1]"


def vocabulary(n_vocab=None):
    toks = [str(d) for d in range(10)] + list(R.SPECIALS) + [SPACE + "w0", SPACE + "w1", SPACE + "w2", SPEAKER]
    toks += [SPACE + w for w in T.words()]
    types = [1] * 10 + [3] * len(R.SPECIALS) + [1] * (len(toks) - 10 - len(R.SPECIALS))
    assert n_vocab is None or n_vocab == len(toks)
    return toks, types


TOKENS = vocabulary()[0]
IDS = {t: i for i, t in enumerate(TOKENS)}
EOS = IDS["<|im_end|>"]
CHAT = R.ids(TOKENS)
WORD_IDS = [IDS[SPACE + w] for w in T.words()]
R.GEOMETRIES[GEOMETRY] = dict(enc_layers=4, d_model=192, enc_heads=4, enc_ffn=768, mels=MELS, merge=MERGE,
                              chunk=CHUNK, positions=CHUNK // (2 * R.HOP), dec_layers=2, hidden=96, inter=192,
                              heads=4, kv_heads=2, head_dim=24, max_pos=4096, vocab=len(TOKENS), theta=10000.0,
                              eps=1e-6, rate=12.5, every=1)
G = R.GEOMETRIES[GEOMETRY]
R.vocabulary = vocabulary  # the family's writer, with this vocabulary
FB = Q.filterbank(MELS)
WIN = Q.window()


FRAMES = CHUNK // R.HOP  # log-mel frames of a chunk
ROW_FRAMES = 2 * MERGE  # log-mel frames of an audio embedding
SILENCE = np.float32((R.GLOBAL_TOP - 8.0 + 4.0) / 4.0)  # the front end's value of a frame of zeros
TAIL = 3  # frames kept after the last audio embedding's: those its window reaches


def chunk_mels(samples):
    """The log-mels of each chunk of the clip (padded with silence, as the reference pads it) end
    to end, (mels, frames). The last chunk is cut TAIL frames after its audio embeddings' frames:
    the rest of it is the silence value, which chunks() puts back, and its length tells how many
    of the chunk's embeddings the clip keeps."""
    out = []
    for start in range(0, len(samples), CHUNK):
        chunk = np.zeros(CHUNK, dtype=np.float32)
        real = samples[start:start + CHUNK]
        chunk[:len(real)] = real
        out.append(R.log_mel(chunk, FB, WIN))
    rows = R.tokens_for_samples(len(samples) - (len(out) - 1) * CHUNK, G)
    out[-1] = out[-1][:, :min(FRAMES, rows * ROW_FRAMES + TAIL)]
    return np.concatenate(out, axis=1)


def chunks(feat):
    """chunk_mels()'s features as the reference's chunks [n, mels, FRAMES] (float32) and the audio
    embeddings each one keeps."""
    n = -(-feat.shape[1] // FRAMES)
    x = np.full((n, MELS, FRAMES), SILENCE, dtype=np.float32)
    for i in range(n):
        part = feat[:, i * FRAMES:(i + 1) * FRAMES]
        x[i, :, :part.shape[1]] = part
    last = feat.shape[1] - (n - 1) * FRAMES
    per_chunk = FRAMES // ROW_FRAMES
    return x, [per_chunk] * (n - 1) + [per_chunk if last == FRAMES else (last - TAIL) // ROW_FRAMES]


def encode(ref, feat):
    """The reference's encode() on chunk_mels() of a clip: the audio embeddings."""
    x, rows = chunks(feat)
    return ref.adaptor(torch.cat([ref.encoder(mel)[:r * MERGE] for mel, r in zip(x, rows)]))


def encoder_batch(ref, mels):
    """The reference's encoder over a batch of chunks [n, mels, FRAMES] -> [n, FRAMES / 2, d_model]
    (every chunk is a whole one: nothing to mask)."""
    g, w = ref.g, ref.w
    x = F.gelu(F.conv1d(mels, w["enc.conv.0.weight"], w["enc.conv.0.bias"], padding=1))
    x = F.gelu(F.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], stride=2, padding=1)).transpose(1, 2)
    x = x + w["enc.pos_emb.weight"][:x.shape[1]]
    B, n, D = x.shape
    nh = g["enc_heads"]
    e = D // nh
    heads = lambda z: z.reshape(B, n, nh, e).transpose(1, 2)  # noqa: E731
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        h = F.layer_norm(x, (D,), w[p + "norm_attn.weight"], w[p + "norm_attn.bias"], R.LN_EPS)
        q, k, v = (heads(ref.lin(h, p + "attn." + m)) for m in ("q", "k", "v"))
        a = torch.softmax(q @ k.transpose(2, 3) / math.sqrt(e), dim=-1) @ v
        x = x + ref.lin(a.transpose(1, 2).reshape(B, n, D), p + "attn.out")
        h = F.layer_norm(x, (D,), w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"], R.LN_EPS)
        x = x + ref.lin(F.gelu(ref.lin(h, p + "ffn.fc1")), p + "ffn.fc2")
    return F.layer_norm(x, (D,), w["enc.final_norm.weight"], w["enc.final_norm.bias"], R.LN_EPS)


def encode_batch(ref, feats, held):
    """encode() over a batch of clips: all their chunks through the encoder at once (without its
    gradient when `held`), each clip's kept frames joined and through the adaptor. [n_i, hidden]
    a clip."""
    parts = [chunks(f) for f in feats]
    with torch.set_grad_enabled(torch.is_grad_enabled() and not held):
        enc = encoder_batch(ref, torch.from_numpy(np.concatenate([x for x, _ in parts])))
    kept, at = [], 0
    for _, rows in parts:
        kept += [enc[at + j, :r * MERGE] for j, r in enumerate(rows)]
        at += len(rows)
    return ref.adaptor(torch.cat(kept)).split([sum(rows) for _, rows in parts])


def make_weights(seed):
    w = R.make_weights(GEOMETRY, seed)
    for k in w:
        if "norm" in k and k.endswith(".weight"):
            w[k][:] = 1.0
        elif k.endswith(".bias"):
            w[k][:] = 0.0
    w["enc.pos_emb.weight"] *= 0.05
    w["dec.token_embd.weight"] *= 0.3
    w["ctc.weight"] = torch.randn(1, G["hidden"]) * 0.02  # the blank's row; the words' are the embeddings
    w["ctc.bias"] = torch.zeros(len(T.words()) + 1)
    return w


def load_encoder(w, path):
    """The encoder of a trained Whisper-style model file (the demo model's: the same tensor names,
    its positions the learned table's start)."""
    n = 0
    for k, v in T.C.read_gguf_tensors(path).items():
        if k.startswith("enc.") and k in w and w[k].shape == v.shape:
            w[k].copy_(v)
            n += 1
    print("encoder: %d tensors from %s" % (n, path), flush=True)


def read_states(paths):
    """The tensors of .pt files of this trainer (or ones it kept at a measure) or of model files it
    wrote (which hold no CTC head), named as make_weights() names them."""
    kept = {"train.ctc_head.weight": "ctc.weight", "train.ctc_head.bias": "ctc.bias"}
    states = [T.C.read_gguf_tensors(p) if p.endswith(".gguf") else torch.load(p) for p in paths]
    return [{kept.get(k, k): v for k, v in s.items()} for s in states]


def decoder_layers(state):
    return 1 + max(int(k.split(".")[2]) for k in state if k.startswith("dec.blocks."))


def load(w, states):
    """The tensors of read_states() that match w in name and shape; of several files, their mean.
    Decoder layers the files lack (--grow) start with their attention output and MLP down
    projections zero: each adds nothing to its input, so the grown model computes what the files'
    did, and training grows the layers from there."""
    for i in range(decoder_layers(states[0]), G["dec_layers"]):
        for m in ("attn.o", "ffn.down"):
            w["dec.blocks.%d.%s.weight" % (i, m)].zero_()
    for k in states[0]:
        v = sum(s[k].double() for s in states) / len(states)
        if k in w and w[k].shape == v.shape:
            w[k].copy_(v.float())


def audio_terms(w, emb, y, spans, frac, head_w, head_b, ctc_weight, dense_part):
    """The training-only CTC head over a clip's audio embeddings (and, while frac < dense_part, its
    frame labels)."""
    # The head's word rows are the decoder's embeddings of the words: what teaches the encoder
    # the words also puts each word's audio embeddings near its token, which the decoder then
    # learns to copy far sooner than to read an unrelated code.
    head = torch.cat([head_w, w["dec.token_embd.weight"][WORD_IDS]])
    lp = F.log_softmax(emb @ head.t() + head_b, -1)
    n_audio = emb.shape[0]
    return T.row_ctc_loss(lp, y, spans, lambda s: min(n_audio - 1, int(s) // SAMPLES_PER_ROW),
                          frac < dense_part, ctc_weight)


def sequence(w, emb, words):
    """A clip's decoder input (the prompt with its audio embeddings in place, then the answer but its
    last token), the answer, the prompt's length and its audio positions."""
    prompt, positions = R.prompt(G, CHAT, emb.shape[0])
    target = [IDS[SPEAKER]] + [IDS[SPACE + w] for w in words] + [EOS]
    x = w["dec.token_embd.weight"][torch.tensor(prompt + target[:-1])]
    return x.index_copy(0, torch.tensor(positions), emb), target, len(prompt), positions


def answer_terms(lp, attn, target, P, positions, spans, guide):
    """The answer's cross-entropy from a clip's log-probabilities and, with its attention, the guided
    attention: the step that writes each word (row P + its index) drawn to that word's audio rows."""
    out = F.nll_loss(lp[P - 1:P - 1 + len(target)], torch.tensor(target))
    if attn is not None:
        cols = torch.tensor(positions)
        out = out + guide * T.guided_attention([lsm[:, :, cols] for lsm in attn], spans, len(positions),
                                               SAMPLES_PER_ROW, P)
    return out


WORD_PIECE = {w: i + 1 for i, w in enumerate(T.words())}


def guided(spans, words, frac, guide, guide_part):
    return guide > 0 and spans is not None and frac < guide_part and len(spans) == len(words)


def clip_loss(m, fam, head_w, head_b, n_special, ctc_weight, dense_part, guide, guide_part):
    """The loss of one clip (features, text, spans) on the reference m.ref: the answer's
    cross-entropy, the CTC head's terms and, while frac < guide_part, the guided attention."""
    ref = m.ref

    def loss(feat, text, spans=None, frac=1.0):
        words = text.split()
        if any(w not in WORD_PIECE for w in words):
            return None
        x, rows = chunks(feat)
        with torch.set_grad_enabled(torch.is_grad_enabled() and frac >= fam.freeze_part):
            enc = torch.cat([ref.encoder(mel)[:r * MERGE] for mel, r in zip(x, rows)])
        emb = ref.adaptor(enc)
        out = audio_terms(ref.w, emb, [WORD_PIECE[w] for w in words], spans, frac, head_w, head_b, ctc_weight,
                          dense_part)
        x, target, P, positions = sequence(ref.w, emb, words)
        g = guided(spans, words, frac, guide, guide_part)
        logits, attn = T.qwen_decoder(ref, x, g, Q.rms, Q.rope, "dec.blocks.")
        return out + answer_terms(F.log_softmax(logits, -1), attn if g else None, target, P, positions, spans, guide)
    return loss


def heard(rng, item, voice, noise):
    """A stored clip (samples, text, spans) as a batch hears it: by chance `voice` a sox tempo, pitch
    or speed change (the spans move with it), by chance `noise` noise 5 to 30 dB below it, then its
    features with the masks the trainer gives features it holds."""
    x, _, spans = A.voice_and_noise(rng, item[0].read().astype(np.float32) / 32768.0, item[2], voice, noise)
    return T.spec_augment(rng, chunk_mels(x)), item[1], spans


def batched_loss(t, m, fam, head_w, head_b, n_special, ctc_weight, dense_part, guide, guide_part):
    """clip_loss over a batch [(features, text, spans)] on the weights t: the mean of each clip's
    terms. All the clips' chunks go through the encoder at once; each clip's sequence (prompt with
    its own audio embeddings and second markers, then its answer) is padded after its end, so the
    causal decoder's rows of the clip are the reference's. A stored clip's features are made here,
    with the family's voice and noise changes."""
    ref = R.Reference(t, GEOMETRY)
    rngs = {}

    def loss(items, frac=1.0):
        items = [it for it in items if all(w in WORD_PIECE for w in it[1].split())]
        if not items:
            return None
        if hasattr(items[0][0], "read"):
            # Each training process draws its own changes.
            rng = rngs.setdefault(os.getpid(), np.random.default_rng([fam.seed, os.getpid()]))
            items = [heard(rng, it, fam.voice, fam.noise) for it in items]
        embs = encode_batch(ref, [it[0].astype(np.float32) for it in items], frac < fam.freeze_part)
        seqs, clips = [], []
        for emb, it in zip(embs, items):
            x, target, P, positions = sequence(t, emb, it[1].split())
            seqs.append(x)
            clips.append((target, P, positions))
        g = [guided(it[2] if len(it) > 2 else None, it[1].split(), frac, guide, guide_part) for it in items]
        logits, attn = T.qwen_decoder(ref, torch.nn.utils.rnn.pad_sequence(seqs, batch_first=True), any(g),
                                      Q.rms, Q.rope, "dec.blocks.")
        lp = F.log_softmax(logits, -1)
        terms = []
        for i, (emb, it, (target, P, positions)) in enumerate(zip(embs, items, clips)):
            words = it[1].split()
            spans = it[2] if len(it) > 2 else None
            out = audio_terms(t, emb, [WORD_PIECE[w] for w in words], spans, frac, head_w, head_b, ctc_weight,
                              dense_part)
            a = [lsm[i] for lsm in attn] if g[i] else None
            terms.append(out + answer_terms(lp[i], a, target, P, positions, spans, guide))
        return torch.stack(terms).mean()
    return loss


class Model:
    """The reference over the weights t, as encdec_train.py reads a model."""

    def __init__(self, t):
        self.t, self.g = t, G
        self.ref = R.Reference(t, GEOMETRY)

    def encode(self, feat):
        return encode(self.ref, feat)


def family(freeze_part, voice=0.0, noise=0.0, seed=1):
    """What encdec_train.py asks of a family: its losses and the greedy decode (and, with voice or
    noise changes, that the clips stay stored for the batched loss to change)."""

    class Moss:
        clip_loss, batched_loss = staticmethod(clip_loss), staticmethod(batched_loss)

        @staticmethod
        def greedy(m, emb):
            ids, positions = R.prompt(G, CHAT, emb.shape[0])
            toks, _, ended, _ = m.ref.greedy(emb, ids, positions, EOS, min(R.budget(emb.shape[0]), 60))
            return toks[:-1] if ended else toks
    Moss.freeze_part, Moss.voice, Moss.noise, Moss.seed = freeze_part, voice, noise, seed
    Moss.stored = bool(voice or noise)
    return Moss


def text_of(ids):
    raw = R.detokenize(TOKENS, ids)
    parsed = R.parse_transcript(raw, 0)  # the clip's length bounds only the turns, not the text
    return " ".join((parsed[2] if parsed is not None else raw).split())


def transcribe(ref, feat, max_new=None):
    with torch.no_grad():
        emb = encode(ref, feat)
        ids, positions = R.prompt(G, CHAT, emb.shape[0])
        budget = min(R.budget(emb.shape[0]), G["max_pos"] - len(ids))
        toks, _, ended, _ = ref.greedy(emb, ids, positions, EOS, min(budget, max_new or budget))
    return text_of(toks[:-1] if ended else toks)


def measure(ref, data, limit=None, max_new=None):
    pairs = [(transcribe(ref, f, max_new), t) for f, t in [d[:2] for d in data[:limit]]]
    return T.wer(pairs), pairs


def main():
    ap = T.trainer_arguments(__doc__, procs=2)
    T.run_options(ap, "the batched encoder and decoder of this trainer", measure_every=200)
    ap.add_argument("--encoder", help="a trained Whisper-style model file to start the encoder from")
    ap.add_argument("--guide", type=float, default=0.5, help="weight of the guided attention")
    ap.add_argument("--guide-part", type=float, default=0.5)
    ap.add_argument("--dense-part", type=float, default=0.5,
                    help="part of training with frame labels for the CTC head")
    ap.add_argument("--ctc", type=float, default=0.5, help="weight of the training-only CTC head")
    ap.add_argument("--freeze-part", type=float, default=0.0,
                    help="part of training with the encoder held as it starts (it may be trained already)")
    ap.add_argument("--long", type=float, default=0.0, metavar="PERCENT",
                    help="add examples of 2 to 4 clips joined end to end, PERCENT of each folder's clips in number")
    ap.add_argument("--mean", nargs="+", metavar="PT",
                    help="start from the mean of these weights (the steps a run kept, say) instead of --init")
    ap.add_argument("--grow", type=int, default=0, metavar="N",
                    help="add N decoder layers after those of --init or --mean (see load())")
    ap.add_argument("--voice", type=float, default=0.0, metavar="P",
                    help="share of the batched examples given a sox tempo, pitch or speed change")
    ap.add_argument("--noise", type=float, default=0.0, metavar="P", help="share of the batched examples given noise")
    ap.add_argument("--check", action="store_true", help="compare the batched loss with the reference's and stop")
    a = ap.parse_args()
    a.warm = a.dense_part  # what encdec_train.py hands the losses as their frame-label part
    torch.set_num_threads(1)
    E._log_mel = chunk_mels
    states = read_states(a.mean or [a.init]) if a.mean or a.init else None
    if states:
        G["dec_layers"] = decoder_layers(states[0]) + a.grow
    w = make_weights(a.seed)
    if states:
        load(w, states)
    if a.encoder:
        load_encoder(w, a.encoder)
    head_w, head_b = w.pop("ctc.weight"), w.pop("ctc.bias")
    m, fam = Model(w), family(a.freeze_part, a.voice, a.noise, a.seed)
    if a.check:
        # Short clips of one chunk or two and joined ones of several, with their second markers.
        clips = T.S.read_shards(a.data, "train", True, T.S.shard_names(a.data, "train")[0])
        joined = E.long_examples(np.random.default_rng(a.seed), clips[100:], 2)
        E.check(m, fam, head_w, head_b, None, sorted(clips[:40], key=lambda c: len(c[0]))[::19] + joined[:2], a)
        return 0
    valid = T.features(T.S.read_shards(a.data, "valid")[:100], E.mel, 2)
    train_s = 0.0
    if a.steps:
        # Spoken as the measures read them: a word's token is a space and the word; the tag is no word.
        pieces = ["" if t == SPEAKER else t.replace(SPACE, T.WORD) for t in TOKENS]
        train_s, head_w, head_b = E.train_on(a, m, fam, pieces, valid[:40], head_w.requires_grad_(True),
                                             head_b.requires_grad_(True), None)
    w = dict(m.t)
    w["ctc.weight"], w["ctc.bias"] = head_w.detach().float(), head_b.detach().float()
    T.save_and_measure(a, w, "ctc.", lambda w: R.Reference(w, GEOMETRY),
                       lambda path, w: M.write_gguf(path, w, GEOMETRY, "f32", EOS), measure, valid, E.mel, train_s)
    if a.festival:
        _, fest = T.heldout_clips(a.festival, E.mel)
        ref = R.Reference({k: v.detach() for k, v in m.t.items()}, GEOMETRY)
        print("festival WER %.2f%% over %d clips" % (measure(ref, fest)[0], len(fest)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
