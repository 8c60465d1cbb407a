#!/usr/bin/python3
"""Trains a small Qwen3-ASR model (the reference of qwen3_asr_ref.py, its weights trained) on the
raw speech of tools/demo_model/make_speech.py, writes it with the family's writer, and writes the
reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_qwen3_asr.py --data DATA --minutes 20 --out build/trained/qwen3-asr \
        --heldout tests/fixtures/speech_heldout

The family's front end (per-utterance log-mels, chunks of 2 x n_window frames through the
convolution stem), its chat prompt with one placeholder an audio row, and its answer: "language
English", the "<asr_text>" marker, the words, "<|im_end|>". Vocabulary: the reference's byte-level
tokens and merges (so that the prompt's words and the language names are single tokens), then one
token a word of the list (" word") that is not one already, then the family's special tokens.

Teacher-forced cross-entropy over the answer; while training only, a CTC head of one piece a word
over the audio rows (it gets the encoder out of its random start sooner; for the first
--dense-part of training also a label a row, each word over the middle of its span) and, for the first
--guide-part of training, the decoder's attention from the step that writes each word drawn to
that word's audio rows (from the synthesiser's word spans). With --teacher, a trained parakeet CTC
model over the same audio (80 ms a row, as the audio rows nearly are): the audio rows, through a
training-only map, are drawn to its encoder's rows. Writes OUT.gguf, OUT.pt (the weights and the
training-only tensors) and OUT.refs.tsv (clip, the reference's transcript).

tools/demo_model/encdec_train.py reads the clips (--more-data, --long), keeps and measures the
weights (with --keep, each kept step also on the first 100 validation clips, the held-out ones and
the --festival ones) and runs the steps; a step is a padded batch of --accum clips of about one
length: every clip's chunks through the convolution stem at once, the encoder blocks over the
padded rows with the keys past each clip's rows masked, and the decoder over each clip's prompt,
audio rows and answer, padded after its end (--check compares this loss with the reference's one
clip at a time); --per-clip trains one clip at a time on the reference.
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
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import qwen3_asr_ref as R  # noqa: E402
import make_qwen3_asr_fixtures as M  # noqa: E402
import encdec_train as E  # noqa: E402
import speech_train as T  # noqa: E402

S = T.S
GEOMETRY = "trained"
SPACE = "\u0120"
MELS = 64
N_WINDOW = 50
TEACHER_FRAMES = 8  # mel frames a row of the parakeet teacher


vocabulary = T.word_vocabulary(R.vocabulary, 2048, "<|filler_", R.SPECIALS, SPACE)

TOKENS = vocabulary()[0]
IDS = {t: i for i, t in enumerate(TOKENS)}
CHAT = R.chat_ids(TOKENS)
EOS = CHAT["im_end"]
ANSWER = [IDS["language"], IDS[SPACE + "English"], CHAT["marker"]]
WORD_IDS = [IDS[SPACE + w] for w in T.words()]
R.GEOMETRIES[GEOMETRY] = dict(enc_layers=3, d_model=96, enc_heads=4, enc_ffn=192, mels=MELS, dh=32,
                              n_window=N_WINDOW, dec_layers=2, hidden=96, inter=192, heads=4, kv_heads=2,
                              head_dim=24, sections=(4, 4, 4), max_pos=4096, vocab=len(TOKENS), theta=10000.0,
                              eps=1e-6)
G = R.GEOMETRIES[GEOMETRY]
R.vocabulary = vocabulary  # the family's writer, with this vocabulary
FB = R.filterbank(MELS)
WIN = R.window()


def mel(samples):
    return R.log_mel(samples, FB, WIN)


def make_weights(seed):
    w = R.make_weights(GEOMETRY, seed)
    for k in w:
        if "norm" in k and k.endswith(".weight") or k == "enc.ln_post.weight":
            w[k][:] = 1.0
        elif k.endswith(".bias"):
            w[k][:] = 0.0
    w["dec.token_embd.weight"] *= 0.3
    w["ctc.weight"] = torch.randn(len(WORD_IDS) + 1, G["hidden"]) * 0.02
    w["ctc.bias"] = torch.zeros(len(WORD_IDS) + 1)
    return w


def audio_row(sample, n_audio):
    """The audio row that holds a sample: chunks of 2 x n_window frames, each its own rows."""
    cf = 2 * N_WINDOW
    tpc = ((N_WINDOW + 1) // 2 + 1) // 2
    frame = int(sample) // R.HOP
    return min(n_audio - 1, (frame // cf) * tpc + (frame % cf) * tpc // cf)


def decoder(ref, x, want_attn):
    """The reference's decoder over a whole sequence, with each layer's attention log-weights."""
    attn = [] if want_attn else None
    return ref.decoder(x, torch.arange(x.shape[0]), attn=attn), attn or []


WORD_PIECE = {w: i + 1 for i, w in enumerate(T.words())}  # of the CTC head; the blank is 0


def ctc_terms(enc, y, spans, frac, head_w, head_b, ctc_weight, dense_part):
    """The training-only CTC head over a clip's audio rows, with a label a row while frac < dense_part."""
    if not ctc_weight:
        return 0.0
    n_audio = enc.shape[0]
    lp = F.log_softmax(enc @ head_w.t() + head_b, -1)
    return T.row_ctc_loss(lp, y, spans, lambda s: audio_row(s, n_audio), frac < dense_part, ctc_weight)


def guide_term(attn, spans, n_audio, P):
    """-log of the heads' mean attention from the step that writes each word (the end token's: the
    rows after the last word) on that word's audio rows; attn: per layer (heads, rows, keys)."""
    rows = [(audio_row(a, n_audio), audio_row(b, n_audio) + 1) for a, b in spans]
    rows.append((min(n_audio - 1, rows[-1][1]) if rows else 0, n_audio))
    first = P - 1 + len(ANSWER)  # the step that writes the first word
    g = 0.0
    for lsm in attn:
        p = lsm.exp().mean(0)[first:first + len(rows), R.FIRST_AUDIO:R.FIRST_AUDIO + n_audio]
        mass = torch.stack([p[u, a:b].sum() for u, (a, b) in enumerate(rows)])
        g = g - torch.log(mass + 1e-4).mean()
    return g / len(attn)


def teacher_of(n_audio, n_teacher):
    """The teacher's frame (80 ms a frame) at the middle of each audio row (a chunk of 2 x n_window
    frames a tokens_per_chunk rows)."""
    cf = 2 * N_WINDOW
    tpc = ((N_WINDOW + 1) // 2 + 1) // 2
    j = torch.arange(n_audio)
    frame = (j // tpc) * cf + ((j % tpc).double() + 0.5) * cf / tpc
    return (frame // TEACHER_FRAMES).long().clamp(max=n_teacher - 1)


def teacher_term(enc, rows, teach_w, teach_b):
    """Squared error of the audio rows, through a training-only map, to the teacher's encoder rows."""
    target = torch.from_numpy(np.asarray(rows, np.float32))[teacher_of(enc.shape[0], rows.shape[0])]
    return F.mse_loss(enc @ teach_w.t() + teach_b, target)


class Teacher:
    """A trained parakeet CTC model (e.g. tests/fixtures/trained/parakeet-ctc.gguf) over the same
    audio, whose encoder rows (80 ms a row, about one audio row each) the audio rows learn from:
    far denser targets than a label a word, for an encoder that starts from nothing."""

    def __init__(self, path):
        sys.path.insert(0, os.path.join(HERE, "..", "voxtral"))
        import train_voxtral as V
        self.of = V.Teacher(path)
        torch.set_default_dtype(torch.float32)  # the parakeet reference makes float64 the default

    def __call__(self, clips):
        """[(samples, text, spans)] -> [(the teacher's rows (frames, 96) in float16,)] a clip, a
        batch of clips of about one length at a time."""
        order = np.argsort([len(c[0]) for c in clips], kind="stable")
        out = [None] * len(clips)
        for at in range(0, len(order), 32):
            part = [int(i) for i in order[at:at + 32]]
            enc, _, L = self.of([clips[i][0].astype(np.float32) / 32768.0 for i in part])
            for i, e, n in zip(part, enc, L):
                out[i] = (e[:int(n)].numpy().astype(np.float16),)
        return out


def answer(words):
    return ANSWER + [IDS[SPACE + w] for w in words] + [EOS]


def clip_loss(m, fam, head_w, head_b, n_special, ctc_weight, dense_part, guide, guide_part):
    """The loss of one clip on the reference: the answer's cross-entropy, the CTC head's terms and,
    while frac < guide_part, the guided attention."""
    ref = m.ref

    def loss(feat, text, spans=None, rows=None, frac=1.0):
        words = text.split()
        if any(w not in WORD_PIECE for w in words):
            return None
        enc = ref.encode(np.asarray(feat, np.float32))
        n_audio = enc.shape[0]
        y = [WORD_PIECE[w] for w in words]
        out = ctc_terms(enc, y, spans, frac, head_w, head_b, ctc_weight, dense_part)
        if rows is not None:
            out = out + fam.teach * teacher_term(enc, rows, ref.w["train.teach.weight"], ref.w["train.teach.bias"])
        prompt = R.prompt(CHAT, n_audio)
        target = answer(words)
        ids = prompt + target[:-1]
        emb = ref.w["dec.token_embd.weight"][torch.tensor(ids)]
        x = torch.cat([emb[:R.FIRST_AUDIO], enc, emb[R.FIRST_AUDIO + n_audio:]])
        guided = guide > 0 and spans is not None and frac < guide_part and len(spans) == len(y)
        logits, attn = decoder(ref, x, guided)
        P = len(prompt)
        out = out + F.cross_entropy(logits[P - 1:], torch.tensor(target), reduction="sum") / len(target)
        if guided:
            out = out + guide * guide_term(attn, spans, n_audio, P)
        return out
    return loss


def encode_batch(w, feats):
    """The reference's encoder over a batch of clips' features [(mels, frames)]: every clip's chunks
    through the stem at once (each chunk is its own, the last padded with zeros as the reference
    pads it), then the blocks over the padded batch of audio rows with the keys past each clip's
    rows masked. Returns (B, rows, hidden) and each clip's row count."""
    cf = 2 * N_WINDOW
    chunks, counts, lengths = [], [], []
    for f in feats:
        m = torch.from_numpy(np.asarray(f, np.float32))
        geo = R.chunk_geometry(m.shape[1], N_WINDOW)
        nc = geo["n_chunks"]
        m = F.pad(m, (0, nc * cf - m.shape[1]))
        chunks.append(m.reshape(m.shape[0], nc, cf).permute(1, 0, 2)[:, None])
        counts.append(nc)
        lengths.append(geo["valid_tokens"])
    x = torch.cat(chunks)
    for i in range(3):
        x = F.gelu(F.conv2d(x, w["enc.conv.%d.weight" % i], w["enc.conv.%d.bias" % i], stride=2, padding=1))
    c, f_, t = x.shape[1:]
    x = x.permute(0, 3, 1, 2).reshape(-1, t, c * f_) @ w["enc.conv_out.weight"].t()
    x = x + R.sinusoids(G["d_model"], t)[None]
    rows = torch.nn.utils.rnn.pad_sequence([r.reshape(-1, x.shape[-1])[:n] for r, n in
                                            zip(torch.split(x, counts), lengths)], batch_first=True)
    L = torch.tensor(lengths)
    Bn, n, E = rows.shape
    nh = G["enc_heads"]
    hd = E // nh
    keys = (torch.arange(n)[None, :] >= L[:, None])[:, None, None, :]

    def lin(h, name):
        return h @ w[name + ".weight"].t() + w[name + ".bias"]
    x = rows
    for i in range(G["enc_layers"]):
        p = "enc.blocks.%d." % i
        h = F.layer_norm(x, (E,), w[p + "norm_attn.weight"], w[p + "norm_attn.bias"], R.LN_EPS)
        q, k, v = [lin(h, p + "attn." + s).reshape(Bn, n, nh, hd).transpose(1, 2) for s in "qkv"]
        s = (q @ k.transpose(2, 3) / math.sqrt(hd)).masked_fill(keys, float("-inf"))
        x = x + lin((torch.softmax(s, -1) @ v).transpose(1, 2).reshape(Bn, n, E), p + "attn.out")
        h = F.layer_norm(x, (E,), w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"], R.LN_EPS)
        x = x + lin(F.gelu(lin(h, p + "ffn.fc1")), p + "ffn.fc2")
    x = F.layer_norm(x, (E,), w["enc.ln_post.weight"], w["enc.ln_post.bias"], R.LN_EPS)
    return lin(F.gelu(lin(x, "enc.proj1")), "enc.proj2"), L


def batched_loss(t, m, fam, head_w, head_b, n_special, ctc_weight, dense_part, guide, guide_part):
    """clip_loss over a batch [(features, text, spans)] on the weights t: the mean of each clip's
    terms. Each clip's sequence (prompt with its own audio rows, then its answer) is padded after
    its end, so the causal decoder's rows of the clip are the reference's."""
    ref = R.Reference(t, GEOMETRY)
    a0 = R.FIRST_AUDIO

    def loss(items, frac=1.0):
        items = [it for it in items if all(w in WORD_PIECE for w in it[1].split())]
        if not items:
            return None
        enc, L = encode_batch(t, [it[0] for it in items])
        emb = t["dec.token_embd.weight"]
        seqs, clips = [], []
        for i, it in enumerate(items):
            n = int(L[i])
            words = it[1].split()
            target = answer(words)
            prompt = R.prompt(CHAT, n)
            e = emb[torch.tensor(prompt + target[:-1])]
            seqs.append(torch.cat([e[:a0], enc[i, :n], e[a0 + n:]]))
            clips.append((n, [WORD_PIECE[w] for w in words], target, len(prompt)))
        guiding = guide > 0 and frac < guide_part
        logits, attn = T.qwen_decoder(ref, torch.nn.utils.rnn.pad_sequence(seqs, batch_first=True), guiding,
                                      R.rms, R.rope, "dec.blocks.")
        terms = []
        for i, (n, y, target, P) in enumerate(clips):
            spans = items[i][2] if len(items[i]) > 2 else None
            out = ctc_terms(enc[i, :n], y, spans, frac, head_w, head_b, ctc_weight, dense_part)
            if len(items[i]) > 3:
                out = out + fam.teach * teacher_term(enc[i, :n], items[i][3], t["train.teach.weight"],
                                                     t["train.teach.bias"])
            out = out + F.cross_entropy(logits[i, P - 1:P - 1 + len(target)], torch.tensor(target),
                                        reduction="sum") / len(target)
            if guiding and spans is not None and len(spans) == len(y):
                out = out + guide * guide_term([lsm[i] for lsm in attn], spans, n, P)
            terms.append(out)
        return torch.stack(terms).mean()
    return loss


class Model:
    """What encdec_train.py asks of a model: its tensors (t) and the reference's encoder over them."""

    def __init__(self, w):
        self.t = w
        self.ref = R.Reference(w, GEOMETRY)
        self.encode = self.ref.encode


class Qwen3Asr:
    """What encdec_train.py asks of a family: the losses, the end token and the greedy decode."""
    eos, word_ids = EOS, WORD_IDS
    teach, example_extra = 0.0, None  # a teacher's weight and rows, with --teacher
    clip_loss, batched_loss = staticmethod(clip_loss), staticmethod(batched_loss)

    @staticmethod
    def greedy(m, enc):
        toks, _, ended, _ = m.ref.greedy(enc, R.prompt(CHAT, enc.shape[0]), EOS, max_new=60)
        toks = toks[:-1] if ended else toks
        return toks[toks.index(CHAT["marker"]) + 1:] if CHAT["marker"] in toks else toks


def text_of(ids):
    raw = R.detokenize(TOKENS, ids)
    p = raw.find("<asr_text>")
    return " ".join((raw[p + len("<asr_text>"):] if p >= 0 else raw).split())


def transcribe(ref, m, max_new=R.MAX_NEW):
    enc = ref.encode(m)
    toks, _, ended, _ = ref.greedy(enc, R.prompt(CHAT, enc.shape[0]), EOS, max_new=max_new)
    return text_of(toks[:-1] if ended else toks)


def measure(ref, data, limit=None, max_new=R.MAX_NEW):
    """The library's generation budget, unless a quicker look while training."""
    pairs = []
    with torch.no_grad():
        for m, text in [d[:2] for d in data[:limit]]:
            pairs.append((transcribe(ref, m, max_new), text))
    return T.wer(pairs), pairs


OLD_HEAD = {"ctc.weight": "train.ctc_head.weight", "ctc.bias": "train.ctc_head.bias"}


def load(w, path):
    """Starts w (and the CTC head, if the file holds one) from a run's .pt or a model file."""
    state = T.C.read_gguf_tensors(path) if path.endswith(".gguf") else torch.load(path)
    # The first runs kept the head among the model's tensors.
    state = {OLD_HEAD.get(k, k): v for k, v in state.items()}
    for k, v in state.items():
        if k in w and w[k].shape == v.shape:
            w[k].copy_(v)


def main():
    ap = T.trainer_arguments(__doc__, procs=2)
    T.run_options(ap, "the chunked stem and encoder over a padded batch, and the batched decoder", measure_every=300)
    ap.add_argument("--guide", type=float, default=0.5, help="weight of the guided attention")
    ap.add_argument("--guide-part", type=float, default=0.6)
    ap.add_argument("--dense-part", type=float, default=0.5,
                    help="part of training with frame labels for the CTC head")
    ap.add_argument("--ctc", type=float, default=0.5, help="weight of the training-only CTC head")
    ap.add_argument("--long", type=float, default=0.0, metavar="PERCENT",
                    help="add examples of 2 to 4 clips joined end to end, PERCENT of each folder's clips in number")
    ap.add_argument("--check", action="store_true", help="compare the batched loss with the reference's and stop")
    ap.add_argument("--teacher", help="a trained parakeet CTC model file whose encoder the audio rows learn from")
    ap.add_argument("--teach", type=float, default=1.0, help="weight of the teacher's term")
    a = ap.parse_args()
    a.warm = a.dense_part  # encdec_train.py's name for it
    torch.set_num_threads(1)
    E._log_mel = mel
    w = make_weights(a.seed)
    w["train.ctc_head.weight"], w["train.ctc_head.bias"] = w.pop("ctc.weight"), w.pop("ctc.bias")
    if a.teacher:
        Qwen3Asr.teach, Qwen3Asr.example_extra = a.teach, Teacher(a.teacher)
        D = G["hidden"]
        w["train.teach.weight"], w["train.teach.bias"] = torch.randn(D, D) / math.sqrt(D), torch.zeros(D)
    if a.init:
        load(w, a.init)
    head = w.pop("train.ctc_head.weight"), w.pop("train.ctc_head.bias")
    m = Model(w)
    if a.check:
        first = S.shard_names(a.data, "train")[0]
        E.check(m, Qwen3Asr, *head, None, S.read_shards(a.data, "train", True, first)[:400], a)
        return 0
    valid = T.features(S.read_shards(a.data, "valid")[:100], mel, 2)
    train_s = 0.0
    if a.steps:
        # Spoken as the measures read them: a word's token is a space and the word.
        pieces = [t.replace(SPACE, T.WORD) for t in TOKENS]
        head = [v.requires_grad_(True) for v in head]
        report = None
        if a.keep:
            others = [("validation", valid)] + [(name, T.heldout_clips(folder, mel)[1]) for name, folder in
                                                (("held-out", a.heldout), ("festival", a.festival)) if folder]

            def rate(clips, step):
                # The kept file, not the shared weights, which the other processes go on changing; the
                # library's generation budget, as the written file is measured.
                return measure(R.Reference(torch.load("%s-step-%d.pt" % (a.out, step)), GEOMETRY), clips)[0]
            report = T.rates_report(others, rate)
        train_s, *head = E.train_on(a, m, Qwen3Asr, pieces, valid[:40], *head, None, report)
    w = {k: v.detach().float().clone() for k, v in w.items()}
    w["train.ctc_head.weight"], w["train.ctc_head.bias"] = [v.detach().float().clone() for v in head]
    T.save_and_measure(a, w, "train.", lambda w: R.Reference(w, GEOMETRY),
                       lambda path, w: M.write_gguf(path, w, GEOMETRY, "f32", EOS), measure, valid, mel, train_s)
    if a.festival:
        _, fest = T.heldout_clips(a.festival, mel)
        print("festival WER %.2f%% over %d clips" % (measure(R.Reference(w, GEOMETRY), fest)[0], len(fest)),
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
