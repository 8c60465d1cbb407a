#!/usr/bin/python3
"""Times the PyTorch reference's transducer decoder (the predictor LSTM and the joint network of
parakeet_ref.py) in float32 at a published geometry, for each thread count given, so that the
library's decoder can be set beside it.

    time_decoder.py --geometry 600m --head tdt --frames 126 --preds 40 --joints 180 1 2 4 8

The work is the library's for the same run: the encoder half of the joint projected for all
frames, then `preds` predictor steps and `joints` joint steps (the counts the library's decoder
reports for its run). Prints the best of `--runs` runs per thread count, in milliseconds.
"""
import argparse
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parakeet_ref as R  # noqa: E402

torch.set_default_dtype(torch.float32)


def decoder_only(geometry, head, seed=1):
    """The reference model's head alone: its own _pred and _joint over float32 random weights of
    the geometry's shapes (the encoder, which the decoder never reads, is not made)."""
    g = dict(R.GEOMETRIES[geometry])
    m = R.Model.__new__(R.Model)
    m.g, m.head = g, head
    rng = np.random.default_rng(seed)
    D, Ph, Jh, V = g["d_model"], g["pred_hidden"], g["joint_hidden"], g["vocab"]
    n_out = V + (len(R.DURATIONS) if head == "tdt" else 0)

    def p(shape, s):
        return torch.from_numpy((rng.standard_normal(shape) * s).astype(np.float32))

    t = {"pred.embed.weight": p((V, Ph), 1.0)}
    for layer in range(g["pred_layers"]):
        t["pred.lstm.%d.Wx" % layer] = p((4 * Ph, Ph), Ph ** -0.5)
        t["pred.lstm.%d.Wh" % layer] = p((4 * Ph, Ph), Ph ** -0.5)
        t["pred.lstm.%d.bias" % layer] = p((4 * Ph,), 0.1)
    t["joint.enc.weight"] = p((Jh, D), D ** -0.5)
    t["joint.enc.bias"] = p((Jh,), 0.1)
    t["joint.pred.weight"] = p((Jh, Ph), Ph ** -0.5)
    t["joint.pred.bias"] = p((Jh,), 0.1)
    t["joint.out.weight"] = p((n_out, Jh), Jh ** -0.5)
    t["joint.out.bias"] = p((n_out,), 0.1)
    m.t = t
    return m


def run(m, enc, preds, joints):
    """The decoder's work for one run; predictor and joint steps interleaved as a greedy decode
    interleaves them (a predictor step after each emitted token)."""
    Ph = m.g["pred_hidden"]
    state = [(torch.zeros(Ph), torch.zeros(Ph)) for _ in range(m.g["pred_layers"])]
    proj = enc @ m.t["joint.enc.weight"].T + m.t["joint.enc.bias"]
    V = m.g["vocab"]
    pred, state = m._pred(-1, state)
    left = preds - 1
    T = enc.shape[0]
    for j in range(joints):
        logits = m._joint(proj[j % T], pred)
        torch.argmax(logits[:V])
        # Spread the remaining predictor steps evenly over the joint steps.
        due = (j + 1) * (preds - 1) // max(joints, 1) - (preds - 1 - left)
        for _ in range(due):
            pred, state = m._pred(j % (V - 1), state)
            left -= 1
    return logits


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--geometry", default="600m")
    ap.add_argument("--head", default="tdt", choices=["tdt", "rnnt"])
    ap.add_argument("--frames", type=int, required=True)
    ap.add_argument("--preds", type=int, required=True)
    ap.add_argument("--joints", type=int, required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("threads", type=int, nargs="*", default=[1, 2, 4, 8])
    a = ap.parse_args()
    m = decoder_only(a.geometry, a.head)
    enc = torch.from_numpy(np.random.default_rng(2).standard_normal((a.frames, m.g["d_model"])).astype(np.float32))
    with torch.no_grad():
        for n in a.threads:
            torch.set_num_threads(n)
            run(m, enc, a.preds, a.joints)  # warm-up
            best = float("inf")
            for _ in range(a.runs):
                t0 = time.perf_counter()
                run(m, enc, a.preds, a.joints)
                best = min(best, time.perf_counter() - t0)
            print("pytorch threads %2d: decoder %7.2f ms  (%d frames, %d predictor and %d joint steps)"
                  % (n, best * 1000.0, a.frames, a.preds, a.joints))
    return 0


if __name__ == "__main__":
    sys.exit(main())
