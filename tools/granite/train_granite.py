#!/usr/bin/python3
"""Trains a small Granite speech model (the reference of granite_ref.py, its weights trained) on the
raw speech of tools/demo_model/make_speech.py, writes it with the family's writer, and writes the
reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_granite.py --data DATA --encoder tests/fixtures/trained/granite-nar.gguf \
        --out build/trained/granite --heldout tests/fixtures/speech_heldout --minutes 20
    train_granite.py --data DATA --more-data MORE --long 15 --init tests/fixtures/trained/granite.gguf \
        --keep --measure-every 500 --out g2 --heldout ... --festival ...

The family's front end (per-utterance log-mels of 64 bands stacked in pairs), 4 conformer layers of
96 (block attention over 50 frames, a character CTC head after the second) started from the
one-pass Granite model, whose encoder is the same layer for layer; a Q-Former over windows of 15
frames, three rows a window; and the chat prompt with roles the library writes by default, the
answer being the words ended by <|end_of_text|>. Vocabulary: the family's 256 byte-level tokens, one
token a word of the list ("\u0120word"), two fillers for the one merge (which never applies, so the
prompt is encoded byte by byte as the reference encodes it), then the family's special tokens.

Teacher-forced cross-entropy over the answer; the character CTC at the middle layer (part of the
model); while training only, a CTC head of one piece a word over the last layer (started from the
one-pass model's byte-pair head, with frame labels for the first --warm of training) and, for the
first --guide-part, the decoder's attention from the step that writes each word drawn to that word's
audio rows, and a CTC head of the words over the projector's rows (without it the Q-Former's rows
start out carrying little of the audio, and the decoder learns the answer's form alone). Writes OUT.gguf,
OUT.pt (the weights) and OUT.refs.tsv. --init goes on from a run's .pt or from a model's .gguf, which
holds no training-only head (those start anew). With --keep, each kept step is also measured on the
held-out and festival clips.

tools/demo_model/encdec_train.py reads the clips (--more-data, --long). A step is a padded batch of
--accum clips of about one length in float32: the encoder of tools/granite_nar/granite_nar_batched.py
(the same layers under the one-pass model's names, the word CTC head as its byte-pair head), the
reference's projector over each clip's windows (the frames past its end zeros, as the reference
pads its last window; the windows past it dropped), and the decoder over each clip's prompt, audio
rows and answer, padded after its end (--check compares this loss with the reference's one clip at
a time, on padding of large values); --per-clip trains one clip at a time on the reference.
"""
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
sys.path.insert(0, os.path.join(HERE, "..", "granite_nar"))
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import encdec_train as E  # noqa: E402
import granite_nar_batched as NB  # noqa: E402
import granite_ref as R  # noqa: E402
import make_granite_fixtures as M  # noqa: E402
import speech_train as T  # noqa: E402
from demo_common import read_gguf_tensors  # noqa: E402

GEOMETRY = "trained"
SPACE = "\u0120"
CHARS = ["_", " ", "'"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
CHAR_IDS = {c: i for i, c in enumerate(CHARS)}
MELS = 64
SAMPLES_PER_FRAME = 160 * 2
SAMPLES_PER_ROW = SAMPLES_PER_FRAME * 5  # three rows a window of 15 frames
FILLERS = ["<|filler_0|>", "<|filler_1|>"]
TOKENS = [R.byte_alphabet()[b] for b in range(256)] + [SPACE + w for w in T.words()] + FILLERS + list(R.SPECIALS)
IDS = {t: i for i, t in enumerate(TOKENS)}
EOS = IDS["<|end_of_text|>"]
R.GEOMETRIES[GEOMETRY] = dict(enc_layers=4, hidden=96, enc_heads=4, enc_head_dim=24, mels=MELS, ctc=len(CHARS),
                              ff_mult=2, kernel=15, expansion=2, max_pos=50, context=50, cat=[2], prj_layers=1,
                              prj_hidden=96, prj_inter=192, prj_heads=4, window=15, downsample=5, dec_layers=2,
                              dec_hidden=96, dec_inter=192, heads=4, kv_heads=2, head_dim=24, vocab=len(TOKENS),
                              max_positions=4096, theta=10000.0, eps=1e-5, emb_mult=2.0, logits_scaling=2.0,
                              attn_mult=1.0 / math.sqrt(24.0), residual_mult=0.5, tied=True)
G = R.GEOMETRIES[GEOMETRY]


def vocabulary(n_vocab):
    assert n_vocab == len(TOKENS)
    return TOKENS, [1] * (len(TOKENS) - len(R.SPECIALS)) + [3] * len(R.SPECIALS), ["%s %s" % tuple(FILLERS)]


R.vocabulary = vocabulary  # the family's writer, with this vocabulary
PREFIX, SUFFIX = R.prompt(TOKENS)

# The one-pass model's tensor names of the same encoder layer.
NAR_NAMES = [("ff1_up.", "ff1.up."), ("ff1_down.", "ff1.down."), ("ff2_up.", "ff2.up."), ("ff2_down.", "ff2.down."),
             ("attn_q.", "attn.q."), ("attn_kv.", "attn.kv."), ("attn_out.", "attn.out."),
             ("attn_rel_pos_emb.", "attn.rel_pos_emb."), ("conv_pointwise", "conv.pointwise"),
             ("conv_depthwise.", "conv.depthwise."), ("conv_bn.", "conv.bn.")]


def feat(samples):
    return R.features(samples, MELS)[1]


def stored(samples):
    # The batched trainer keeps its many clips frame pairs x frames, in float16 (it computes in float32).
    return np.ascontiguousarray(feat(samples).T.astype(np.float16))


def make_weights(seed, encoder):
    w = R.make_weights(GEOMETRY, seed)
    for k in w:
        if "norm" in k and k.endswith(".weight"):
            w[k][:] = 1.0
        elif k.endswith("conv.bn.running_var") or k.endswith("conv.bn.weight"):
            w[k][:] = 1.0
        elif k.endswith(".bias") or k.endswith("conv.bn.running_mean"):
            w[k][:] = 0.0
    for k in w:
        if k.startswith("dec.") and (k.endswith("attn.o.weight") or k.endswith("ffn.down.weight")):
            w[k] *= 0.5
    n_words = len(T.words())
    w["train.ctc_words.weight"] = torch.randn(n_words + 1, G["hidden"]) * 0.02
    w["train.ctc_words.bias"] = torch.zeros(n_words + 1)
    w["train.ctc_rows.weight"] = torch.randn(n_words + 1, G["dec_hidden"]) * 0.02
    w["train.ctc_rows.bias"] = torch.zeros(n_words + 1)
    if encoder:
        saved = read_gguf_tensors(encoder)
        for k, v in saved.items():
            if not k.startswith("enc."):
                continue
            name = k
            for a, b in NAR_NAMES:
                name = name.replace(a, b)
            if name in w and w[name].shape == v.shape:
                w[name] = v.clone().float()
        # Its byte-pair head: the blank first, then its tokens (the bytes, then the words, as here).
        bpe_w, bpe_b = saved["enc.ctc_bpe.weight"], saved["enc.ctc_bpe.bias"]
        rows = [0] + [1 + IDS[SPACE + x] for x in T.words()]
        w["train.ctc_words.weight"] = bpe_w[rows].clone().float()
        w["train.ctc_words.bias"] = bpe_b[rows].clone().float()
    return w


def ctc_words(lp, y, spans, samples_per_frame, warm, frac):
    """CTC of one piece a word (blank 0) over frames' log-probabilities, with frame labels from the
    word spans for the first `warm` of training."""
    out = F.ctc_loss(lp[:, None], torch.tensor(y)[None], torch.tensor([lp.shape[0]]), torch.tensor([len(y)]),
                     blank=0, reduction="sum", zero_infinity=True) / len(y)
    labels = T.frame_labels(spans, lp.shape[0], samples_per_frame, y, 0) if frac < warm else None
    return out if labels is None else out + 3.0 * F.nll_loss(lp, labels)


def make_loss(ref, warm, ctc_weight, guide, guide_part, row_ctc, augment=True):
    rng = np.random.default_rng()
    word_piece = {x: i + 1 for i, x in enumerate(T.words())}
    emb_mult = G["emb_mult"]

    def loss(stacked, text, spans=None, frac=1.0):
        words = text.split()
        if any(x not in word_piece for x in words):
            return None
        f = T.spec_augment(rng, stacked.T).T if augment else stacked
        mid = []
        cat = ref.encode(np.ascontiguousarray(f), ctc=mid)
        out = 0.0
        chars = [CHAR_IDS[c] for c in " ".join(words) if c in CHAR_IDS]
        lp_c = F.log_softmax(mid[0], -1)
        if lp_c.shape[0] >= 2 * len(chars) + 1:
            out = out + 0.5 * F.ctc_loss(lp_c[:, None], torch.tensor(chars)[None], torch.tensor([lp_c.shape[0]]),
                                         torch.tensor([len(chars)]), blank=0, reduction="sum",
                                         zero_infinity=True) / len(chars)
        y = [word_piece[x] for x in words]
        last = cat[:, -G["hidden"]:]
        if ctc_weight and last.shape[0] >= len(y):
            lp = F.log_softmax(last @ ref.w["train.ctc_words.weight"].t() + ref.w["train.ctc_words.bias"], -1)
            out = out + ctc_weight * ctc_words(lp, y, spans, SAMPLES_PER_FRAME, warm, frac)
        audio = ref.project(cat)
        n_audio = audio.shape[0]
        if row_ctc and n_audio >= len(y):
            # The projector's rows must carry the words for the decoder to read them.
            lp = F.log_softmax(audio @ ref.w["train.ctc_rows.weight"].t() + ref.w["train.ctc_rows.bias"], -1)
            out = out + row_ctc * ctc_words(lp, y, spans, SAMPLES_PER_ROW, warm, frac)
        target = [IDS[SPACE + x] for x in words] + [EOS]
        emb = ref.w["dec.token_embd.weight"]
        x = torch.cat([emb[torch.tensor(PREFIX)], audio, emb[torch.tensor(SUFFIX + target[:-1])]]) * emb_mult
        guided = guide > 0 and spans is not None and frac < guide_part and len(spans) == len(y)
        attn = [] if guided else None
        logits = ref.decoder(x, torch.arange(x.shape[0]), [], attn)
        P = len(PREFIX) + n_audio + len(SUFFIX)
        out = out + F.cross_entropy(logits[P - 1:], torch.tensor(target))
        if guided:
            a0 = len(PREFIX)
            cols = [lsm[:, :, a0:a0 + n_audio] for lsm in attn]
            out = out + guide * T.guided_attention(cols, spans, n_audio, SAMPLES_PER_ROW, P - 1)
        return out
    return loss


# The encoder as granite_nar_batched.py reads it: the one-pass model's capture list (the selected
# layers, then the last).
ENC_G = dict(G, layers=list(G["cat"]) + [-1])


def nar_view(w):
    """The encoder's tensors under the one-pass model's names (the same tensors, so that gradients
    reach them) and the word CTC head as its byte-pair head."""
    out = {}
    for k, v in w.items():
        if k.startswith("enc."):
            for a, b in NAR_NAMES:
                k = k.replace(b, a)
            out[k] = v
    out["enc.ctc_bpe.weight"], out["enc.ctc_bpe.bias"] = w["train.ctc_words.weight"], w["train.ctc_words.bias"]
    return out


def project(ref, cat, L):
    """The reference's projector over a padded batch cat (B, T, E) of clips of L frames: each clip's
    windows, the frames past its end zeros as the reference pads its last window, all the batch's
    windows in one pass -> (B, windows * 3, D) and each clip's rows (the rows past them are windows
    of padding only, dropped)."""
    B_, T_, E_ = cat.shape
    W = G["window"]
    nw = (T_ + W - 1) // W
    e = F.pad(cat, (0, 0, 0, nw * W - T_)) * NB._valid(L, nw * W)[:, :, None]
    rows = torch.div(L + W - 1, W, rounding_mode="floor") * R.QUERIES
    return ref.project(e.reshape(B_ * nw * W, E_)).reshape(B_, nw * R.QUERIES, -1), rows


def batched_loss(ref, warm, ctc_weight, guide, guide_part, row_ctc):
    """make_loss's loss over a batch [(features, text, spans)] (features frame pairs x frames, as
    stored): the mean of each clip's terms. fill: the value past each clip's end in the padded
    features (--check's, which must change nothing)."""
    word_piece = {x: i + 1 for i, x in enumerate(T.words())}
    emb = ref.w["dec.token_embd.weight"]
    a0 = len(PREFIX)

    def loss(items, frac=1.0, fill=0.0):
        items = [it for it in items if all(x in word_piece for x in it[1].split())]
        if not items:
            return None
        X, L = NB.pad_features([it[0] for it in items])
        for i, n in enumerate(L.tolist()):
            X[i, :, n:] = fill
        cat, ctc, _, bpe = NB.encode(nar_view(ref.w), ENC_G, X, L, bypassed=False)
        audio, rows = project(ref, cat, L)
        seqs, clips = [], []
        for i, it in enumerate(items):
            n, r = int(L[i]), int(rows[i])
            y = [word_piece[x] for x in it[1].split()]
            target = [IDS[SPACE + x] for x in it[1].split()] + [EOS]
            seqs.append(torch.cat([emb[torch.tensor(PREFIX)], audio[i, :r],
                                   emb[torch.tensor(SUFFIX + target[:-1])]]) * G["emb_mult"])
            clips.append((n, r, y, target, a0 + r + len(SUFFIX)))
        guiding = guide > 0 and frac < guide_part
        logits, attn = T.qwen_decoder(ref, torch.nn.utils.rnn.pad_sequence(seqs, batch_first=True), guiding, R.rms,
                                      R.Q.rope, "dec.blocks.")
        terms = []
        for i, (n, r, y, target, P) in enumerate(clips):
            spans = items[i][2] if len(items[i]) > 2 else None
            out = 0.0
            chars = [CHAR_IDS[c] for c in " ".join(items[i][1].split()) if c in CHAR_IDS]
            if n >= 2 * len(chars) + 1:
                lp_c = F.log_softmax(ctc[i, :n], -1)
                out = out + 0.5 * F.ctc_loss(lp_c[:, None], torch.tensor(chars)[None], torch.tensor([n]),
                                             torch.tensor([len(chars)]), blank=0, reduction="sum",
                                             zero_infinity=True) / len(chars)
            if ctc_weight and n >= len(y):
                lp = F.log_softmax(bpe[i, :n], -1)
                out = out + ctc_weight * ctc_words(lp, y, spans, SAMPLES_PER_FRAME, warm, frac)
            if row_ctc and r >= len(y):
                lp = F.log_softmax(audio[i, :r] @ ref.w["train.ctc_rows.weight"].t() + ref.w["train.ctc_rows.bias"],
                                   -1)
                out = out + row_ctc * ctc_words(lp, y, spans, SAMPLES_PER_ROW, warm, frac)
            out = out + F.cross_entropy(logits[i, P - 1:P - 1 + len(target)], torch.tensor(target))
            if guiding and spans is not None and len(spans) == len(y):
                cols = [lsm[i, :, :, a0:a0 + r] for lsm in attn]
                out = out + guide * T.guided_attention(cols, spans, r, SAMPLES_PER_ROW, P - 1)
            terms.append(out)
        return torch.stack(terms).mean()
    return loss


def check_batched(ref, clips, a):
    """The batched loss against the mean of the reference's per-clip losses on five training clips of
    different lengths (kept in float16 as training keeps them; frame labels and guided attention on),
    the padded batch holding values of 1000 past each clip's end. Stops on a mismatch."""
    items = sorted(clips, key=lambda c: c[0].shape[1])[::len(clips) // 5][:5]
    guide = max(a.guide, 1.0)
    with torch.no_grad():
        got = float(batched_loss(ref, 1.0, a.ctc, guide, 1.0, a.row_ctc)(items, frac=0.0, fill=1e3))
        one = make_loss(ref, 1.0, a.ctc, guide, 1.0, a.row_ctc, augment=False)
        want = [one(np.ascontiguousarray(f.astype(np.float32).T), *rest, frac=0.0) for f, *rest in items]
        want = float(torch.stack([v for v in want if v is not None]).mean())
    diff = abs(got - want) / abs(want)
    print("loss of %d clips (%s frames): reference %.6f, batched %.6f, relative difference %.1e"
          % (len(items), ", ".join(str(it[0].shape[1]) for it in items), want, got, diff), flush=True)
    if diff > 1e-4:
        raise SystemExit("the batched loss is not the reference's")


def text_of(ids):
    """Byte-level decoding of every character of every token, as the library's tokenizer does."""
    inv = {ch: b for b, ch in R.byte_alphabet().items()}
    out = bytearray()
    for i in ids:
        for ch in TOKENS[i]:
            out += bytes([inv[ch]]) if ch in inv else ch.encode()
    return " ".join(out.decode("utf-8", errors="replace").split())


def transcribe(ref, stacked, max_new=R.MAX_NEW):
    audio = ref.project(ref.encode(stacked))
    toks, _, ended, _ = ref.greedy(audio, PREFIX, SUFFIX, EOS, max_new=max_new)
    return text_of(toks[:-1] if ended else toks)


def measure(ref, data, limit=None, max_new=R.MAX_NEW):
    pairs = []
    with torch.no_grad():
        for f, text in [d[:2] for d in data[:limit]]:
            pairs.append((transcribe(ref, f, max_new), text))
    return T.wer(pairs), pairs


def main():
    ap = T.trainer_arguments(__doc__, procs=2, warmup=50, lr=1e-3, warm=0.3)
    T.run_options(ap, "granite_nar_batched.py's encoder, the projector and the batched decoder", measure_every=200)
    ap.add_argument("--encoder", help="a trained one-pass Granite model (.gguf) whose encoder starts the run")
    ap.add_argument("--ctc", type=float, default=0.3, help="weight of the training-only word CTC head")
    ap.add_argument("--guide", type=float, default=1.0, help="weight of the guided attention")
    ap.add_argument("--guide-part", type=float, default=0.6, help="part of training with it")
    ap.add_argument("--row-ctc", type=float, default=0.5,
                    help="weight of a training-only word CTC head on the projector's rows")
    ap.add_argument("--long", type=float, default=0.0, metavar="PERCENT",
                    help="add examples of 2 to 4 clips joined end to end, PERCENT of each folder's clips in number")
    ap.add_argument("--check", action="store_true", help="compare the batched loss with the reference's and stop")
    ap.add_argument("--heads-only", action="store_true",
                    help="train only the training-only heads, the model as it is (those of a --init .gguf start\n"
                    "from nothing, and their first large losses would otherwise swamp the model's)")
    ap.add_argument("--mean", nargs="+", metavar="PT", default=[],
                    help="start from the mean of these runs' weights (the steps a run kept, say), after --init")
    a = ap.parse_args()
    torch.set_num_threads(1)
    w = make_weights(a.seed, a.encoder)
    if a.init:
        T.load_matching(w, a.init)
    if a.mean:
        T.load_mean(w, a.mean)
    ref = R.Reference(w, GEOMETRY)  # computes with the tensors of w, which training updates
    if a.check or (a.steps and not a.per_clip):
        first = T.S.shard_names(a.data, "train")[0]
        check_batched(ref, T.features(T.S.read_shards(a.data, "train", True, first)[:400], stored, 2), a)
        if a.check:
            return 0
    valid = T.features(T.S.read_shards(a.data, "valid")[:100], feat, 2)
    train_s = 0.0
    if a.steps:
        data = E.training_data(a, feat if a.per_clip else stored)
        params = [v.requires_grad_(True) for k, v in w.items()
                  if "running" not in k and (k.startswith("train.") or not a.heads_only)]
        held = T.heldout_clips(a.heldout, feat)[1] if a.heldout else []
        fest = T.heldout_clips(a.festival, feat)[1] if a.festival else []

        report = T.rates_report((("held-out", held), ("festival", fest)), lambda clips, step: measure(ref, clips)[0])

        measure_and_keep = T.measure_and_keep(
            a, lambda: measure(ref, valid)[0] if a.keep else measure(ref, valid, 40, 60)[0],
            lambda path: torch.save({k: v.detach().clone() for k, v in w.items()}, path), report)
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, clip=1.0, weight_decay=0.01, log_every=25,
                   measure_every=a.measure_every, measure=measure_and_keep)
        args = (ref, a.warm, a.ctc, a.guide, a.guide_part, a.row_ctc)
        if a.per_clip:
            loss_fn = make_loss(*args)
            cfg["augment"] = False  # make_loss masks on its own
        else:
            loss_fn = batched_loss(*args)
            cfg.update(batched=True, log_every=50)
        t1 = time.time()
        T.train(params, loss_fn, data, cfg)
        train_s = time.time() - t1
        del data
    w = {k: v.detach().clone().float() for k, v in w.items()}
    torch.save(w, a.out + ".pt")
    w = {k: v for k, v in w.items() if not k.startswith("train.")}
    ref = R.Reference(w, GEOMETRY)
    M.write_gguf(a.out + ".gguf", w, GEOMETRY, "f32", EOS)
    print("training %.0f s; validation WER %.2f%% over %d clips" % (train_s, measure(ref, valid)[0], len(valid)),
          flush=True)
    if a.heldout:
        names, held = T.heldout_clips(a.heldout, feat)
        h_wer, pairs = measure(ref, held)
        T.write_heldout(a.out, names, pairs, h_wer)
    if a.festival:
        _, fest = T.heldout_clips(a.festival, feat)
        print("festival WER %.2f%% over %d clips" % (measure(ref, fest)[0], len(fest)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
