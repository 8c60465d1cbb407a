#!/usr/bin/python3
"""Trains a small Voxtral model (the reference of voxtral_ref.py, its weights trained) on the raw
speech of tools/demo_model/make_speech.py, writes it with the family's writer, and writes the
reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_voxtral.py --data DATA --minutes 20 --out build/trained/voxtral \
        --teacher tests/fixtures/trained/parakeet-ctc.gguf --heldout tests/fixtures/speech_heldout
    train_voxtral.py --data DATA --more-data MORE --teacher ... \
        --start tests/fixtures/trained/voxtral-realtime.gguf --long 20 --minutes 60 \
        --measure-every 500 --keep --out vx --heldout ... --festival ...

The family's front end (log-mels of the audio padded with silence to whole windows, here of 4 s),
its instruction prompt with one placeholder an audio token (with or without the language, "lang:en"),
and its answer: the words, then "</s>". Vocabulary: the reference's byte-level tokens and merges
(so that the language's pieces are single tokens), one token a word of the list (" word"), then the
family's special tokens.

A training example is one to three clips joined with silence between them, so that speech crosses
the windows' edges and the prompt holds several windows, as on long clips (with --long, that part
of the steps joins two to four). The clips are read a shard at a time and kept as samples, which
the training processes share. Every window of a step's examples goes through the encoder at once,
and every prompt through the decoder at once (padded on the right, which the causal mask keeps from
the real positions). Teacher-forced cross-entropy over the answer (with --own-words, some of the
answer's input words as the decoder itself predicts them there); while training only, a CTC head
of one piece a word over the audio tokens (for the first --dense-part of training also a label a
token, each word over the middle of its span) and, for the first --guide-part, the decoder's
attention from the step that writes each word drawn to that word's audio tokens. With --teacher, a
trained parakeet CTC model over the same audio: the audio tokens, through a training-only map, are
drawn to its encoder's rows and the CTC head (started from its head) to its posteriors. With
--start, a trained realtime Voxtral model (tools/voxtral_realtime) starts every tensor of the same
name and shape (start_from_realtime); --embed-from-ctc restarts the words' token embeddings from the
CTC head, --audio-scale the audio tokens' size. The batched encoder and decoder are checked against
the reference's before every run (--check: only that).
Writes OUT.gguf, OUT.pt (the weights and the training-only tensors), OUT.refs.tsv (clip, the
reference's transcript) and OUT.en.refs.tsv (the same under the prompt that names the language).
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
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
import voxtral_ref as R  # noqa: E402
import make_voxtral_fixtures as M  # noqa: E402
import qwen3_asr_ref as Q  # noqa: E402
import speech_train as T  # noqa: E402

GEOMETRY = "trained"
SPACE = "\u0120"
MELS = 64
WINDOW = 64000  # samples: 4 s, 400 frames, 200 encoder positions, 50 audio tokens
FRAMES = WINDOW // Q.HOP
DOWNSAMPLE = 4
FRAMES_PER_TOKEN = 2 * DOWNSAMPLE

vocabulary = T.word_vocabulary(R.vocabulary, 512, "<filler_", R.SPECIALS, SPACE)

TOKENS = vocabulary()[0]
IDS = {t: i for i, t in enumerate(TOKENS)}
CTRL = R.control_ids(TOKENS)
EOS = CTRL["eos"]
LANG = R.text_ids(TOKENS, ["lang", ":en"])
WORD_IDS = [IDS[SPACE + w] for w in T.words()]
WORD_SET = set(WORD_IDS)
R.GEOMETRIES[GEOMETRY] = dict(enc_layers=3, d_model=96, enc_heads=4, enc_ffn=384, mels=MELS, positions=FRAMES // 2,
                              downsample=DOWNSAMPLE, dec_layers=2, hidden=96, inter=256, heads=4, kv_heads=2,
                              head_dim=24, max_pos=4096, vocab=len(TOKENS), theta=10000.0, eps=1e-5,
                              n_samples=WINDOW, frames=FRAMES)
G = R.GEOMETRIES[GEOMETRY]
R.vocabulary = vocabulary  # the family's writer, with this vocabulary
FB = Q.filterbank(MELS)
WIN = Q.window()
FIRST_AUDIO = 3  # <s> [INST] [BEGIN_AUDIO], then the audio tokens
BLANK = len(WORD_IDS) + 1  # of the training-only CTC head


def mel(samples):
    """The family's features: the audio padded with silence to whole windows."""
    n_win = max(1, -(-len(samples) // WINDOW))
    padded = np.zeros(n_win * WINDOW, dtype=np.float32)
    padded[:len(samples)] = samples
    return Q.log_mel(padded, FB, WIN)


def make_weights(seed):
    w = R.make_weights(GEOMETRY, seed)
    for k in w:
        if ("norm" in k or "ln_post" in k) and k.endswith(".weight"):
            w[k][:] = 1.0
        elif k.endswith(".bias"):
            w[k][:] = 0.0
    # Sinusoids, as the published encoder's positions are: attention can tell near from far at once.
    P, D = w["enc.pos_emb.weight"].shape
    ang = torch.arange(P, dtype=torch.float64)[:, None] * torch.exp(
        -math.log(10000.0) * torch.arange(D // 2, dtype=torch.float64) / (D // 2 - 1))[None, :]
    w["enc.pos_emb.weight"] = torch.cat([torch.sin(ang), torch.cos(ang)], 1).float()
    w["dec.token_embd.weight"] *= 0.3
    w["dec.output.weight"] *= 0.1
    # <unk>, one piece a word, the blank last (the parakeet CTC model's pieces)
    w["ctc.weight"] = torch.randn(len(WORD_IDS) + 2, G["hidden"]) * 0.02
    w["ctc.bias"] = torch.zeros(len(WORD_IDS) + 2)
    return w


# The realtime model's delay (tokens) whose scaling of its decoder's feed-forward norms it was trained at.
REALTIME_DELAY = 6


def start_from_realtime(w, path):
    """Starts w from a trained realtime Voxtral model file: every tensor of the same name and shape
    (its stem, encoder attention and norms, projector and decoder), with the decoder's feed-forward
    norms scaled as the file scales them at its delay, the encoder's last norm's scale from the
    file's final RMS norm, and the output matrix from the file's token embedding (its head is tied
    to it). The encoder's feed-forward and positions differ in form and keep their start."""
    sys.path.insert(0, os.path.join(HERE, "..", "voxtral_realtime"))
    import voxtral_realtime_ref as VR
    have = T.C.read_gguf_tensors(path)
    used = [k for k in w if k in have and have[k].shape == w[k].shape]
    for k in used:
        w[k] = have[k].to(torch.float32).clone()
    f = have["dec.time_embed.inv_freq"].double()
    e = torch.cat([torch.cos(REALTIME_DELAY * f), torch.sin(REALTIME_DELAY * f)]).float()
    for i in range(G["dec_layers"]):
        p = "dec.blocks.%d." % i
        r = VR.gelu(e @ have[p + "ada.linear_1.weight"].t()) @ have[p + "ada.linear_2.weight"].t()
        w[p + "norm_ffn.weight"] = (1.0 + r) * w[p + "norm_ffn.weight"]
    w["enc.ln_post.weight"] = have["enc.final_norm.weight"].to(torch.float32).clone()
    w["dec.output.weight"] = have["dec.token_embd.weight"].to(torch.float32).clone()
    taken = used + ["enc.ln_post.weight", "dec.output.weight"]
    print("%d of %d tensors from %s; the others start anew: %s" % (
        len(taken), len(w), os.path.basename(path), ", ".join(sorted(set(w) - set(taken)))), flush=True)


def embed_from_ctc(w):
    """The words' token embeddings as the CTC head's word rows (less their mean, at the embeddings'
    size): an audio token that hears a word then already looks like that word's embedding to the
    decoder, whose step after a word must find that word's audio tokens to go on from them."""
    rows = w["ctc.weight"][1:1 + len(WORD_IDS)].detach()
    rows = rows - rows.mean(0, keepdim=True)
    emb = w["dec.token_embd.weight"]
    ids = torch.tensor(WORD_IDS)
    size = emb[ids].norm(dim=1).mean()
    with torch.no_grad():
        emb[ids] = rows / rows.norm(dim=1, keepdim=True).clamp(min=1e-6) * size


def scale_audio(w, s):
    """The audio tokens s times their size (the projector's output), the CTC head and the teacher's
    map taking them as before: the decoder's residual at the audio tokens then starts nearer the
    size of its token embeddings' and its layers' outputs."""
    with torch.no_grad():
        w["proj.linear_2.weight"] *= s
        w["ctc.weight"] /= s
        if "train.teach.weight" in w:
            w["train.teach.weight"] /= s


def encode_windows(w, x):
    """The reference's encoder and projector over a batch of windows [n, mels, frames] at once:
    [n, tokens a window, hidden]."""
    D, nh, P, Rd = G["d_model"], G["enc_heads"], G["positions"], G["downsample"]
    hd, n = D // nh, x.shape[0]
    x = F.gelu(F.conv1d(x, w["enc.conv.0.weight"], w["enc.conv.0.bias"], padding=1))
    x = F.gelu(F.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], stride=2, padding=1))
    x = x.transpose(1, 2) + w["enc.pos_emb.weight"]

    def lin(h, name, bias=True):
        y = h @ w[name + ".weight"].t()
        return y + w[name + ".bias"] if bias and name + ".bias" in w else y
    for i in range(G["enc_layers"]):
        p = "enc.blocks.%d." % i
        h = F.layer_norm(x, (D,), w[p + "norm_attn.weight"], w[p + "norm_attn.bias"], 1e-5)
        q = lin(h, p + "attn.q").reshape(n, P, nh, hd).transpose(1, 2)
        k = lin(h, p + "attn.k", False).reshape(n, P, nh, hd).transpose(1, 2)
        v = lin(h, p + "attn.v").reshape(n, P, nh, hd).transpose(1, 2)
        a = torch.softmax(q @ k.transpose(2, 3) / math.sqrt(hd), dim=-1) @ v
        x = x + lin(a.transpose(1, 2).reshape(n, P, D), p + "attn.out")
        h = F.layer_norm(x, (D,), w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"], 1e-5)
        x = x + lin(F.gelu(lin(h, p + "ffn.fc1")), p + "ffn.fc2")
    x = F.layer_norm(x, (D,), w["enc.ln_post.weight"], w["enc.ln_post.bias"], 1e-5)
    r = x.reshape(n, P // Rd, D * Rd)
    return F.gelu(r @ w["proj.linear_1.weight"].t()) @ w["proj.linear_2.weight"].t()


def decode_batch(w, x, want_attn):
    """The reference's decoder over a batch of whole sequences [b, t, hidden] (padded on the right):
    the logits and each layer's attention log-weights [b, heads, t, t]."""
    nh, nkv, hd, eps = G["heads"], G["kv_heads"], G["head_dim"], G["eps"]
    b, n = x.shape[:2]
    pos = torch.arange(n)
    mask = torch.arange(n)[None, :] > torch.arange(n)[:, None]
    attn = []
    for i in range(G["dec_layers"]):
        p = "dec.blocks.%d." % i
        h = Q.rms(x, w[p + "norm_attn.weight"], eps)
        q = Q.rope((h @ w[p + "attn.q.weight"].t()).reshape(b, n, nh, hd), pos, G["theta"])
        k = Q.rope((h @ w[p + "attn.k.weight"].t()).reshape(b, n, nkv, hd), pos, G["theta"])
        v = (h @ w[p + "attn.v.weight"].t()).reshape(b, n, nkv, hd)
        rep = nh // nkv
        kk = k.repeat_interleave(rep, dim=2).transpose(1, 2)
        vv = v.repeat_interleave(rep, dim=2).transpose(1, 2)
        s = (q.transpose(1, 2) @ kk.transpose(2, 3) / math.sqrt(hd)).masked_fill(mask, float("-inf"))
        lsm = torch.log_softmax(s, dim=-1)
        if want_attn:
            attn.append(lsm)
        a = (lsm.exp() @ vv).transpose(1, 2).reshape(b, n, nh * hd)
        x = x + a @ w[p + "attn.o.weight"].t()
        h = Q.rms(x, w[p + "norm_ffn.weight"], eps)
        f = F.silu(h @ w[p + "ffn.gate.weight"].t()) * (h @ w[p + "ffn.up.weight"].t())
        x = x + f @ w[p + "ffn.down.weight"].t()
    return Q.rms(x, w["dec.output_norm.weight"], eps) @ w["dec.output.weight"].t(), attn


def token_of(sample, n_audio):
    return min(n_audio - 1, max(0, int(sample) // Q.HOP // FRAMES_PER_TOKEN))


class Teacher:
    """A trained parakeet CTC model (its file, e.g. tests/fixtures/trained/parakeet-ctc.gguf) over the
    same audio: its encoder runs at 80 ms a frame, as this model's audio tokens do, and its frame t
    covers the mel frames token t covers. Its rows and its word posteriors are the targets of the
    audio tokens and the CTC head, far denser than a label a word; its head (one piece a word of the
    list, <unk> first, the blank last) starts this model's training-only CTC head."""

    def __init__(self, path):
        sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
        import train_parakeet as TP
        import batched as B
        self.TP, self.B = TP, B
        m = TP.make_model("ctc", 1)
        for k, v in T.C.read_gguf_tensors(path).items():
            if k in m.t and m.t[k].shape == v.shape:
                m.t[k] = v.to(torch.float64).clone()
        assert m.pieces[1:-1] == [TP.R.WORD + wd for wd in T.words()]
        self.g = m.g
        self.t = {k: v.to(torch.float32) for k, v in m.t.items()}

    def head(self):
        return self.t["head.ctc.weight"][:, :, 0].clone(), self.t["head.ctc.bias"].clone()

    def __call__(self, pcms):
        """[samples in [-1, 1)] -> the encoder's rows [b, frames, 96], their log-posteriors and the
        frame counts."""
        feats, lengths = self.B.pad_features([self.TP.mel(x) for x in pcms])
        with torch.no_grad():
            enc, L = self.B.encode(self.t, self.g, feats, lengths)
            lp = F.log_softmax(self.B.ctc_logits(self.t, enc), -1)
        return enc, lp, L


def own_word_input(rng, ids, guess, start, p, words):
    """The decoder's input ids with, at each place from start on that holds one of the words, with
    chance p, the token the decoder predicted there (guess: its argmax at each place, which
    predicts the next one's token) when that is one of the words too; other places stay as they are."""
    ids = list(ids)
    for u in range(start, len(ids)):
        if ids[u] in words and rng.random() < p and int(guess[u - 1]) in words:
            ids[u] = int(guess[u - 1])
    return ids


def make_loss(w, guide_part, ctc_weight, dense_part, teacher=None, teach=1.0, long_part=0.0, guide_weight=0.5,
              own_words=0.0):
    rng = np.random.default_rng()
    word_piece = {wd: i + 1 for i, wd in enumerate(T.words())}

    def loss(items, frac=1.0):
        items = [(it[0][0], it[1], it[2]) for it in items if all(wd in word_piece for wd in it[1].split())]
        examples, pcms = [], []
        most, least = (4, 2) if rng.random() < long_part else (3, 1)
        for pcm, text, spans in T.joined_clips(rng, items, most, least=least):
            pcms.append(pcm.astype(np.float32) / 32768.0)
            m = mel(pcms[-1])
            examples.append((T.spec_augment(rng, m - m.mean()) + m.mean(), text.split(), spans))
        if not examples:
            return None
        if teacher is not None and teach:
            t_enc, t_lp, t_len = teacher(pcms)
        wins = [torch.from_numpy(np.ascontiguousarray(m[:, k * FRAMES:(k + 1) * FRAMES]))
                for m, _, _ in examples for k in range(m.shape[1] // FRAMES)]
        rows = encode_windows(w, torch.stack(wins))
        A = rows.shape[1]
        out, at = 0.0, 0
        seqs, targets, prompts, n_audios, answers = [], [], [], [], []
        lp_all, ys, in_lens, y_lens = [], [], [], []
        for m, words, spans in examples:
            n_win = m.shape[1] // FRAMES
            enc = rows[at:at + n_win].reshape(n_win * A, -1)
            at += n_win
            n_audio = enc.shape[0]
            n_audios.append(n_audio)
            y = [word_piece[wd] for wd in words]
            lp = F.log_softmax(enc @ w["ctc.weight"].t() + w["ctc.bias"], -1)
            if teacher is not None and teach:
                b = len(n_audios) - 1
                n = min(n_audio, int(t_len[b]))
                # Through a training-only map: the teacher's rows share one large direction (its
                # norm some 0.7 of theirs) and are some 8 times the token embeddings; drawn to
                # them as they are, the audio tokens keep both into the decoder's prompt.
                mse = F.mse_loss(enc[:n] @ w["train.teach.weight"].t() + w["train.teach.bias"], t_enc[b, :n])
                kl = (t_lp[b, :n].exp() * (t_lp[b, :n] - lp[:n])).sum(-1).mean()
                out = out + teach * (mse + kl) / len(examples)
            if frac < dense_part and spans is not None:
                # Each word's middle tokens labelled with it, blank elsewhere: a frame classifier's
                # start, which the encoder learns far sooner than CTC's alignment.
                lab = torch.full((n_audio,), BLANK, dtype=torch.long)
                for k, (a, b) in zip(y, spans):
                    mid, half = (a + b) / 2.0, (b - a) * 0.35
                    lab[token_of(mid - half, n_audio):token_of(mid + half, n_audio) + 1] = k
                out = out + ctc_weight * 2.0 * F.nll_loss(lp, lab) / len(examples)
            lp_all.append(lp)
            ys += y
            in_lens.append(n_audio)
            y_lens.append(len(y))
            prompt = R.transcribe_prompt(CTRL, n_audio, LANG if rng.random() < 0.5 else ())
            target = [IDS[SPACE + wd] for wd in words] + [EOS]
            ids = prompt + target[:-1]
            emb = w["dec.token_embd.weight"][torch.tensor(ids)]
            seqs.append(torch.cat([emb[:FIRST_AUDIO], enc, emb[FIRST_AUDIO + n_audio:]]))
            answers.append((ids, enc))
            targets.append(target)
            prompts.append(len(prompt))
        if ctc_weight:
            lp = torch.nn.utils.rnn.pad_sequence(lp_all)
            out = out + ctc_weight * (F.ctc_loss(lp, torch.tensor(ys), torch.tensor(in_lens), torch.tensor(y_lens),
                                                 blank=BLANK, reduction="none", zero_infinity=True) /
                                      torch.tensor(y_lens).clamp(min=1)).mean()
        x = torch.nn.utils.rnn.pad_sequence(seqs, batch_first=True)
        if own_words:
            # Some answer words in the input as the decoder itself would write them: it finds its place
            # in the audio from the word it has just written, and a wrong word it never saw in training
            # leaves it on that word's tokens, writing the word again and again.
            with torch.no_grad():
                guess = decode_batch(w, x, False)[0].argmax(-1)
            for b, ((ids, enc), P) in enumerate(zip(answers, prompts)):
                ids = own_word_input(rng, ids, guess[b], P, own_words, WORD_SET)
                emb = w["dec.token_embd.weight"][torch.tensor(ids)]
                seqs[b] = torch.cat([emb[:FIRST_AUDIO], enc, emb[FIRST_AUDIO + enc.shape[0]:]])
            x = torch.nn.utils.rnn.pad_sequence(seqs, batch_first=True)
        guide = frac < guide_part
        logits, attn = decode_batch(w, x, guide)
        ce = 0.0
        for b, (target, P) in enumerate(zip(targets, prompts)):
            ce = ce + F.cross_entropy(logits[b, P - 1:P - 1 + len(target)], torch.tensor(target))
        out = out + ce / len(examples)
        if guide:
            n = x.shape[1]
            mask = torch.zeros(len(examples), n, n, dtype=torch.bool)
            use = torch.zeros(len(examples), n)
            for b, ((_, words, spans), P, n_audio) in enumerate(zip(examples, prompts, n_audios)):
                if spans is None:
                    continue
                toks = [(token_of(a, n_audio), token_of(e, n_audio) + 1) for a, e in spans]
                toks.append((min(n_audio - 1, toks[-1][1]), n_audio))
                for u, (a, e) in enumerate(toks):
                    mask[b, P - 1 + u, FIRST_AUDIO + a:FIRST_AUDIO + e] = True
                    use[b, P - 1 + u] = 1.0
            if use.sum() > 0:
                g = 0.0
                for lsm in attn:
                    mass = (lsm.exp().mean(1) * mask).sum(-1)
                    g = g - (torch.log(mass + 1e-4) * use).sum() / use.sum()
                out = out + guide_weight * g / len(attn)
        return out
    return loss


def text_of(ids):
    return " ".join(M.detok(TOKENS, ids).split())


def transcribe(ref, samples, budget=None, lang=()):
    """The reference's transcript, with the library's generation budget unless a quicker look."""
    mel_, n_win = ref.features(samples)
    enc = ref.encode(mel_, n_win)
    ids = R.transcribe_prompt(CTRL, enc.shape[0], lang)
    full = min(max(enc.shape[0], R.GENERATION_RESERVE), G["max_pos"] - len(ids))
    toks, _, ended, _ = ref.greedy(enc, ids, EOS, budget or full)
    return text_of(toks[:-1] if ended else toks)


def measure(ref, clips, limit=None, budget=None, lang=()):
    pairs = []
    with torch.no_grad():
        for pcm, text in [c[:2] for c in clips[:limit]]:
            pairs.append((transcribe(ref, pcm.astype(np.float32) / 32768.0, budget, lang), text))
    return T.wer(pairs), pairs


def check_batched(w):
    """The batched encoder is the reference's, window for window, and the batched decoder's logits
    are the reference's on two prompts of different lengths (their audio and answers) padded on the
    right."""
    ref = R.Reference(w, GEOMETRY)
    rng = np.random.default_rng(0)
    emb = w["dec.token_embd.weight"]
    seqs, wants, enc_err = [], [], 0.0
    with torch.no_grad():
        for n in (WINDOW + 5000, 2 * WINDOW + 20000):
            m, n_win = ref.features(rng.standard_normal(n).astype(np.float32) * 0.1)
            a = ref.encode(m, n_win)
            wins = torch.stack([torch.from_numpy(np.ascontiguousarray(m[:, k * FRAMES:(k + 1) * FRAMES]))
                                for k in range(n_win)])
            b = encode_windows(w, wins).reshape(a.shape)
            enc_err = max(enc_err, float((a - b).abs().max()))
            words = [int(t) for t in rng.choice(WORD_IDS, size=7 * n_win)]
            ids = R.transcribe_prompt(CTRL, a.shape[0], LANG) + words
            e = emb[torch.tensor(ids)]
            x = torch.cat([e[:FIRST_AUDIO], b, e[FIRST_AUDIO + a.shape[0]:]])
            seqs.append(x)
            wants.append(ref.decoder(x, torch.arange(len(ids)), []))
        got = decode_batch(w, torch.nn.utils.rnn.pad_sequence(seqs, batch_first=True), False)[0]
        dec_err = max(float((got[i, :len(want)] - want).abs().max()) for i, want in enumerate(wants))
    print("batched against the reference: audio tokens %.1e, logits %.1e" % (enc_err, dec_err), flush=True)
    if enc_err > 1e-4 or dec_err > 1e-3:
        raise SystemExit("the batched encoder or decoder is not the reference's")


def training_clips(a):
    """[(samples [1, n], text, spans)] of the training clips of a.data and a.more_data, read a shard
    at a time (the first --clips of them, if set)."""
    data = []
    for d in [a.data] + a.more_data:
        for shard in S.shard_names(d, "train"):
            if a.clips and len(data) >= a.clips:
                break
            data += [(pcm[None, :], text, spans) for pcm, text, spans in S.read_shards(d, "train", True, shard)]
    return data[:a.clips] if a.clips else data


def main():
    ap = T.trainer_arguments(__doc__, procs=2)
    ap.set_defaults(accum=12)
    ap.add_argument("--measure-every", type=int, default=150)
    ap.add_argument("--guide-part", type=float, default=0.5)
    ap.add_argument("--guide", type=float, default=0.5, help="weight of the guided attention")
    ap.add_argument("--embed-from-ctc", action="store_true",
                    help="start the words' token embeddings from the CTC head's word rows")
    ap.add_argument("--audio-scale", type=float, default=1.0,
                    help="start with the audio tokens this many times their size (scale_audio)")
    ap.add_argument("--dense-part", type=float, default=0.3, help="part of training with frame labels for the CTC head")
    ap.add_argument("--ctc", type=float, default=1.0, help="weight of the training-only CTC head")
    ap.add_argument("--teacher", help="a trained parakeet CTC model file whose encoder the audio tokens learn from")
    ap.add_argument("--teach", type=float, default=1.0, help="weight of the teacher's terms")
    ap.add_argument("--start", help="a trained realtime Voxtral model file whose matching tensors start this one")
    ap.add_argument("--more-data", nargs="*", default=[], metavar="DIR",
                    help="more folders of training shards (more clips of the same split)")
    ap.add_argument("--festival", help="a second folder of clips to measure (voices far from the training voices)")
    ap.add_argument("--keep", action="store_true",
                    help="also write the weights at every measure (OUT-step-N.pt) and measure that file on the\n"
                    "validation clips, the held-out ones and the festival ones: a run is chosen by its\n"
                    "measures, and a later step need not be the better one")
    ap.add_argument("--long", type=float, default=0.0, metavar="PERCENT",
                    help="PERCENT of the steps join two to four clips an example instead of one to three")
    ap.add_argument("--check", action="store_true",
                    help="compare the batched encoder and decoder with the reference's and stop")
    ap.add_argument("--own-words", type=float, default=0.0, metavar="P",
                    help="put in the answer's input each word as the decoder itself predicts it, with chance P")
    ap.add_argument("--mean", nargs="+", metavar="PT", default=[],
                    help="start from the mean of these runs' weights (the steps a run kept, say), after --init")
    a = ap.parse_args()
    torch.set_num_threads(1)
    valid = S.read_shards(a.data, "valid")[:100]
    w = make_weights(a.seed)
    if a.start:
        start_from_realtime(w, a.start)
    teacher = Teacher(a.teacher) if a.teacher else None
    if teacher is not None:
        w["ctc.weight"], w["ctc.bias"] = teacher.head()
        # The identity: a run from a file trained without the map goes on from where it was.
        D = G["hidden"]
        w["train.teach.weight"] = torch.eye(D, dtype=torch.float32)
        w["train.teach.bias"] = torch.zeros(D, dtype=torch.float32)
    if a.init:
        T.load_matching(w, a.init)
    if a.mean:
        T.load_mean(w, a.mean)
    if a.embed_from_ctc:
        embed_from_ctc(w)
    if a.audio_scale != 1.0:
        scale_audio(w, a.audio_scale)
    check_batched(w)
    if a.check:
        return 0
    ref = R.Reference(w, GEOMETRY)
    held = S.read_tsv(a.heldout) if a.heldout else []
    fest = S.read_tsv(a.festival) if a.festival else []
    train_s = 0.0
    if a.steps:
        data = training_clips(a)
        print("%d training clips" % len(data), flush=True)
        params = [v.requires_grad_(True) for v in w.values()]

        def rate(clips, step):
            # The kept file, not the shared weights, which the other process goes on changing.
            return measure(R.Reference(torch.load("%s-step-%d.pt" % (a.out, step)), GEOMETRY), clips)[0]

        measure_and_keep = T.measure_and_keep(
            a, lambda: measure(ref, valid, 30, 40)[0],
            lambda path: torch.save({k: v.detach().clone() for k, v in w.items()}, path),
            T.rates_report((("validation", valid), ("held-out", held), ("festival", fest)), rate))
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, augment=False, batched=True, log_every=20,
                   measure=measure_and_keep, measure_every=a.measure_every)
        t1 = time.time()
        loss = make_loss(w, a.guide_part, a.ctc, a.dense_part, teacher, a.teach, a.long / 100.0, a.guide,
                         a.own_words)
        T.train(params, loss, data, cfg)
        train_s = time.time() - t1
    # The teacher's reference module makes float64 the default; this family's reference (and the
    # library) compute in float32.
    torch.set_default_dtype(torch.float32)
    w = {k: v.detach().clone() for k, v in w.items()}
    torch.save(w, a.out + ".pt")
    w = {k: v for k, v in w.items() if not k.startswith(("ctc.", "train."))}
    ref = R.Reference(w, GEOMETRY)
    M.write_gguf(a.out + ".gguf", w, GEOMETRY, "f32", EOS)
    print("training %.0f s; validation WER %.2f%%" % (train_s, measure(ref, valid)[0]), flush=True)
    if a.heldout:
        names = [ln.split("\t")[0] for ln in open(os.path.join(a.heldout, "texts.tsv"))]
        h_wer, pairs = measure(ref, held)
        T.write_heldout(a.out, names, pairs, h_wer)
        # The same clips under the prompt that names the language.
        h_wer, pairs = measure(ref, held, lang=LANG)
        T.write_heldout(a.out + ".en", names, pairs, h_wer, note=" (language en)")
    if fest:
        print("festival WER %.2f%% over %d clips" % (measure(ref, fest)[0], len(fest)), flush=True)
    return 0


S = T.S

if __name__ == "__main__":
    sys.exit(main())
