#!/usr/bin/python3
"""Trains a small Fun-ASR-Nano model (the reference of funasr_nano_ref.py, its weights trained) on
the raw speech of tools/demo_model/make_speech.py, writes it with the family's writer, and writes
the reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_funasr_nano.py --data DATA --encoder tests/fixtures/trained/sensevoice.gguf --minutes 20 \
        --out build/trained/funasr-nano --heldout tests/fixtures/speech_heldout
    train_funasr_nano.py --data DATA --more-data MORE --long 20 --init fn.pt --keep --measure-every 500 ...

The family's front end (Kaldi filter banks of 80 bands stacked seven frames every six, no CMVN),
its SAN-M encoder in the geometry of the trained SenseVoice model (5 blocks and 1 "tp" block of
128), so that --encoder can start it from that model's file, the linear adaptor with its blocks,
and a causal decoder of 2 layers of 96 after the family's chat prompt (the Chinese instruction for
a transcript without text normalisation), every adaptor row an audio position. The answer is the
words, ended by "<|im_end|>". Vocabulary: the reference's byte-level tokens and merges, one token
a word of the list (" word") that is not one already, then the family's special tokens.

Teacher-forced cross-entropy over the answer; while training only, a CTC head of one piece a word
over the encoder frames (started from the SenseVoice model's head, so the encoder keeps what it
knows) and, for the first --guide-part of training, the decoder's attention from the step that
writes each word drawn to that word's audio rows (from the synthesiser's word spans). The SenseVoice
model reads its features through a CMVN and after four prompt rows, this family reads neither: its
first layer is refitted to the features without them (bridge_cmvn). --init takes a .pt of this
trainer or a model file it wrote (and --encoder then replaces its encoder).

A step is a padded batch of --accum clips of about one length in float32: the encoder through
sensevoice_batched.py's layers, the adaptor and the decoder over each clip's prompt, adaptor rows
and answer (padding masked), the reference's loss up to float32 rounding (checked before each run,
or alone with --check); --per-clip trains one clip at a time on the reference, as the first recipe
was trained. The measures and the file are the reference's. Writes OUT.gguf, OUT.pt (the weights)
and OUT.refs.tsv (clip, the reference's transcript).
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
sys.path.insert(0, os.path.join(HERE, "..", "sensevoice"))
import funasr_nano_ref as R  # noqa: E402
import make_funasr_nano_fixtures as M  # noqa: E402
import speech_train as T  # noqa: E402
import encdec_train as ED  # noqa: E402
import demo_common as C  # noqa: E402
import sensevoice_batched as SB  # noqa: E402
import sensevoice_ref as SV  # noqa: E402
from train_sensevoice import fbank_lfr  # noqa: E402

GEOMETRY = "trained"
SPACE = "\u0120"
SAMPLES_PER_ROW = R.HOP * 6

vocabulary = T.word_vocabulary(R.vocabulary, 2048, "<|filler_", R.SPECIALS, SPACE)

TOKENS, _, MERGES = vocabulary()
IDS = {t: i for i, t in enumerate(TOKENS)}
EOS = IDS["<|im_end|>"]
WORD_IDS = [IDS[SPACE + w] for w in T.words()]
R.GEOMETRIES[GEOMETRY] = dict(n_blocks=5, tp_blocks=1, d_model=128, enc_heads=4, d_ff=256, kernel=11, num_mels=80,
                              lfr_m=7, lfr_n=6, ad_blocks=1, pre_ffn=192, ad_heads=4, ad_ffn=192, dec_layers=2,
                              hidden=96, inter=192, heads=4, kv_heads=2, head_dim=24, vocab=len(TOKENS), max_pos=4096,
                              theta=10000.0, eps=1e-6)
G = R.GEOMETRIES[GEOMETRY]
R.vocabulary = vocabulary  # the family's writer, with this vocabulary
HEAD, PREFIX_LEN = R.prompt(TOKENS, MERGES, 0)
SUFFIX = HEAD[PREFIX_LEN:]
HEAD = HEAD[:PREFIX_LEN]


def prompt(n_audio):
    return HEAD + [0] * n_audio + SUFFIX


def reference_features(samples):
    return R.fbank_lfr(samples, G["num_mels"], G["lfr_m"], G["lfr_n"]).astype(np.float32)


def make_weights(seed):
    w = {k: torch.from_numpy(v.copy()) for k, v in R.make_weights(GEOMETRY, seed).items()}
    for k in w:
        if "norm" in k and k.endswith(".weight"):
            w[k][:] = 1.0
        elif k.endswith(".bias"):
            w[k][:] = 0.0
    w["dec.token_embd.weight"] *= 0.3
    w["ctc.weight"] = torch.randn(len(WORD_IDS) + 1, G["d_model"]) * 0.02
    w["ctc.bias"] = torch.zeros(len(WORD_IDS) + 1)
    return w


def load_encoder(w, path):
    """The SAN-M encoder and CTC head of a trained SenseVoice model file (the same tensor names; its
    head's rows of the blank and of the words become this head's)."""
    src = C.read_gguf_tensors(path)
    n = 0
    for k, v in src.items():
        if k.startswith("enc.") and k in w and w[k].shape == v.shape:
            w[k].copy_(v)
            n += 1
    first_word = 3 + len(SV.CONTROL)
    rows = [0] + list(range(first_word, first_word + len(WORD_IDS)))
    w["ctc.weight"].copy_(src["ctc.head.weight"][rows])
    w["ctc.bias"].copy_(src["ctc.head.bias"][rows])
    print("encoder: %d tensors from %s" % (n, path), flush=True)


def bridge_cmvn(w, src, feats, ridge=1e-2):
    """The first layer of a SenseVoice encoder (`src`, its model file's tensors) refitted to these
    features (`feats`, training clips'): that model's features pass its CMVN and its frames sit after
    four prompt rows; these have neither. The first layer has no residual, so all it makes of a frame
    goes through its query, key and value rows of the frame's layer norm; those rows are refitted by
    least squares (the norm's scale one, its shift zero) to the SenseVoice layer's rows of the same
    frame through the CMVN at its position there."""
    p = "enc.encoders0.0."
    shift, scale = src["frontend.cmvn.shift"].double(), src["frontend.cmvn.scale"].double()
    s = math.sqrt(G["d_model"])
    ln = lambda x: F.layer_norm(x, (x.shape[-1],), eps=1e-12)  # noqa: E731
    gamma, beta = src[p + "norm_attn.weight"].double(), src[p + "norm_attn.bias"].double()
    Wq, bq = src[p + "attn.qkv.weight"].double(), src[p + "attn.qkv.bias"].double()
    Di = feats[0].shape[1]
    A = torch.zeros(Di + 1, Di + 1, dtype=torch.float64)
    Bm = torch.zeros(Di + 1, Wq.shape[0], dtype=torch.float64)
    for f in feats:
        f = torch.from_numpy(f.astype(np.float64))
        n = f.shape[0]
        here = R.sinusoids(Di, n).double()
        there = R.sinusoids(Di, n + 4).double()[4:]  # the SenseVoice frame's position after its prompt
        x = torch.cat([ln(f * s + here), torch.ones(n, 1, dtype=torch.float64)], 1)
        y = (ln((f + shift) * scale * s + there) * gamma + beta) @ Wq.T + bq
        A += x.T @ x
        Bm += x.T @ y
    A += ridge * torch.trace(A) / A.shape[0] * torch.eye(A.shape[0], dtype=torch.float64)
    sol = torch.linalg.solve(A, Bm)
    w[p + "norm_attn.weight"][:] = 1.0
    w[p + "norm_attn.bias"][:] = 0.0
    w[p + "attn.qkv.weight"].copy_(sol[:-1].T.float())
    w[p + "attn.qkv.bias"].copy_(sol[-1].float())
    print("first layer refitted to features without CMVN on %d clips" % len(feats), flush=True)


def make_loss(ref, guide_part, ctc_weight, mean, augment=True):
    rng = np.random.default_rng()
    word_piece = {w: i + 1 for i, w in enumerate(T.words())}

    def loss(feat, text, spans=None, frac=1.0):
        words = text.split()
        if any(w not in word_piece for w in words):
            return None
        if augment:
            feat = T.spec_augment(rng, (feat - mean).T).T + mean
        enc = ref.encode(feat)
        n_audio = enc.shape[0]
        out = 0.0
        y = torch.tensor([word_piece[w] for w in words])
        if ctc_weight and n_audio >= len(y):
            lp = F.log_softmax(enc @ ref.w["ctc.weight"].t() + ref.w["ctc.bias"], -1)
            out = out + ctc_weight * F.ctc_loss(lp[:, None], y[None], torch.tensor([n_audio]), torch.tensor([len(y)]),
                                                blank=0, reduction="sum", zero_infinity=True) / max(1, len(y))
        rows = ref.adapt(enc)
        target = [IDS[SPACE + w] for w in words] + [EOS]
        ids = prompt(n_audio) + target[:-1]
        emb = ref.w["dec.token_embd.weight"][torch.tensor(ids)]
        x = torch.cat([emb[:PREFIX_LEN], rows, emb[PREFIX_LEN + n_audio:]])
        guide = spans is not None and frac < guide_part
        logits, attn = T.qwen_decoder(ref, x, guide, R.rms, R.rope, "dec.layers.")
        P = len(ids) - len(target) + 1
        out = out + F.cross_entropy(logits[P - 1:], torch.tensor(target), reduction="sum") / len(target)
        if guide:
            g = 0.0
            for lsm in attn:
                g = g + T.guided_attention([lsm[:, :, PREFIX_LEN:PREFIX_LEN + n_audio]], spans, n_audio,
                                           SAMPLES_PER_ROW, P - 1)
            out = out + 0.5 * g / len(attn)
        return out
    return loss


def sanm_view(w):
    """The encoder's tensors as sensevoice_batched reads a SenseVoice reference's (the same layers)."""
    view = SV.Reference.__new__(SV.Reference)
    view.g = dict(d_model=G["d_model"], n_heads=G["enc_heads"], kernel=G["kernel"])
    layers = lambda key, n: [{k[len("enc.%s.%d." % (key, i)):]: v for k, v in w.items()  # noqa: E731
                              if k.startswith("enc.%s.%d." % (key, i))} for i in range(n)]
    view.w = dict(encoders0=layers("encoders0", 1), encoders=layers("encoders", G["n_blocks"] - 1),
                  tp_encoders=layers("tp_encoders", G["tp_blocks"]))
    for k in ("after_norm", "tp_norm"):
        view.w[k + ".weight"], view.w[k + ".bias"] = w["enc.%s.weight" % k], w["enc.%s.bias" % k]
    return view


def encode_batch(view, X, lengths):
    """The reference's encode over features (B, T, d_input) padded past each clip's `lengths`."""
    x = X * math.sqrt(G["d_model"]) + R.sinusoids(X.shape[2], X.shape[1])
    return SB.stack(view, x, lengths)


def adapt_batch(ref, enc, lengths):
    """The reference's adapt over a padded batch (B, T, d_model): its blocks' attention masks the
    rows past each clip's length; everything else is per row."""
    g = ref.g
    L, nh = g["hidden"], g["ad_heads"]
    dh = L // nh
    B, n = enc.shape[:2]
    keys = ((torch.arange(n)[None, :] >= lengths[:, None]).to(torch.float32) * -1e30)[:, None, None, :]
    x = ref.lin(torch.relu(ref.lin(enc, "adaptor.linear1")), "adaptor.linear2")
    heads = lambda t: t.reshape(B, n, nh, dh).transpose(1, 2)  # noqa: E731
    for i in range(g["ad_blocks"]):
        p = "adaptor.blocks.%d." % i
        h = ref.ln(x, p + "norm_attn", R.AD_EPS)
        q, k, v = (heads(ref.lin(h, p + "attn." + m)) for m in ("q", "k", "v"))
        a = torch.softmax(q @ k.transpose(2, 3) / math.sqrt(dh) + keys, dim=-1) @ v
        x = x + ref.lin(a.transpose(1, 2).reshape(B, n, L), p + "attn.out")
        h = torch.relu(ref.lin(ref.ln(x, p + "norm_ffn", R.AD_EPS), p + "ffn.fc1"))
        x = x + ref.lin(h, p + "ffn.fc2")
    return x


def batched_loss(ref, view, guide_part, ctc_weight, mean, train=True):
    """make_loss's loss over a batch [(features, text, spans)] of clips of about one length: the mean
    of the clips' losses. Each clip's prompt is the chat prompt, its adaptor rows and its answer so
    far, padded at its end (the causal mask keeps the padding out of its rows); train=False: no
    masking of the features."""
    rng = np.random.default_rng()
    word_piece = {w: i + 1 for i, w in enumerate(T.words())}
    blank_rows = torch.zeros(0, G["hidden"])

    def loss(items, frac=1.0):
        items = [it for it in items if all(w in word_piece for w in it[1].split())]
        if not items:
            return None
        feats = []
        for it in items:
            f = it[0].astype(np.float32)
            feats.append(T.spec_augment(rng, (f - mean).T).T + mean if train else f)
        X, lengths = SB.pad_features(feats)
        enc = encode_batch(view, X, lengths)
        rows = adapt_batch(ref, enc, lengths)
        emb = ref.w["dec.token_embd.weight"]
        seqs, answers = [], []
        for i, it in enumerate(items):
            n = int(lengths[i])
            target = [IDS[SPACE + w] for w in it[1].split()] + [EOS]
            e = emb[torch.tensor(SUFFIX + target[:-1])]
            seqs.append(torch.cat([emb[torch.tensor(HEAD)], rows[i, :n], e]))
            answers.append((PREFIX_LEN + n + len(SUFFIX), target))
        N = max(len(x) for x in seqs)
        x = torch.stack([torch.cat([q, blank_rows.new_zeros(N - len(q), q.shape[1])]) for q in seqs])
        guide = frac < guide_part
        logits, attn = T.qwen_decoder(ref, x, guide, R.rms, R.rope, "dec.layers.")
        ctc_lp = F.log_softmax(enc @ ref.w["ctc.weight"].t() + ref.w["ctc.bias"], -1) if ctc_weight else None
        terms = []
        for i, (it, (P, target)) in enumerate(zip(items, answers)):
            n = int(lengths[i])
            out = F.cross_entropy(logits[i, P - 1:P - 1 + len(target)], torch.tensor(target),
                                  reduction="sum") / len(target)
            y = [word_piece[w] for w in it[1].split()]
            if ctc_weight and n >= len(y):
                out = out + ctc_weight * F.ctc_loss(ctc_lp[i, :n, None], torch.tensor([y]), torch.tensor([n]),
                                                    torch.tensor([len(y)]), blank=0, reduction="sum",
                                                    zero_infinity=True) / max(1, len(y))
            spans = it[2] if len(it) > 2 else None
            if guide and spans is not None:
                g = 0.0
                for lsm in attn:
                    g = g + T.guided_attention([lsm[i, :, :, PREFIX_LEN:PREFIX_LEN + n]], spans, n, SAMPLES_PER_ROW,
                                               P - 1)
                out = out + 0.5 * g / len(attn)
            terms.append(out)
        return torch.stack(terms).mean()
    return loss


def check_batched(ref, clips, mean, guide_part, ctc_weight):
    """The batched trainer computes the reference's numbers: the adaptor rows of a batch of clips of
    several lengths whose padding holds large values (a memory convolution or an attention that
    reads padding shows at once), clip by clip against the reference's, then the loss of the batch
    (guided attention and the CTC head on, no masking) against the mean of the reference's per-clip
    losses. Stops on a mismatch."""
    view = sanm_view(ref.w)
    feats = [c[0].astype(np.float32) for c in clips]
    X, lengths = SB.pad_features(feats)
    for i, f in enumerate(feats):
        X[i, f.shape[0]:] = 1e3
    with torch.no_grad():
        rows = adapt_batch(ref, encode_batch(view, X, lengths), lengths)
        for i, f in enumerate(feats):
            one = ref.adapt(ref.encode(f))
            err = float((rows[i, :f.shape[0]] - one).abs().max() / one.abs().max())
            if err > 1e-4:
                raise SystemExit("batched adaptor rows of a clip of %d frames differ by %.1e" % (f.shape[0], err))
        items = [(f,) + tuple(c[1:]) for f, c in zip(feats, clips)]
        one = make_loss(ref, guide_part, ctc_weight, mean, augment=False)
        want = float(torch.stack([one(*it, frac=0.0) for it in items]).mean())
        got = float(batched_loss(ref, view, guide_part, ctc_weight, mean, train=False)(items, frac=0.0))
    diff = abs(got - want) / abs(want)
    print("loss of %d clips (%s frames): reference %.6f, batched %.6f, relative difference %.1e"
          % (len(items), ", ".join(str(f.shape[0]) for f in feats), want, got, diff), flush=True)
    if diff > 1e-4:
        raise SystemExit("the batched loss is not the reference's")


def ctc_wer(ref, data):
    """The training-only CTC head's word error rate (greedy) over [(features, text)]."""
    words = T.words()
    pairs = []
    with torch.no_grad():
        for feat, text in [d[:2] for d in data]:
            best = torch.argmax(ref.encode(feat) @ ref.w["ctc.weight"].t() + ref.w["ctc.bias"], -1).tolist()
            ids = [k for j, k in enumerate(best) if k and (j == 0 or best[j - 1] != k)]
            pairs.append((" ".join(words[k - 1] for k in ids), text))
    return T.wer(pairs)


def half(samples):
    # The batched trainer keeps its many clips' features in float16 (it computes in float32).
    return fbank_lfr(samples).astype(np.float16)


def text_of(ids):
    return " ".join(R.detokenize(TOKENS, ids).split())


def transcribe(ref, feat, max_new=R.MAX_NEW):
    with torch.no_grad():
        rows = ref.adapt(ref.encode(feat))
        toks, _, ended, _ = ref.greedy(rows, prompt(rows.shape[0]), PREFIX_LEN, EOS, max_new=max_new)
    return text_of(toks[:-1] if ended else toks)


def measure(ref, data, limit=None, max_new=R.MAX_NEW):
    pairs = [(transcribe(ref, f, max_new), t) for f, t in [d[:2] for d in data[:limit]]]
    return T.wer(pairs), pairs


def main():
    ap = T.trainer_arguments(__doc__, procs=2, lr=1.5e-3)
    T.run_options(ap, "sensevoice_batched.py's encoder, the adaptor and the decoder", measure_every=200)
    ap.add_argument("--encoder", help="a trained SenseVoice model file to start the encoder from")
    ap.add_argument("--guide-part", type=float, default=0.5)
    ap.add_argument("--ctc", type=float, default=0.5, help="weight of the training-only CTC head")
    ap.add_argument("--long", type=float, default=0.0, metavar="PERCENT",
                    help="add examples of 2 to --long-most clips joined end to end, PERCENT of each folder's clips in number")
    ap.add_argument("--long-most", type=int, default=4, help="the most clips a joined example holds")
    ap.add_argument("--check", action="store_true", help="compare the batched loss with the reference's and stop")
    ap.add_argument("--mean", nargs="+", metavar="PT", default=[],
                    help="start from the mean of these runs' weights (the steps a run kept, say), after --init")
    a = ap.parse_args()
    torch.set_num_threads(1)
    valid = T.features(T.S.read_shards(a.data, "valid")[:100], fbank_lfr, 2)
    if a.check:
        first = T.S.shard_names(a.data, "train")[0]
        data = T.features(T.S.read_shards(a.data, "train", with_spans=True, only=first), fbank_lfr, 2)
    elif a.steps:
        data = ED.training_data(a, fbank_lfr if a.per_clip else half)
        data = data[:a.clips] if a.clips else data
    else:
        data = []
    w = make_weights(a.seed)
    if a.init:
        # A .pt of this trainer, or a model file it wrote (without the training-only CTC head).
        T.load_matching(w, a.init)
    if a.mean:
        T.load_mean(w, a.mean)
    if a.encoder:
        load_encoder(w, a.encoder)
        ref = R.Reference({}, GEOMETRY)
        ref.w = w
        before = ctc_wer(ref, valid)
        bridge_cmvn(w, C.read_gguf_tensors(a.encoder), [d[0] for d in data[:1000]])
        print("the CTC head on %d validation clips: %.1f%% before the refit, %.1f%% after"
              % (len(valid), before, ctc_wer(ref, valid)), flush=True)
    ref = R.Reference({}, GEOMETRY)
    ref.w = w  # the reference computes with the trained tensors themselves
    mean = np.mean(np.concatenate([d[0] for d in data[:500]]), axis=0).astype(np.float32) if data else None
    if a.check:
        clips = sorted(data[:400], key=lambda d: d[0].shape[0])
        check_batched(ref, [clips[j] for j in np.linspace(0, len(clips) - 1, 4).astype(int)], mean, 1.0, a.ctc)
        return 0
    train_s = 0.0
    if a.steps:
        params = [v.requires_grad_(True) for v in w.values()]
        measure_and_keep = T.measure_and_keep(
            a, lambda: measure(ref, valid, 40, 60)[0],
            lambda path: torch.save({k: v.detach().clone() for k, v in w.items()}, path))
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, augment=False, measure=measure_and_keep, log_every=20,
                   measure_every=a.measure_every)
        if a.per_clip:
            loss_fn = make_loss(ref, a.guide_part, a.ctc, mean)
        else:
            with torch.no_grad():
                clips = sorted(data[:400], key=lambda d: d[0].shape[0])
                check_batched(ref, [clips[j] for j in np.linspace(0, len(clips) - 1, 4).astype(int)], mean,
                              1.0, a.ctc)
            loss_fn = batched_loss(ref, sanm_view(w), a.guide_part, a.ctc, mean)
            cfg.update(batched=True, length=lambda f: f.shape[0])
        t1 = time.time()
        T.train(params, loss_fn, data, cfg)
        train_s = time.time() - t1
        del data
    T.save_and_measure(a, w, "ctc.", lambda w: R.Reference(w, GEOMETRY),
                       lambda path, w: M.write_gguf(path, w, GEOMETRY, "f32", EOS), measure, valid, reference_features, train_s, convert=lambda v: v.numpy())
    if a.festival:
        fest = [(reference_features(x.astype(np.float32) / 32768.0), t) for x, t in T.S.read_tsv(a.festival)]
        kept = R.Reference({k: v.detach().numpy() for k, v in w.items() if not k.startswith("ctc.")}, GEOMETRY)
        print("festival WER %.2f%% over %d clips" % (measure(kept, fest)[0], len(fest)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
