#!/usr/bin/python3
"""Trains a small canary_qwen model (the reference of canary_qwen_ref.py, its weights trained) on the
raw speech of tools/demo_model/make_speech.py, writes it with the family's writer, and writes the
reference's transcripts of a folder of held-out clips.

    export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_NUM_THREADS=1
    train_canary_qwen.py --data DATA --encoder tests/fixtures/trained/parakeet-ctc.gguf \
        --out build/trained/canary-qwen --heldout tests/fixtures/speech_heldout --minutes 20

The family's front end (128 log-mels, per-feature normalised), the FastConformer encoder of the
parakeet CTC model's geometry (3 blocks of 96, started from that model: its first projection is
widened from 64 mels to 128), the projection into the decoder's width, and the chat prompt with one
locator token a frame; the answer is the words, ended by <|im_end|>. Vocabulary: the reference's
byte-level tokens and merges, its prompt words, one token a word of the list (" word") that is not
one already, then the family's special tokens.

Teacher-forced cross-entropy over the answer; while training only, the parakeet model's CTC head
over the encoder frames (with frame labels for the first --warm of training) and, for the first
--guide-part, the decoder's attention from the step that writes each word drawn to that word's
audio frames. The projection starts as the CTC head's word scores mapped onto the words' token
embeddings, so that a frame that hears a word already looks like that word to the decoder.
Writes OUT.gguf, OUT.pt (the weights and the CTC head) and OUT.refs.tsv.

tools/demo_model/encdec_train.py reads the clips (--more-data, --long), keeps and measures the
weights and runs the steps; a step is a padded batch of --accum clips of about one length in
float32: the encoder of tools/parakeet/batched.py, the projection, and the decoder over each clip's
prompt, audio rows and answer, padded after its end (--check compares this loss with the
reference's one clip at a time); --per-clip trains one clip at a time on the float64 reference.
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
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
import batched as B  # noqa: E402
import canary_qwen_ref as R  # noqa: E402
import encdec_train as E  # noqa: E402
import speech_train as T  # noqa: E402
from demo_common import read_gguf_tensors  # noqa: E402

SPACE = "\u0120"
SAMPLES_PER_FRAME = 160 * 8
R.GEOMETRIES["trained"] = dict(enc_layers=3, d_model=96, enc_heads=4, d_ff=192, conv_kernel=9, sub_channels=16,
                               dec_layers=2, hidden=96, inter=192, heads=4, kv_heads=2, head_dim=24, max_pos=4096,
                               fillers=0, theta=10000.0, eps=1e-6)
REF_VOCABULARY = R.vocabulary


def vocabulary(fillers):
    base, types, merges = REF_VOCABULARY(0)
    n_plain = len(base) - len(R.SPECIALS)
    toks = base[:n_plain]
    have = set(toks)
    toks += [SPACE + w for w in T.words() if SPACE + w not in have]
    return toks + base[n_plain:], [1] * len(toks) + [3] * len(R.SPECIALS), merges


R.vocabulary = vocabulary  # the reference's model and writer, with this vocabulary


def mel(samples):
    return R.log_mel(samples).astype(np.float32)


def ctc_terms(raw, y, spans, frac, head_w, head_b, ctc_weight, warm):
    """The training-only CTC head over a clip's encoder frames, with the frame labels while frac < warm."""
    blank = head_w.shape[0] - 1
    n = raw.shape[0]
    if not ctc_weight or n < len(y):
        return 0.0
    lp = F.log_softmax(raw @ head_w.T + head_b, -1)
    out = ctc_weight * F.ctc_loss(lp[:, None], torch.tensor(y)[None], torch.tensor([n]), torch.tensor([len(y)]),
                                  blank=blank, reduction="sum", zero_infinity=True) / max(1, len(y))
    labels = T.frame_labels(spans, n, SAMPLES_PER_FRAME, y, blank) if frac < warm else None
    if labels is not None:
        out = out + 3.0 * ctc_weight * F.nll_loss(lp, labels)
    return out


def clip_loss(m, fam, head_w, head_b, n_special, ctc_weight, warm, guide, guide_part):
    """The loss of one clip on the reference (m, float64): the answer's cross-entropy, the CTC head's
    terms and, while frac < guide_part, the guided attention."""
    word_piece = {w: i for i, w in enumerate(T.words())}

    def loss(feat, text, spans=None, frac=1.0):
        words = text.split()
        if any(w not in word_piece for w in words):
            return None
        raw = m.enc.encode(feat)
        audio = raw @ m.t["enc.proj.weight"].T + m.t["enc.proj.bias"]
        n_audio = audio.shape[0]
        y = [word_piece[w] for w in words]
        out = ctc_terms(raw, y, spans, frac, head_w, head_b, ctc_weight, warm)
        prompt = m.prompt(n_audio)
        target = [fam.word_ids[k] for k in y] + [fam.eos]
        ids = prompt + target[:-1]
        emb = m.t["dec.token_embd.weight"][torch.tensor(ids)]
        a0 = len(m.prefix)
        x = torch.cat([emb[:a0], audio, emb[a0 + n_audio:]])
        guided = guide > 0 and spans is not None and frac < guide_part and len(spans) == len(y)
        attn = [] if guided else None
        logits = m.lm.decoder(x, torch.arange(len(ids)), attn=attn)
        P = len(prompt)
        out = out + E.smoothed_nll(F.log_softmax(logits[P - 1:], -1), torch.tensor(target))
        if guided:
            cols = [lsm[:, :, a0:a0 + n_audio] for lsm in attn]
            out = out + guide * T.guided_attention(cols, spans, n_audio, SAMPLES_PER_FRAME, P - 1)
        return out
    return loss


def batched_loss(t, m, fam, head_w, head_b, n_special, ctc_weight, warm, guide, guide_part):
    """clip_loss over a batch [(features, text, spans)] on the float32 weights t: the mean of each
    clip's terms. Each clip's sequence (prompt with its own audio rows, then its answer) is padded
    after its end, so the causal decoder's rows of the clip are the reference's."""
    word_piece = {w: i for i, w in enumerate(T.words())}
    ref = R.Q.Reference(t, "micro")
    ref.g = m.lm.g
    a0 = len(m.prefix)

    def loss(items, frac=1.0):
        items = [it for it in items if all(w in word_piece for w in it[1].split())]
        if not items:
            return None
        feats, lengths = B.pad_features([it[0] for it in items])
        raw, L = B.encode(t, m.enc.g, feats, lengths)
        audio = raw @ t["enc.proj.weight"].T + t["enc.proj.bias"]
        emb = t["dec.token_embd.weight"]
        seqs, clips = [], []
        for i, it in enumerate(items):
            n = int(L[i])
            y = [word_piece[w] for w in it[1].split()]
            target = [fam.word_ids[k] for k in y] + [fam.eos]
            ids = m.prompt(n) + target[:-1]
            e = emb[torch.tensor(ids)]
            seqs.append(torch.cat([e[:a0], audio[i, :n], e[a0 + n:]]))
            clips.append((n, y, target, len(ids) - len(target) + 1))
        guiding = guide > 0 and frac < guide_part
        logits, attn = T.qwen_decoder(ref, torch.nn.utils.rnn.pad_sequence(seqs, batch_first=True), guiding,
                                      R.Q.rms, R.Q.rope, "dec.blocks.")
        lp = F.log_softmax(logits, -1)
        terms = []
        for i, (n, y, target, P) in enumerate(clips):
            spans = items[i][2] if len(items[i]) > 2 else None
            out = ctc_terms(raw[i, :n], y, spans, frac, head_w, head_b, ctc_weight, warm)
            out = out + E.smoothed_nll(lp[i, P - 1:P - 1 + len(target)], torch.tensor(target))
            if guiding and spans is not None and len(spans) == len(y):
                cols = [lsm[i, :, :, a0:a0 + n] for lsm in attn]
                out = out + guide * T.guided_attention(cols, spans, n, SAMPLES_PER_FRAME, P - 1)
            terms.append(out)
        return torch.stack(terms).mean()
    return loss


class Trainer:
    def __init__(self, seed, encoder):
        self.m = R.Model("trained", seed)
        m = self.m
        saved = E.training_start(m, encoder, R.NUM_MELS)
        m.t["dec.token_embd.weight"] *= 0.3
        m.lm.w = m.t
        self.ids = {t: i for i, t in enumerate(m.tokens)}
        self.word_ids = [self.ids[SPACE + w] for w in T.words()]
        self.eos = m.ids("<|im_end|>")
        words = T.words()
        D = m.g["d_model"]
        head_w = torch.randn(len(words) + 1, D) * (0.3 / math.sqrt(D))
        head_b = torch.zeros(len(words) + 1)
        if saved is not None and "head.ctc.weight" in saved:
            # The parakeet head's rows: <unk>, the words, the blank.
            hw, hb = saved["head.ctc.weight"][:, :, 0], saved["head.ctc.bias"]
            head_w = torch.from_numpy(np.concatenate([hw[1:1 + len(words)], hw[-1:]]).astype(np.float64))
            head_b = torch.from_numpy(np.concatenate([hb[1:1 + len(words)], hb[-1:]]).astype(np.float64))
            self.project_from_head(head_w[:-1])
        self.head_w, self.head_b = head_w.double(), head_b.double()

    def project_from_head(self, hw):
        """enc.proj = the words' embeddings weighted by the head's (centred) word scores, scaled to
        the embeddings' size on a frame."""
        emb = self.m.t["dec.token_embd.weight"][torch.tensor(self.word_ids)]
        W = emb.T @ (hw - hw.mean(0, keepdim=True))
        self.m.t["enc.proj.weight"].copy_(W / (W.norm() / math.sqrt(W.shape[0])) * 0.1)
        self.m.t["enc.proj.bias"].zero_()

    def state(self):
        out = {k: v.detach().clone() for k, v in self.m.t.items()}
        out["train.ctc_head.weight"] = self.head_w.detach().clone()
        out["train.ctc_head.bias"] = self.head_b.detach().clone()
        return out

    def load(self, path):
        state = read_gguf_tensors(path) if path.endswith(".gguf") else torch.load(path)
        for k, v in state.items():
            if k in self.m.t and self.m.t[k].shape == v.shape:
                self.m.t[k].copy_(v)
        if "train.ctc_head.weight" in state:
            self.head_w.copy_(state["train.ctc_head.weight"])
            self.head_b.copy_(state["train.ctc_head.bias"])

    def family(self):
        """What encdec_train.py asks of a family: the losses, the end token and the greedy decode."""
        tr = self

        class CanaryQwen:
            eos, word_ids = tr.eos, tr.word_ids
            clip_loss, batched_loss = staticmethod(clip_loss), staticmethod(batched_loss)

            @staticmethod
            def greedy(m, audio):
                toks, _, ended, _ = m.greedy(audio, tr.eos, max_new=60)
                return toks[:-1] if ended else toks
        return CanaryQwen

    def transcribe(self, feat, max_new=R.MAX_NEW):
        m = self.m
        toks, _, ended, _ = m.greedy(m.encode(feat), self.eos, max_new=max_new)
        return " ".join(R.detokenize(m.tokens, toks[:-1] if ended else toks).split())

    def measure(self, data, limit=None, max_new=R.MAX_NEW):
        pairs = []
        with torch.no_grad():
            for feat, text in [d[:2] for d in data[:limit]]:
                pairs.append((self.transcribe(feat, max_new), text))
        return T.wer(pairs), pairs


def main():
    ap = T.trainer_arguments(__doc__, procs=2, warmup=50, lr=1e-3, warm=0.3)
    T.run_options(ap, "tools/parakeet/batched.py's encoder and the batched decoder", measure_every=200)
    ap.add_argument("--encoder", help="a trained parakeet model (.gguf) whose encoder and CTC head start the run")
    ap.add_argument("--ctc", type=float, default=0.3, help="weight of the training-only CTC head")
    ap.add_argument("--guide", type=float, default=1.0, help="weight of the guided attention")
    ap.add_argument("--guide-part", type=float, default=0.6, help="part of training with it")
    ap.add_argument("--long", type=float, default=0.0, metavar="PERCENT",
                    help="add examples of 2 to 4 clips joined end to end, PERCENT of each folder's clips in number")
    ap.add_argument("--check", action="store_true", help="compare the batched loss with the reference's and stop")
    a = ap.parse_args()
    torch.set_num_threads(1)
    E._log_mel = R.log_mel
    tr = Trainer(a.seed, a.encoder)
    if a.init:
        tr.load(a.init)
    fam = tr.family()
    if a.check:
        first = T.S.shard_names(a.data, "train")[0]
        E.check(tr.m, fam, tr.head_w, tr.head_b, None, T.S.read_shards(a.data, "train", True, first)[:400], a)
        return 0
    valid = T.features(T.S.read_shards(a.data, "valid")[:100], mel, 2)
    train_s = 0.0
    if a.steps:
        # Spoken as the measures read them: a word's token is a space and the word.
        pieces = [t.replace(SPACE, T.WORD) for t in tr.m.tokens]
        head = tr.head_w.requires_grad_(True), tr.head_b.requires_grad_(True)
        train_s, tr.head_w, tr.head_b = E.train_on(a, tr.m, fam, pieces, valid[:40], *head, None)
    # Float32 weights, as the file holds them; the reference computes from those.
    state = tr.state()
    torch.save(state, a.out + ".pt")
    m = tr.m
    m.w = {k: v.numpy().astype(np.float32) for k, v in state.items() if not k.startswith("train.")}
    m.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in m.w.items()}
    m.enc.t = m.t
    m.lm.w = m.t
    m.writer(tr.eos, variant="canary-qwen-words").write(a.out + ".gguf")
    print("training %.0f s; validation WER %.2f%% over %d clips" % (train_s, tr.measure(valid)[0], len(valid)),
          flush=True)
    if a.heldout:
        names, held = T.heldout_clips(a.heldout, mel)
        h_wer, pairs = tr.measure(held)
        T.write_heldout(a.out, names, pairs, h_wer)
    if a.festival:
        _, fest = T.heldout_clips(a.festival, mel)
        print("festival WER %.2f%% over %d clips" % (tr.measure(fest)[0], len(fest)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
