#!/usr/bin/python3
"""Trains a small realtime Voxtral model (the reference of voxtral_realtime_ref.py, its weights
trained) on the raw speech of tools/demo_model/make_speech.py, writes it with the family's writer,
and writes the reference's transcripts of a folder of held-out clips, whole and streamed.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_voxtral_realtime.py --data DATA --minutes 20 --out build/trained/voxtral-realtime \
        --start tests/fixtures/trained/voxtral.gguf --teacher tests/fixtures/trained/parakeet-ctc.gguf \
        --heldout tests/fixtures/speech_heldout
    train_voxtral_realtime.py --data DATA --more-data MORE --teacher ... \
        --init tests/fixtures/trained/voxtral-realtime.gguf --warmup 30 --lr 1e-3 --minutes 40 \
        --measure-every 500 --keep --long 20 --out vr --heldout ... --festival ...

--init takes a .pt of this trainer or a model file it wrote (the training-only CTC head, which the
file does not hold, then starts from the teacher's); --mean starts from the mean of several kept
steps (with --steps 0, writes it). --enc-layers and --dec-layers grow the model from smaller weights:
the layers those lack start with their attention and feed-forward outputs at zero, so the grown
model first computes what the smaller one did. The training clips' samples stay in their shards and
are read as a batch takes them (tools/demo_model/speech_train.py's stored_clips); --long adds
examples of 2 to 4 clips joined end to end (tools/demo_model/encdec_train.py's long_examples), none
longer than LONGEST. --voice and --noise give a share of the examples a sox tempo, pitch or speed
change and noise (tools/demo_model/augment.py); the teacher hears the changed voice without the noise.
--own-words P puts, with chance P, the decoder's own prediction (from a pass without gradients over
the teacher-forced input) in place of each word of the answer's input where that prediction is a word
too, as tools/voxtral/train_voxtral.py does; the streaming pads stay, so the answer's timing does.

The family's front end (the clip between 32 tokens of silence and its delay plus 11 more, fixed
log-mel scaling), its prompt (<s> and 32 + delay streaming pads) and its answer: one token an audio
token, the streaming pad everywhere but where a word has just been heard, there the word's token.
A word is written at the output step of the audio token its span ends in, which the decoder reads
the delay's tokens (480 ms) later. Vocabulary: that of the trained plain Voxtral model
(tools/voxtral/train_voxtral.py: byte-level tokens and merges, one token a word of the list), with
this family's special tokens in place of that one's, so that its embeddings carry over.

The encoder is causal, so a batch of clips padded on the right runs at once with the real
positions' numbers unchanged; so does the decoder, teacher-forced. Every tensor whose name and
shape match the plain Voxtral model's (its stem, attention, projector and decoder) starts from it.
With --teacher, a trained parakeet CTC model over the same audio: each audio token, LAG tokens after
the one a teacher frame covers, is drawn to that frame's encoder row, and a training-only CTC head
on it (started from the teacher's head) to the frame's word posteriors. A trained MedASR CTC model
as --teacher (told apart by its tensors) gives the word posteriors only, each pair of its 40 ms frames
one 80 ms frame; --head PARAKEET then starts the training-only head from a parakeet model's. --check
compares the batched encoder and decoder, and a MedASR teacher's batched encoder and paired path,
with the references' and stops. Writes OUT.gguf, OUT.pt,
OUT.refs.tsv (clip, the reference's transcript) and OUT.stream.refs.tsv (the same audio encoded
chunk by chunk, as a stream is).
"""
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "voxtral"))
sys.path.insert(0, os.path.join(HERE, "..", "demo_model"))
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
import train_voxtral as TV  # noqa: E402  (sets the plain family's vocabulary to the trained one's)
import voxtral_realtime_ref as R  # noqa: E402
import make_voxtral_realtime_fixtures as M  # noqa: E402
import qwen3_asr_ref as Q  # noqa: E402
import speech_train as T  # noqa: E402
import encdec_train as E  # noqa: E402
import augment as A  # noqa: E402

GEOMETRY = "trained"
ENC_LAYERS, DEC_LAYERS = 3, 2
DELAY = 6
LAG = 2  # audio tokens between the teacher's frame and the causal token drawn to it
TOKENS = R.vocabulary(len(TV.TOKENS))[0]
CTRL = R.control_ids(TOKENS)
EOS, PAD = CTRL["eos"], CTRL["pad"]
SPACE = TV.SPACE
WORD_IDS = [TOKENS.index(SPACE + w) for w in T.words()]
R.GEOMETRIES[GEOMETRY] = dict(enc_layers=ENC_LAYERS, d_model=96, enc_heads=4, head_dim=24, enc_ffn=256, mels=TV.MELS,
                              enc_window=100, enc_max_pos=8192, enc_theta=10000.0, downsample=4, per_tok=8,
                              dec_layers=DEC_LAYERS, hidden=96, inter=256, heads=4, kv_heads=2, dec_head_dim=24,
                              dec_window=2048, dec_max_pos=8192, vocab=len(TOKENS), dec_theta=10000.0, eps=1e-5,
                              delay=DELAY, ada=32, time_theta=10000.0)
G = R.GEOMETRIES[GEOMETRY]
SPT = R.samples_per_token(G)
FB = Q.filterbank(G["mels"])
WIN = Q.window()
PROMPT = R.prompt(CTRL, DELAY)
# The longest example a batch holds (a joined one, or two clips the loss joins): the encoder's
# attention over a padded batch of them grows with the square of its length.
LONGEST = 16 * 16000


def features(samples):
    return R.log_mel(R.pad_clip(samples, G, DELAY), FB, WIN)


def make_weights(seed, start):
    w = R.make_weights(GEOMETRY, seed)
    w["dec.token_embd.weight"] *= 0.3
    # Layers past the first geometry's start with their output projections at zero: a model grown
    # from a smaller one's weights computes what that one did until trained on. Before any weights
    # are read, so that a file which has those layers keeps them.
    for i in range(ENC_LAYERS, G["enc_layers"]):
        for k in ("attn.out.weight", "attn.out.bias", "ffn.down.weight", "ffn.down.bias"):
            w["enc.blocks.%d.%s" % (i, k)].zero_()
    for i in range(DEC_LAYERS, G["dec_layers"]):
        for k in ("attn.o.weight", "ffn.down.weight"):
            w["dec.blocks.%d.%s" % (i, k)].zero_()
    if start:
        have = T.C.read_gguf_tensors(start)
        used = [k for k in w if k in have and have[k].shape == w[k].shape]
        for k in used:
            w[k] = have[k].to(torch.float32).clone()
        print("%d of %d tensors from %s" % (len(used), len(w), os.path.basename(start)), flush=True)
    w["ctc.weight"] = torch.randn(len(WORD_IDS) + 2, G["hidden"]) * 0.02
    w["ctc.bias"] = torch.zeros(len(WORD_IDS) + 2)
    return w


def load_init(w, path):
    """Starts w from the tensors of a .pt of this trainer or of a model file it wrote that match in
    name and shape."""
    if not path.endswith(".gguf"):
        return T.load_matching(w, path)
    have = T.C.read_gguf_tensors(path)
    used = [k for k in w if k in have and have[k].shape == w[k].shape]
    for k in used:
        w[k] = have[k].to(torch.float32).clone()
    print("%d of %d tensors from %s" % (len(used), len(w), os.path.basename(path)), flush=True)


def medasr_teacher(path):
    """A trained MedASR CTC model (e.g. tests/fixtures/trained/medasr.gguf) as the teacher, through
    its batched encoder (tools/medasr/medasr_teacher.py). Its frames are 40 ms, so each pair of them
    is one 80 ms frame, as the parakeet teacher's are: the pair's mean row, and the posteriors of the
    frame of the pair less likely blank, so that a word's spike is kept. Its vocabulary is reordered
    to the training-only head's (<unk>, the words, the blank); <s> and </s>, which the CTC decode
    never writes, are left out."""
    sys.path.insert(0, os.path.join(HERE, "..", "medasr"))
    import medasr_teacher as MT

    class Paired(MT.MedAsrTeacher):
        # Its words spike about 90 ms after the parakeet teacher's (on the held-out clips, where both
        # write the same words, its pair 0 to 2 after their frame): from its second pair on, so that
        # LAG holds for either teacher.
        SKIP = 1
        # Its rows are of another space than the parakeet rows this model's audio tokens learnt: only
        # its posteriors teach.
        rows = False

        def __call__(self, pcms):
            """[samples in [-1, 1)] -> the pairs' rows [b, pairs, 96], their log-posteriors in the
            head's order and the pair counts."""
            enc, lp, L = super().__call__(pcms)
            if enc.shape[1] % 2:
                enc, lp = torch.cat([enc, enc[:, -1:]], 1), torch.cat([lp, lp[:, -1:]], 1)
            b, n, d = enc.shape
            real = torch.arange(n)[None, :] < L[:, None]
            # A frame past the clip (the second of an odd last pair) is never the one chosen.
            blank = torch.where(real, lp[..., -1], torch.tensor(float("inf"))).reshape(b, n // 2, 2)
            pick = blank.argmin(-1)[..., None, None]
            lp = lp.reshape(b, n // 2, 2, -1).gather(2, pick.expand(-1, -1, 1, lp.shape[-1]))[:, :, 0]
            keep = real.reshape(b, n // 2, 2, 1).to(enc.dtype)
            enc = (enc.reshape(b, n // 2, 2, d) * keep).sum(2) / keep.sum(2).clamp(min=1.0)
            return enc[:, self.SKIP:], lp[:, self.SKIP:], ((L + 1) // 2 - self.SKIP).clamp(min=0)

        def check(self, clips):
            """The batched encoder is the reference's, and the greedy path of the paired, reordered
            posteriors writes the reference's transcript of each clip (stops the run otherwise)."""
            def read(pcms):
                _, lp, n = self(pcms)
                return [p[:int(k)] for p, k in zip(lp, n)]
            pcms = [pcm.astype(np.float32) / 32768.0 for pcm, _ in [c[:2] for c in clips]]
            super().check(pcms, read, "the paired path")

    return Paired(path, MT.word_order([MT.UNK], [MT.BLANK]))


def make_teacher(path):
    """The teacher a CTC model file makes, told apart by its head's tensors: MedASR's (ctc.proj) or the
    parakeet one's."""
    return medasr_teacher(path) if "ctc.proj.weight" in T.C.read_gguf_tensors(path) else TV.Teacher(path)


def encode_batch(ref, mels):
    """The reference's encoder over a batch of log-mels [b, mels, frames] padded on the right:
    [b, tokens, hidden] (the causal stem and attention keep the padding from the real tokens)."""
    g, w = ref.g, ref.w
    x = F.pad(mels, (2, 0))
    x = F.gelu(F.conv1d(x, w["enc.conv.0.weight"], w["enc.conv.0.bias"]))
    x = F.pad(x, (1, 0))
    x = F.gelu(F.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], stride=2)).transpose(1, 2)
    b, n = x.shape[:2]
    nh, hd, W = g["enc_heads"], g["head_dim"], g["enc_window"]
    pos = torch.arange(n)
    d = pos[:, None] - pos[None, :]
    blocked = (d < 0) | (d >= W)
    for i in range(g["enc_layers"]):
        p = "enc.blocks.%d." % i
        a = Q.rms(x, w[p + "norm_attn.weight"], g["eps"])
        q = Q.rope(ref.lin(a, p + "attn.q").reshape(b, n, nh, hd), pos, g["enc_theta"]).transpose(1, 2)
        k = Q.rope(ref.lin(a, p + "attn.k", False).reshape(b, n, nh, hd), pos, g["enc_theta"]).transpose(1, 2)
        v = ref.lin(a, p + "attn.v").reshape(b, n, nh, hd).transpose(1, 2)
        s = (q @ k.transpose(2, 3) / hd ** 0.5).masked_fill(blocked, float("-inf"))
        x = x + ref.lin((torch.softmax(s, -1) @ v).transpose(1, 2).reshape(b, n, nh * hd), p + "attn.out")
        f = Q.rms(x, w[p + "norm_ffn.weight"], g["eps"])
        f = F.silu(ref.lin(f, p + "ffn.gate", False)) * ref.lin(f, p + "ffn.up", False)
        x = x + ref.lin(f, p + "ffn.down")
    x = Q.rms(x, w["enc.final_norm.weight"], g["eps"])
    k = g["downsample"]
    r = x[:, :n // k * k].reshape(b, n // k, -1)
    return F.gelu(r @ w["proj.linear_1.weight"].t()) @ w["proj.linear_2.weight"].t()


def decode_batch(ref, x):
    """The reference's decoder over whole teacher-forced sequences [b, t, hidden]: the logits."""
    g, w = ref.g, ref.w
    nh, nkv, hd, eps = g["heads"], g["kv_heads"], g["dec_head_dim"], g["eps"]
    b, n = x.shape[:2]
    pos = torch.arange(n)
    mask = pos[None, :] > pos[:, None]
    scales = ref.ada_scales(DELAY)
    for i in range(g["dec_layers"]):
        p = "dec.blocks.%d." % i
        h = Q.rms(x, w[p + "norm_attn.weight"], eps)
        q = Q.rope((h @ w[p + "attn.q.weight"].t()).reshape(b, n, nh, hd), pos, g["dec_theta"]).transpose(1, 2)
        k = Q.rope((h @ w[p + "attn.k.weight"].t()).reshape(b, n, nkv, hd), pos, g["dec_theta"])
        v = (h @ w[p + "attn.v.weight"].t()).reshape(b, n, nkv, hd)
        kk = k.repeat_interleave(nh // nkv, dim=2).transpose(1, 2)
        vv = v.repeat_interleave(nh // nkv, dim=2).transpose(1, 2)
        s = (q @ kk.transpose(2, 3) / hd ** 0.5).masked_fill(mask, float("-inf"))
        x = x + (torch.softmax(s, -1) @ vv).transpose(1, 2).reshape(b, n, nh * hd) @ w[p + "attn.o.weight"].t()
        h = Q.rms(x, scales[i], eps)
        x = x + (F.silu(h @ w[p + "ffn.gate.weight"].t()) * (h @ w[p + "ffn.up.weight"].t())) @ \
            w[p + "ffn.down.weight"].t()
    return Q.rms(x, w["dec.output_norm.weight"], eps) @ w["dec.token_embd.weight"].t()


def answer(words, spans, n_tok):
    """The answer a clip of n_tok tokens teaches: one token an output step, each word at the step of
    the token its span ends in (or the next free one), the streaming pad elsewhere."""
    out = [PAD] * (n_tok + R.RIGHT_PAD)
    at = 0
    for wd, (_, e) in zip(words, spans):
        at = max(at, min(n_tok - 1, int(e) // SPT))
        if at >= len(out):
            break
        out[at] = TOKENS.index(SPACE + wd)
        at += 1
    return out


def make_loss(ref, teacher, teach, pad_weight, voice=0.0, noise=0.0, own_words=0.0):
    rngs = {}
    w = ref.w
    known = set(T.words())
    word_set = set(WORD_IDS)

    def loss(items, frac=1.0):
        # Each training process draws its own augmentation.
        rng = rngs.setdefault(os.getpid(), np.random.default_rng())
        items = [(it[0].read(), it[1], it[2]) for it in items
                 if it[2] is not None and all(wd in known for wd in it[1].split())]
        examples = T.joined_clips(rng, [it for it in items if len(it[0]) <= LONGEST // 2], 2) + \
            [it for it in items if len(it[0]) > LONGEST // 2]
        if not examples:
            return None
        pcms = [pcm.astype(np.float32) / 32768.0 for pcm, _, _ in examples]
        # The teacher hears the voice change but not the noise: the audio tokens learn the clean rows.
        heard = [A.voice_and_noise(rng, x, spans, voice, noise) for x, (_, _, spans) in zip(pcms, examples)]
        pcms, clean = [h[0] for h in heard], [h[1] for h in heard]
        examples = [(None, text, h[2]) for (_, text, _), h in zip(examples, heard)]
        mels = []
        for x in pcms:
            m = features(x)
            mels.append(torch.from_numpy(T.spec_augment(rng, m - m.mean()) + m.mean()))
        n_frames = max(m.shape[1] for m in mels)
        batch = torch.stack([F.pad(m, (0, n_frames - m.shape[1]), value=float(m.min())) for m in mels])
        audio = encode_batch(ref, batch)
        emb = w["dec.token_embd.weight"]
        seqs, targets, inputs = [], [], []
        for b, ((_, text, spans), x) in enumerate(zip(examples, pcms)):
            n_tok = -(-len(x) // SPT)
            tgt = answer(text.split(), spans, n_tok)
            ids = PROMPT + tgt[:-1]
            seqs.append(emb[torch.tensor(ids)] + audio[b, :len(ids)])
            targets.append(torch.tensor(tgt))
            inputs.append(ids)
        x = torch.nn.utils.rnn.pad_sequence(seqs, batch_first=True)
        P = len(PROMPT)
        if own_words:
            # Some of the answer's words in the input as the decoder itself writes them there, so that
            # it learns to go on after a wrong word; only words for words, so the pads' timing stays.
            with torch.no_grad():
                guess = decode_batch(ref, x).argmax(-1)
            for b, ids in enumerate(inputs):
                ids = TV.own_word_input(rng, ids, guess[b], P, own_words, word_set)
                seqs[b] = emb[torch.tensor(ids)] + audio[b, :len(ids)]
            x = torch.nn.utils.rnn.pad_sequence(seqs, batch_first=True)
        logits = decode_batch(ref, x)
        out = 0.0
        for b, tgt in enumerate(targets):
            ce = F.cross_entropy(logits[b, P - 1:P - 1 + len(tgt)], tgt, reduction="none")
            wt = torch.where(tgt == PAD, pad_weight, 1.0)
            out = out + (ce * wt).sum() / wt.sum()
        out = out / len(examples)
        if teacher is not None and teach:
            t_enc, t_lp, t_len = teacher(clean)
            first = R.LEFT_PAD + LAG
            rows = getattr(teacher, "rows", True)
            for b in range(len(examples)):
                n = min(int(t_len[b]), audio.shape[1] - first)
                a = audio[b, first:first + n]
                lp = F.log_softmax(a @ w["ctc.weight"].t() + w["ctc.bias"], -1)
                term = (t_lp[b, :n].exp() * (t_lp[b, :n] - lp)).sum(-1).mean()
                if rows:
                    term = term + F.mse_loss(a, t_enc[b, :n])
                out = out + teach * term / len(examples)
        return out
    return loss


def text_of(ids):
    return " ".join(M.detok(TOKENS, [t for t in ids if TOKENS[t] not in R.SPECIALS]).split())


def transcribe(ref, samples, chunked=False):
    mel = features(samples)
    audio = ref.encode_chunked(mel, 64)[0] if chunked else ref.encode(mel)
    return text_of(ref.greedy(audio, PROMPT, EOS, DELAY)[0])


def measure(ref, clips, limit=None, chunked=False):
    with torch.no_grad():
        pairs = [(transcribe(ref, pcm.astype(np.float32) / 32768.0, chunked), text) for pcm, text in
                 [c[:2] for c in clips[:limit]]]
    return T.wer(pairs), pairs


def check_batched(ref):
    """The batched encoder and teacher-forced decoder are the reference's, token for token, on a
    batch of two clips of different lengths padded on the right."""
    rng = np.random.default_rng(0)
    mels = [features(rng.standard_normal(n).astype(np.float32) * 0.1) for n in (30000, 17000)]
    n_frames = max(m.shape[1] for m in mels) + 64
    emb = ref.w["dec.token_embd.weight"]
    with torch.no_grad():
        audio = encode_batch(ref, torch.stack([F.pad(torch.from_numpy(m), (0, n_frames - m.shape[1])) for m in mels]))
        seqs, wants, enc_err = [], [], 0.0
        for b, m in enumerate(mels):
            a = ref.encode(m)
            enc_err = max(enc_err, float((a - audio[b, :a.shape[0]]).abs().max()))
            ids = PROMPT + [int(t) for t in rng.choice(WORD_IDS + [PAD], size=a.shape[0] - len(PROMPT))]
            x = emb[torch.tensor(ids)] + a
            seqs.append(x)
            wants.append(ref.decoder(x, torch.arange(len(ids)), [], ref.ada_scales(DELAY)))
        got = decode_batch(ref, torch.nn.utils.rnn.pad_sequence(seqs, batch_first=True))
        dec_err = max(float((got[b, :len(want)] - want).abs().max()) for b, want in enumerate(wants))
    print("batched against the reference: audio tokens %.1e, logits %.1e" % (enc_err, dec_err), flush=True)
    if enc_err > 1e-4 or dec_err > 1e-3:
        raise SystemExit("the batched encoder or decoder is not the reference's")


def main():
    ap = T.trainer_arguments(__doc__, procs=2)
    ap.set_defaults(accum=8)
    ap.add_argument("--more-data", nargs="*", default=[], metavar="DIR",
                    help="more folders of training shards (more clips of the same split)")
    ap.add_argument("--festival", help="a second folder of clips to measure (voices far from the training voices)")
    ap.add_argument("--measure-every", type=int, default=150)
    ap.add_argument("--keep", action="store_true",
                    help="also write the weights at every measure (OUT-step-N.pt) and measure them on all the\n"
                    "validation clips and the held-out ones: a run is chosen by its measures, and a later\n"
                    "step need not be the better one")
    ap.add_argument("--start", help="a trained plain Voxtral model file whose matching tensors start this one")
    ap.add_argument("--teacher", help="a trained CTC model file whose encoder the audio tokens learn from: a parakeet one\n"
                    "(its rows and word posteriors) or a MedASR one (its word posteriors)")
    ap.add_argument("--head", metavar="PARAKEET",
                    help="a trained parakeet CTC model file whose head starts the training-only CTC head\n"
                    "(by default a parakeet teacher's)")
    ap.add_argument("--check", action="store_true",
                    help="compare the batched encoder and decoder (and a MedASR teacher) with the references and stop")
    ap.add_argument("--teach", type=float, default=1.0, help="weight of the teacher's terms")
    ap.add_argument("--pad-weight", type=float, default=0.3, help="weight of the streaming-pad steps' loss")
    ap.add_argument("--long", type=float, default=0.0, metavar="PERCENT",
                    help="add examples of 2 to 4 clips joined end to end, PERCENT of each folder's clips in number")
    ap.add_argument("--voice", type=float, default=0.0, metavar="P",
                    help="share of the examples given a sox tempo, pitch or speed change")
    ap.add_argument("--noise", type=float, default=0.0, metavar="P", help="share of the examples given noise")
    ap.add_argument("--own-words", type=float, default=0.0, metavar="P",
                    help="chance that a word of the answer's input is the decoder's own prediction there\n"
                    "(when that is a word too; a pass without gradients first, the targets unchanged)")
    ap.add_argument("--mean", nargs="+", metavar="PT", default=[],
                    help="start from the mean of these runs' weights (the steps a run kept, say), after --init")
    ap.add_argument("--enc-layers", type=int, default=ENC_LAYERS,
                    help="encoder layers; those the started weights lack start as no change")
    ap.add_argument("--dec-layers", type=int, default=DEC_LAYERS,
                    help="decoder layers; those the started weights lack start as no change")
    a = ap.parse_args()
    G.update(enc_layers=a.enc_layers, dec_layers=a.dec_layers)
    torch.set_num_threads(1)
    valid = T.S.read_shards(a.data, "valid")[:100]
    w = make_weights(a.seed, a.start)
    teacher = make_teacher(a.teacher) if a.teacher else None
    head = a.head or (a.teacher if isinstance(teacher, TV.Teacher) else None)
    if head:
        w["ctc.weight"], w["ctc.bias"] = (teacher if head == a.teacher else TV.Teacher(head)).head()
    if a.init:
        load_init(w, a.init)
    if a.mean:
        T.load_mean(w, a.mean)
    ref = R.Reference(w, GEOMETRY)
    check_batched(ref)
    held = T.S.read_tsv(a.heldout) if a.heldout else []
    if hasattr(teacher, "check"):
        teacher.check(held or valid[:20])
    if a.check:
        return 0
    train_s = 0.0
    if a.steps:
        # The samples stay in their shards (read as a batch takes them), a shard's clips listed at a time.
        rng = np.random.default_rng(a.seed)
        data = []
        for d in [a.data] + a.more_data:
            for shard in T.S.shard_names(d, "train"):
                if a.clips and len(data) >= a.clips:
                    break
                clips = T.stored_clips(d, "train", only=shard)
                data += clips
                if a.long:
                    data += [c for c in E.long_examples(rng, clips, int(a.long * len(clips) / 100), join=T.JoinedClip)
                             if len(c[0]) <= LONGEST]
        if a.clips:
            data = data[:a.clips]
        print("%d training examples" % len(data), flush=True)
        params = [v.requires_grad_(True) for v in w.values()]
        fest = T.S.read_tsv(a.festival) if a.festival else []
        report = T.rates_report((("held-out", held), ("festival", fest)), lambda clips, step: measure(ref, clips)[0])

        measure_and_keep = T.measure_and_keep(
            a, lambda: measure(ref, valid)[0] if a.keep else measure(ref, valid, 30)[0],
            lambda path: torch.save({k: v.detach().clone() for k, v in w.items()}, path), report)
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, augment=False, batched=True, log_every=20, length=len,
                   measure=measure_and_keep, measure_every=a.measure_every)
        t1 = time.time()
        T.train(params, make_loss(ref, teacher, a.teach, a.pad_weight, a.voice, a.noise, a.own_words), data, cfg)
        train_s = time.time() - t1
    # The teacher's reference module makes float64 the default; this family's reference (and the
    # library) compute in float32.
    torch.set_default_dtype(torch.float32)
    w = {k: v.detach().clone() for k, v in w.items()}
    torch.save(w, a.out + ".pt")
    w = {k: v for k, v in w.items() if not k.startswith("ctc.")}
    ref = R.Reference(w, GEOMETRY)
    M.write_gguf(a.out + ".gguf", w, GEOMETRY, "f32", EOS)
    print("training %.0f s; validation WER %.2f%%" % (train_s, measure(ref, valid)[0]), flush=True)
    if a.heldout:
        names = [ln.split("\t")[0] for ln in open(os.path.join(a.heldout, "texts.tsv"))]
        h_wer, pairs = measure(ref, held)
        T.write_heldout(a.out, names, pairs, h_wer)
        h_wer, pairs = measure(ref, held, chunked=True)
        T.write_heldout(a.out + ".stream", names, pairs, h_wer, note=" (encoded chunk by chunk)")
    if a.festival:
        fest = T.S.read_tsv(a.festival)
        print("festival WER %.2f%% over %d clips" % (measure(ref, fest)[0], len(fest)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
