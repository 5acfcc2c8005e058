#!/usr/bin/python3
"""PyTorch side of the speaker networks benchmark.

  speaker_torch.py REFERENCE CONVERTER OUT THREADS

Builds the full-size segmentation and embedding networks from the test reference modules
(REFERENCE = tests/Platform/ML/speaker_reference.py) with random weights, converts them with
CONVERTER into OUT/repo so that the runtime runs the same weights, then times them in PyTorch
on THREADS threads and prints "torch_segmenter SECONDS" and "torch_embedder SECONDS" (best of
two runs; the embedder pools 63 mask rows over one trunk pass, as the runtime does).
"""
import importlib.util
import os
import sys
import time

import numpy as np
import torch


def load(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def best(runs, f):
    """Best of `runs` timed runs; a first run slower than 20 s is kept as it is."""
    b = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        f()
        b = min(b, time.perf_counter() - t)
        if b > 20:
            break
    return b


def main(reference, converter, out, threads):
    ref = load(reference, "speaker_reference")
    conv = load(converter, "speaker_convert")
    torch.set_num_threads(threads)
    os.makedirs(out, exist_ok=True)
    repo = os.path.join(out, "repo")
    rng = np.random.default_rng(3)
    t = np.arange(480000) / 16000.0
    chunk = (0.2 * np.sin(2 * np.pi * 180 * t) * (np.floor(t) % 4 != 3)
             + 0.01 * rng.standard_normal(480000)).astype(np.float32)
    with torch.no_grad():
        seg = ref.Segmenter(filters=80, channels=60, hidden=128, layers=4, width=128).eval()
        torch.save({"state_dict": seg.state_dict()}, os.path.join(out, "segmenter.ckpt"))
        conv.convert_segmenter(conv.load_state_dict(os.path.join(out, "segmenter.ckpt")), repo, "W8A16")
        net = ref.ResNet(m=32, blocks=(3, 4, 6, 3), embed=256, feat=80).eval()
        torch.save({"resnet." + k: v for k, v in net.state_dict().items()}, os.path.join(out, "embedder.bin"))
        conv.convert_embedder(conv.load_state_dict(os.path.join(out, "embedder.bin")), repo, "W8A16")

        windows = torch.from_numpy(np.stack([chunk[i * 16000:i * 16000 + 160000] for i in range(21)])).unsqueeze(1)
        t_seg = best(2, lambda: seg(windows))
        feats = torch.from_numpy(ref.kaldi_fbank(chunk)).unsqueeze(0)
        masks = np.zeros((63, 1767), np.float32)
        for r in range(63):
            masks[r, 10 * (r // 3):10 * (r // 3) + 589] = 1.0
        masks = torch.from_numpy(masks)
        t_emb = best(2, lambda: net(feats, masks))
    print("torch_segmenter %.6f" % t_seg)
    print("torch_embedder %.6f" % t_emb)
    sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]))
