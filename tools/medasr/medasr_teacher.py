"""A trained MedASR CTC model (e.g. tests/fixtures/trained/medasr.gguf) as another model's teacher,
through its batched encoder (medasr_batched.py): its out-norm rows and its word posteriors, a row a
40 ms frame, the posteriors reordered to the student's CTC head.

Its vocabulary is the blank, <s>, </s>, <unk>, then one piece a word. A student's head names, column
by column, the MedASR token it is (`order`); a column given as None (a student's <s> or </s>, which
the CTC decode never writes) is never a target. The posteriors are renormalised over the columns
the head takes.
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import train_medasr as TM  # noqa: E402
import medasr_batched as MB  # noqa: E402

T = TM.T
BLANK = TM.R.BLANK
UNK = TM.tokens().index("<unk>")
FIRST_WORD = UNK + 1
SAMPLES_PER_FRAME = TM.SAMPLES_PER_FRAME
# A column that is never a target: low enough to carry no mass, finite so that it times a zero
# posterior is zero.
NEVER = -1e4


def word_order(before, after):
    """The MedASR tokens of a head of the tokens `before` (MedASR ids, or None), the words, `after`."""
    return list(before) + list(range(FIRST_WORD, TM.geometry()["vocab"])) + list(after)


class MedAsrTeacher:
    def __init__(self, path, order):
        assert TM.tokens()[FIRST_WORD:] == [T.WORD + wd for wd in T.words()]
        have = {k: v.to(torch.float32) for k, v in TM.weights_of(path).items()}
        self.g = TM.geometry()
        self.w = {k: v for k, v in have.items() if not k.startswith("layers.")}
        self.layers = [{k[len("layers.%d." % i):]: v for k, v in have.items() if k.startswith("layers.%d." % i)}
                       for i in range(self.g["n_layers"])]
        self.never = [i for i, o in enumerate(order) if o is None]
        self.order = torch.tensor([BLANK if o is None else o for o in order])
        self.cols = [i for i, o in enumerate(order) if o is not None]
        self.ids = torch.tensor([order[i] for i in self.cols])
        self.path = path

    def __call__(self, pcms):
        """[samples in [-1, 1)] -> the frames' rows [b, frames, 96], their log-posteriors in the head's
        order and the frame counts."""
        feats, lengths = MB.pad_features([TM.mel(x).T for x in pcms])
        with torch.no_grad():
            enc, L = MB.encode(self.w, self.layers, self.g, feats, lengths)
            logits = MB.ctc_logits(self.w, enc)[..., self.order]
            if self.never:
                logits[..., self.never] = float("-inf")
            lp = F.log_softmax(logits, -1)
            if self.never:
                lp[..., self.never] = NEVER
        return enc, lp, L

    def reference(self):
        """The MedASR reference (float64, one clip at a time) on the file's weights."""
        w = TM.make_weights(0, np.zeros(128, np.float32), np.ones(128, np.float32))
        ref = TM.R.Reference(w)
        named = TM.tensors(ref)
        for k, v in TM.weights_of(self.path).items():
            (named[k] if k in named else ref.layers[int(k.split(".")[1])][k.split(".", 2)[2]]).data.copy_(v)
        return ref

    def text(self, lp):
        """The reference's greedy CTC transcript of log-posteriors [frames, head's order]."""
        full = torch.full((lp.shape[0], self.g["vocab"]), float("-inf"), dtype=lp.dtype)
        full[:, self.ids] = lp[:, self.cols]
        return TM.text_of(TM.R.greedy_ctc(full)[0])

    def check(self, pcms, read, what):
        """The batched encoder is the reference's, and the posteriors as the student reads them
        (read(pcms): [frames, head's order] a clip) collapse to the reference's transcript of every
        clip; stops the run otherwise."""
        ref = self.reference()
        MB.check(ref)
        bad = 0
        for x, lp in zip(pcms, read(pcms)):
            with torch.no_grad():
                want = TM.text_of(TM.R.greedy_ctc(ref.encode(TM.mel(x))[0])[0])
            bad += self.text(lp) != want
        print("MedASR teacher: %s writes the reference's transcript of %d of %d clips"
              % (what, len(pcms) - bad, len(pcms)), flush=True)
        if bad:
            raise SystemExit("the MedASR teacher's posteriors as the student reads them lose words")
