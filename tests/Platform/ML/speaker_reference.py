#!/usr/bin/python3
"""PyTorch reference of the four speaker networks on random weights, for the runtime's tests.

  speaker_reference.py CONVERTER OUT

Builds each network as torch modules with the public checkpoints' parameter names, saves the
checkpoints, converts them with CONVERTER (tools/speaker_convert.py) into OUT/repo, and writes
OUT/audio.f32 (one chunk), OUT/masks.f32 and the reference outputs as raw float32:
logits.f32 [21, 589, 7], fbank.f32 [2998, 80], embeddings.f32 [63, 256], plda.f32 [63, 128].
"""
import importlib.util
import math
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

torch.manual_seed(5)
rng = np.random.default_rng(5)


class SincFilterbank(nn.Module):
    def __init__(self, filters, kernel, sr=16000):
        super().__init__()
        half = kernel // 2
        self.sr = sr
        self.low_hz_ = nn.Parameter(torch.linspace(30, 6000, filters // 2).view(-1, 1))
        self.band_hz_ = nn.Parameter(torch.linspace(100, 900, filters // 2).view(-1, 1))
        self.register_buffer("n_", 2 * math.pi * torch.arange(-half, 0.0).view(1, -1) / sr)
        self.register_buffer("window_", torch.from_numpy(np.hamming(kernel)[:half]).float())

    def filters(self):
        low = 50 + torch.abs(self.low_hz_)
        high = torch.clamp(low + 50 + torch.abs(self.band_hz_), 50, self.sr / 2)
        band = (high - low)[:, 0]
        ft_low, ft_high = low @ self.n_, high @ self.n_
        out = []
        for kind in ("cos", "sin"):
            if kind == "cos":
                left = (torch.sin(ft_high) - torch.sin(ft_low)) / (self.n_ / 2) * self.window_
                center, right = 2 * band.view(-1, 1), torch.flip(left, dims=[1])
            else:
                left = (torch.cos(ft_low) - torch.cos(ft_high)) / (self.n_ / 2) * self.window_
                center, right = torch.zeros_like(band.view(-1, 1)), -torch.flip(left, dims=[1])
            bp = torch.cat([left, center, right], dim=1) / (2 * band[:, None])
            out.append(bp)
        return torch.cat(out).unsqueeze(1)


class SincEncoder(nn.Module):
    def __init__(self, filters, kernel):
        super().__init__()
        self.filterbank = SincFilterbank(filters, kernel)

    def forward(self, x):
        return F.conv1d(x, self.filterbank.filters(), stride=10)


class SincNet(nn.Module):
    def __init__(self, filters, channels):
        super().__init__()
        self.wav_norm1d = nn.InstanceNorm1d(1, affine=True)
        self.conv1d = nn.ModuleList([SincEncoder(filters, 251), nn.Conv1d(filters, channels, 5), nn.Conv1d(channels, channels, 5)])
        self.pool1d = nn.ModuleList([nn.MaxPool1d(3, 3) for _ in range(3)])
        self.norm1d = nn.ModuleList([nn.InstanceNorm1d(filters, affine=True), nn.InstanceNorm1d(channels, affine=True),
                                     nn.InstanceNorm1d(channels, affine=True)])

    def forward(self, x):
        x = self.wav_norm1d(x)
        for i, (c, p, n) in enumerate(zip(self.conv1d, self.pool1d, self.norm1d)):
            x = c(x)
            if i == 0:
                x = torch.abs(x)
            x = F.leaky_relu(n(p(x)))
        return x


class Segmenter(nn.Module):
    def __init__(self, filters=16, channels=12, hidden=16, layers=3, width=16):
        super().__init__()
        self.sincnet = SincNet(filters, channels)
        self.lstm = nn.LSTM(channels, hidden, num_layers=layers, bidirectional=True, batch_first=True)
        self.linear = nn.ModuleList([nn.Linear(2 * hidden, width), nn.Linear(width, width)])
        self.classifier = nn.Linear(width, 7)
        # Larger head weights, so that several classes win somewhere.
        for l in list(self.linear) + [self.classifier]:
            nn.init.uniform_(l.weight, -1.5, 1.5)
        nn.init.zeros_(self.classifier.bias)
        for n in list(self.sincnet.norm1d) + [self.sincnet.wav_norm1d]:
            nn.init.uniform_(n.weight, 0.8, 1.2)
            nn.init.uniform_(n.bias, -0.1, 0.1)

    def forward(self, x):
        x = self.sincnet(x).transpose(1, 2)
        x, _ = self.lstm(x)
        for l in self.linear:
            x = F.leaky_relu(l(x))
        return self.classifier(x)


def kaldi_fbank(chunk):
    x = chunk.astype(np.float64) * 32768.0
    n = 1 + (len(x) - 400) // 160
    frames = np.stack([x[i * 160:i * 160 + 400] for i in range(n)])
    frames = frames - frames.mean(axis=1, keepdims=True)
    prev = np.concatenate([frames[:, :1], frames[:, :-1]], axis=1)
    frames = (frames - 0.97 * prev) * np.hamming(400)
    power = np.abs(np.fft.rfft(frames, 512)) ** 2
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    lo, hi = mel(20.0), mel(8000.0)
    delta = (hi - lo) / 81
    m = mel(31.25 * np.arange(256))
    banks = np.zeros((80, 257))
    for b in range(80):
        left, center, right = lo + b * delta, lo + (b + 1) * delta, lo + (b + 2) * delta
        banks[b, :256] = np.maximum(0, np.minimum((m - left) / (center - left), (right - m) / (right - center)))
    e = np.log(np.maximum(power @ banks.T, np.finfo(np.float32).eps))
    return (e - e.mean(axis=0, keepdims=True)).astype(np.float32)


class Block(nn.Module):
    def __init__(self, cin, planes, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(cin, planes, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(planes)
        self.conv2 = nn.Conv2d(planes, planes, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(planes)
        self.shortcut = nn.Sequential()
        if stride != 1 or cin != planes:
            self.shortcut = nn.Sequential(nn.Conv2d(cin, planes, 1, stride, bias=False), nn.BatchNorm2d(planes))

    def forward(self, x):
        out = F.relu(self.bn1(self.conv1(x)))
        return F.relu(self.bn2(self.conv2(out)) + self.shortcut(x))


class ResNet(nn.Module):
    def __init__(self, m=4, blocks=(2, 1, 1, 1), embed=256, feat=80):
        super().__init__()
        self.conv1 = nn.Conv2d(1, m, 3, 1, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(m)
        cin = m
        for s, n in enumerate(blocks):
            layer = []
            for b in range(n):
                layer.append(Block(cin, m << s, 2 if (b == 0 and s > 0) else 1))
                cin = m << s
            setattr(self, "layer%d" % (s + 1), nn.Sequential(*layer))
        self.seg_1 = nn.Linear(2 * (feat // 8) * m * 8, embed)
        for mod in self.modules():
            if isinstance(mod, nn.BatchNorm2d):
                nn.init.uniform_(mod.weight, 0.8, 1.2)
                nn.init.uniform_(mod.bias, -0.1, 0.1)
                mod.running_mean.uniform_(-0.1, 0.1)
                mod.running_var.uniform_(0.5, 1.5)

    def forward(self, feats, weights):
        x = feats.permute(0, 2, 1).unsqueeze(1)
        x = F.relu(self.bn1(self.conv1(x)))
        x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
        x = x.reshape(x.shape[0], -1, x.shape[-1])
        w = F.interpolate(weights.unsqueeze(1), size=x.shape[-1], mode="nearest").squeeze(1)
        v1 = w.sum(dim=1, keepdim=True) + 1e-8
        mean = (x * w.unsqueeze(1)).sum(dim=2) / v1
        v2 = (w * w).sum(dim=1, keepdim=True)
        var = ((x - mean.unsqueeze(2)) ** 2 * w.unsqueeze(1)).sum(dim=2) / (v1 - v2 / v1 + 1e-8)
        e = self.seg_1(torch.cat([mean, var.sqrt()], dim=1))
        return torch.where(weights.abs().sum(dim=1, keepdim=True) > 0, e, torch.zeros_like(e))


def main(converter, out):
    spec = importlib.util.spec_from_file_location("speaker_convert", converter)
    conv = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(conv)
    os.makedirs(out, exist_ok=True)
    repo = os.path.join(out, "repo")
    t = np.arange(480000) / 16000.0
    chunk = (0.2 * np.sin(2 * np.pi * (180 + 40 * np.floor(t / 3)) * t) * (np.floor(t) % 4 != 3)
             + 0.01 * rng.standard_normal(480000)).astype(np.float32)
    chunk.tofile(os.path.join(out, "audio.f32"))

    with torch.no_grad():
        seg = Segmenter().eval()
        torch.save({"state_dict": seg.state_dict()}, os.path.join(out, "segmenter.ckpt"))
        conv.convert_segmenter(conv.load_state_dict(os.path.join(out, "segmenter.ckpt")), repo, "W8A16")
        windows = torch.from_numpy(np.stack([chunk[i * 16000:i * 16000 + 160000] for i in range(21)])).unsqueeze(1)
        seg(windows).numpy().astype(np.float32).tofile(os.path.join(out, "logits.f32"))

        feats = kaldi_fbank(chunk)
        feats.tofile(os.path.join(out, "fbank.f32"))
        net = ResNet().eval()
        torch.save({"resnet." + k: v for k, v in net.state_dict().items()}, os.path.join(out, "embedder.bin"))
        conv.convert_embedder(conv.load_state_dict(os.path.join(out, "embedder.bin")), repo, "W8A16")
        masks = np.zeros((63, 1767), np.float32)
        for r in range(63):
            if r % 3 != 2:
                masks[r, 10 * (r // 3):10 * (r // 3) + 589] = rng.uniform(0, 1, 589) > 0.3
        masks.tofile(os.path.join(out, "masks.f32"))
        emb = net(torch.from_numpy(feats).unsqueeze(0), torch.from_numpy(masks)).numpy()
        emb.astype(np.float32).tofile(os.path.join(out, "embeddings.f32"))

    # PLDA parameter files in the public form, then the public transform in numpy.
    a = rng.standard_normal((128, 128))
    np.savez(os.path.join(out, "xvec_transform.npz"), mean1=rng.standard_normal(256) * 0.1,
             mean2=rng.standard_normal(128) * 0.1, lda=rng.standard_normal((256, 128)) / 16)
    np.savez(os.path.join(out, "plda.npz"), mu=rng.standard_normal(128) * 0.1, tr=a / 11 + np.eye(128),
             psi=np.linspace(30, 0.5, 128))
    conv.convert_plda(os.path.join(out, "xvec_transform.npz"), os.path.join(out, "plda.npz"), repo)
    p = conv.plda_parameters(os.path.join(out, "xvec_transform.npz"), os.path.join(out, "plda.npz"))
    l2 = lambda v: v / np.linalg.norm(v, axis=1, keepdims=True)
    x = emb.astype(np.float64)
    xv = np.sqrt(128) * l2((np.sqrt(256) * l2(x - p["mean1"])) @ p["lda"] - p["mean2"])
    ((xv - p["mu"]) @ p["tr"].T).astype(np.float32).tofile(os.path.join(out, "plda.f32"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
