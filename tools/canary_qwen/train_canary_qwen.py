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
import canary_qwen_ref as R  # noqa: E402
import encdec_train as E  # noqa: E402
import speech_train as T  # noqa: E402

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
        state = torch.load(path)
        for k, v in state.items():
            if k in self.m.t and self.m.t[k].shape == v.shape:
                self.m.t[k].copy_(v)
        if "train.ctc_head.weight" in state:
            self.head_w.copy_(state["train.ctc_head.weight"])
            self.head_b.copy_(state["train.ctc_head.bias"])

    def params(self):
        return [v.requires_grad_(True) for k, v in self.m.t.items() if "running" not in k] + \
            [self.head_w.requires_grad_(True), self.head_b.requires_grad_(True)]

    def loss(self, ctc_weight, warm, guide, guide_part):
        m = self
        word_piece = {w: i for i, w in enumerate(T.words())}
        blank = len(word_piece)

        def loss(feat, text, spans=None, frac=1.0):
            words = text.split()
            if any(w not in word_piece for w in words):
                return None
            raw = m.m.enc.encode(feat)
            audio = raw @ m.m.t["enc.proj.weight"].T + m.m.t["enc.proj.bias"]
            n_audio = audio.shape[0]
            out = 0.0
            y = [word_piece[w] for w in words]
            if ctc_weight and n_audio >= len(y):
                lp = F.log_softmax(raw @ m.head_w.T + m.head_b, -1)
                out = out + ctc_weight * F.ctc_loss(lp[:, None], torch.tensor(y)[None], torch.tensor([n_audio]),
                                                    torch.tensor([len(y)]), blank=blank, reduction="sum",
                                                    zero_infinity=True) / max(1, len(y))
                labels = T.frame_labels(spans, n_audio, SAMPLES_PER_FRAME, y, blank) if frac < warm else None
                if labels is not None:
                    out = out + 3.0 * ctc_weight * F.nll_loss(lp, labels)
            prompt = m.m.prompt(n_audio)
            target = [m.word_ids[k] for k in y] + [m.eos]
            ids = prompt + target[:-1]
            emb = m.m.t["dec.token_embd.weight"][torch.tensor(ids)]
            a0 = len(m.m.prefix)
            x = torch.cat([emb[:a0], audio, emb[a0 + n_audio:]])
            guided = guide > 0 and spans is not None and frac < guide_part and len(spans) == len(y)
            attn = [] if guided else None
            logits = m.m.lm.decoder(x, torch.arange(len(ids)), attn=attn)
            P = len(prompt)
            out = out + E.smoothed_nll(F.log_softmax(logits[P - 1:], -1), torch.tensor(target))
            if guided:
                cols = [lsm[:, :, a0:a0 + n_audio] for lsm in attn]
                out = out + guide * T.guided_attention(cols, spans, n_audio, SAMPLES_PER_FRAME, P - 1)
            return out
        return loss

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
    ap.add_argument("--encoder", help="a trained parakeet model (.gguf) whose encoder and CTC head start the run")
    ap.add_argument("--ctc", type=float, default=0.3, help="weight of the training-only CTC head")
    ap.add_argument("--guide", type=float, default=1.0, help="weight of the guided attention")
    ap.add_argument("--guide-part", type=float, default=0.6, help="part of training with it")
    ap.add_argument("--measure-every", type=int, default=200)
    a = ap.parse_args()
    torch.set_num_threads(1)
    valid, data = T.training_clips(a, mel, 2, 2)
    tr = Trainer(a.seed, a.encoder)
    if a.init:
        tr.load(a.init)
    train_s = 0.0
    if a.steps:
        cfg = dict(seed=a.seed, lr=a.lr, steps=a.steps, warmup=a.warmup, accum=a.accum, procs=a.procs,
                   seconds=a.minutes * 60, clip=1.0, weight_decay=0.01, log_every=25,
                   measure_every=a.measure_every, measure=lambda: tr.measure(valid, 40, 60)[0])
        t1 = time.time()
        T.train(tr.params(), tr.loss(a.ctc, a.warm, a.guide, a.guide_part), data, cfg)
        train_s = time.time() - t1
    # Float32 weights, as the file holds them; the reference computes from those.
    state = tr.state()
    torch.save(state, a.out + ".pt")
    m = tr.m
    m.w = {k: v.numpy().astype(np.float32) for k, v in state.items() if not k.startswith("train.")}
    m.t = {k: torch.from_numpy(v.astype(np.float64)) for k, v in m.w.items()}
    m.enc.t = m.t
    m.lm.w = m.t
    m.writer(tr.eos, variant="canary-qwen-words").write(a.out + ".gguf")
    print("training %.0f s; validation WER %.2f%%" % (train_s, tr.measure(valid)[0]), flush=True)
    if a.heldout:
        names, held = T.heldout_clips(a.heldout, mel)
        h_wer, pairs = tr.measure(held)
        T.write_heldout(a.out, names, pairs, h_wer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
