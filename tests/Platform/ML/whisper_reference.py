#!/usr/bin/python3
"""PyTorch reference of the Whisper networks for the runtime's tests and benchmark.

Reads a bundle folder (model.json + weights.safetensors) and raw float32 files, writes raw
float32 results. Written from the public architecture description, independently of the C++.

  mel      BUNDLE AUDIO OUT                 audio [n_samples] -> [n_mels, frames]
  encoder  BUNDLE MEL OUT                   mel [n_mels, frames] -> [d, n_audio_ctx]
  decode   BUNDLE ENC TOKENS OUT            logits of every position of a token sequence, run
                                            as one causal pass: [len(tokens), n_vocab]
  step     BUNDLE ENC INPUTS OUT            one step from explicit cache and masks (INPUTS is a
                                            JSON file naming raw float32 files)
  bench    BUNDLE_FOLDER THREADS POSITIONS  times encoder and one decoder step
  hub      OUT SEED                         writes a random checkpoint in the hub's layout
                                            (config.json, generation_config.json,
                                            model.safetensors in float16)

BUNDLE may also be a checkpoint folder in the hub's layout.
"""
import json
import math
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + n])
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        b, end = e["data_offsets"]
        raw = data[8 + n + b : 8 + n + end]
        dt = {"F16": np.float16, "F32": np.float32}[e["dtype"]]
        out[name] = torch.from_numpy(np.frombuffer(raw, dtype=dt).astype(np.float32).reshape(e["shape"]))
    return out


def load(bundle):
    import os

    if os.path.exists(bundle + "/config.json"):
        return load_hub(bundle)
    with open(bundle + "/model.json") as f:
        meta = json.load(f)
    return meta["hyperparameters"], read_safetensors(bundle + "/weights.safetensors")


def load_hub(folder):
    with open(folder + "/config.json") as f:
        c = json.load(f)
    with open(folder + "/generation_config.json") as f:
        g = json.load(f)
    h = {
        "n_mels": c["num_mel_bins"],
        "n_audio_ctx": c["max_source_positions"],
        "n_audio_state": c["d_model"],
        "n_audio_head": c["encoder_attention_heads"],
        "n_audio_layer": c["encoder_layers"],
        "n_text_state": c["d_model"],
        "n_text_head": c["decoder_attention_heads"],
        "n_text_layer": c["decoder_layers"],
        "n_vocab": c["vocab_size"],
        "n_text_ctx": c["max_target_positions"],
        "kv_cache_length": c["max_target_positions"],
        "alignment_heads": g.get("alignment_heads", []),
    }
    w = {}
    for name, t in read_safetensors(folder + "/model.safetensors").items():
        w[name[6:] if name.startswith("model.") else name] = t
    return h, w


def write_hub(folder, seed):
    """A random checkpoint as the hub serves one, written by PyTorch: HF names under "model.",
    the output projection tied to the token embedding, float16 weights."""
    import os

    os.makedirs(folder, exist_ok=True)
    d, heads, layers, ffn, mels, vocab, ctx, tctx = 96, 4, 2, 384, 80, 1000, 1500, 64
    g = torch.Generator().manual_seed(seed)

    def rnd(*shape, scale):
        return torch.randn(*shape, generator=g) * scale

    w = {}

    def lin(p, n_in, n_out, bias=True):
        w[p + ".weight"] = rnd(n_out, n_in, scale=n_in ** -0.5)
        if bias:
            w[p + ".bias"] = rnd(n_out, scale=0.1)

    def norm(p):
        w[p + ".weight"] = 1 + rnd(d, scale=0.1)
        w[p + ".bias"] = rnd(d, scale=0.1)

    w["model.encoder.conv1.weight"] = rnd(d, mels, 3, scale=(3 * mels) ** -0.5)
    w["model.encoder.conv1.bias"] = rnd(d, scale=0.1)
    w["model.encoder.conv2.weight"] = rnd(d, d, 3, scale=(3 * d) ** -0.5)
    w["model.encoder.conv2.bias"] = rnd(d, scale=0.1)
    w["model.encoder.embed_positions.weight"] = rnd(ctx, d, scale=0.5)
    for i in range(layers):
        p = "model.encoder.layers.%d" % i
        norm(p + ".self_attn_layer_norm")
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            lin(p + ".self_attn." + proj, d, d, bias=proj != "k_proj")
        norm(p + ".final_layer_norm")
        lin(p + ".fc1", d, ffn)
        lin(p + ".fc2", ffn, d)
    norm("model.encoder.layer_norm")
    w["model.decoder.embed_tokens.weight"] = rnd(vocab, d, scale=0.5)
    w["model.decoder.embed_positions.weight"] = rnd(tctx, d, scale=0.5)
    for i in range(layers):
        p = "model.decoder.layers.%d" % i
        for a in ("self_attn", "encoder_attn"):
            norm(p + "." + a + "_layer_norm")
            for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
                lin(p + "." + a + "." + proj, d, d, bias=proj != "k_proj")
        norm(p + ".final_layer_norm")
        lin(p + ".fc1", d, ffn)
        lin(p + ".fc2", ffn, d)
    norm("model.decoder.layer_norm")
    w["proj_out.weight"] = w["model.decoder.embed_tokens.weight"]

    header, blobs, offset = {}, [], 0
    for name in sorted(w):
        raw = w[name].to(torch.float16).contiguous().numpy().tobytes()
        header[name] = {"dtype": "F16", "shape": list(w[name].shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    header["__metadata__"] = {"format": "pt"}
    encoded = json.dumps(header).encode()
    encoded += b" " * (-len(encoded) % 8)
    with open(folder + "/model.safetensors", "wb") as f:
        f.write(struct.pack("<Q", len(encoded)))
        f.write(encoded)
        for b in blobs:
            f.write(b)
    config = {
        "architectures": ["WhisperForConditionalGeneration"],
        "model_type": "whisper",
        "num_mel_bins": mels,
        "max_source_positions": ctx,
        "max_target_positions": tctx,
        "d_model": d,
        "encoder_attention_heads": heads,
        "decoder_attention_heads": heads,
        "encoder_layers": layers,
        "decoder_layers": layers,
        "encoder_ffn_dim": ffn,
        "decoder_ffn_dim": ffn,
        "vocab_size": vocab,
        "torch_dtype": "float16",
    }
    with open(folder + "/config.json", "w") as f:
        json.dump(config, f)
    with open(folder + "/generation_config.json", "w") as f:
        json.dump({"alignment_heads": [[1, 0], [1, 3]]}, f)


def read_f32(path, shape):
    return torch.from_numpy(np.fromfile(path, dtype=np.float32).reshape(shape))


def write_f32(path, t):
    t.detach().to(torch.float32).contiguous().numpy().tofile(path)


def mel(h, w, audio):
    window = torch.hann_window(400)
    stft = torch.stft(audio, 400, 160, window=window, return_complex=True)
    magnitudes = stft[..., :-1].abs() ** 2
    spec = w["mel_filters"] @ magnitudes
    log_spec = torch.clamp(spec, min=1e-10).log10()
    log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


def layer_norm(x, w, p):
    return F.layer_norm(x, (x.shape[-1],), w[p + ".weight"], w[p + ".bias"], 1e-5)


def linear(x, w, p, bias=True):
    return F.linear(x, w[p + ".weight"], w[p + ".bias"] if bias else None)


def attention(x, kv, w, p, heads, mask=None):
    q = linear(x, w, p + ".q_proj")
    k = linear(kv, w, p + ".k_proj", bias=False)
    v = linear(kv, w, p + ".v_proj")
    return attend(q, k, v, w, p, heads, mask)


def attend(q, k, v, w, p, heads, mask=None):
    T, d = q.shape
    dh = d // heads
    scale = dh ** -0.25
    qh = q.view(T, heads, dh).permute(1, 0, 2) * scale
    kh = k.view(k.shape[0], heads, dh).permute(1, 2, 0) * scale
    vh = v.view(v.shape[0], heads, dh).permute(1, 0, 2)
    s = qh @ kh
    if mask is not None:
        s = s + mask
    pr = s.float().softmax(dim=-1)
    o = (pr @ vh).permute(1, 0, 2).reshape(T, d)
    return linear(o, w, p + ".out_proj"), pr


def encoder(h, w, m):
    x = F.gelu(F.conv1d(m[None], w["encoder.conv1.weight"], w["encoder.conv1.bias"], padding=1))
    x = F.gelu(F.conv1d(x, w["encoder.conv2.weight"], w["encoder.conv2.bias"], stride=2, padding=1))
    x = x[0].T + w["encoder.embed_positions.weight"]
    for i in range(h["n_audio_layer"]):
        p = "encoder.layers.%d" % i
        y = layer_norm(x, w, p + ".self_attn_layer_norm")
        x = x + attention(y, y, w, p + ".self_attn", h["n_audio_head"])[0]
        y = layer_norm(x, w, p + ".final_layer_norm")
        x = x + linear(F.gelu(linear(y, w, p + ".fc1")), w, p + ".fc2")
    return layer_norm(x, w, "encoder.layer_norm").T


def decode(h, w, enc, tokens):
    """Plain causal pass over the whole sequence: no cache, the reference for stepping."""
    n = len(tokens)
    x = w["decoder.embed_tokens.weight"][tokens] + w["decoder.embed_positions.weight"][:n]
    xa = enc.T
    mask = torch.full((n, n), float("-inf")).triu_(1)
    alignment = torch.zeros(n, xa.shape[0])
    for i in range(h["n_text_layer"]):
        p = "decoder.layers.%d" % i
        y = layer_norm(x, w, p + ".self_attn_layer_norm")
        x = x + attention(y, y, w, p + ".self_attn", h["n_text_head"], mask)[0]
        y = layer_norm(x, w, p + ".encoder_attn_layer_norm")
        o, pr = attention(y, xa, w, p + ".encoder_attn", h["n_text_head"])
        for (l, hh) in h.get("alignment_heads", []):
            if l == i:
                alignment += pr[hh]
        x = x + o
        y = layer_norm(x, w, p + ".final_layer_norm")
        x = x + linear(F.gelu(linear(y, w, p + ".fc1")), w, p + ".fc2")
    x = layer_norm(x, w, "decoder.layer_norm")
    heads = max(1, len(h.get("alignment_heads", [])))
    return x @ w["decoder.embed_tokens.weight"].T, alignment / heads


def step(h, w, enc, spec):
    """One step with an explicit cache: key_cache/value_cache [L*d, S], masks [S]."""
    d, L, S = h["n_text_state"], h["n_text_layer"], h["kv_cache_length"]
    kc = read_f32(spec["key_cache"], (L * d, S))
    vc = read_f32(spec["value_cache"], (L * d, S))
    upd = read_f32(spec["update_mask"], (S,))
    pad = read_f32(spec["padding_mask"], (S,))
    tok, pos = spec["token"], spec["position"]
    x = (w["decoder.embed_tokens.weight"][tok] + w["decoder.embed_positions.weight"][pos])[None]
    xa = enc.T
    kout, vout = [], []
    for i in range(L):
        p = "decoder.layers.%d" % i
        y = layer_norm(x, w, p + ".self_attn_layer_norm")
        q = linear(y, w, p + ".self_attn.q_proj")
        k = linear(y, w, p + ".self_attn.k_proj", bias=False)
        v = linear(y, w, p + ".self_attn.v_proj")
        kout.append(k[0])
        vout.append(v[0])
        K = kc[i * d : (i + 1) * d].T * (1 - upd[:, None]) + k * upd[:, None]
        V = vc[i * d : (i + 1) * d].T * (1 - upd[:, None]) + v * upd[:, None]
        x = x + attend(q, K, V, w, p + ".self_attn", h["n_text_head"], pad[None, None, :])[0]
        y = layer_norm(x, w, p + ".encoder_attn_layer_norm")
        x = x + attention(y, xa, w, p + ".encoder_attn", h["n_text_head"])[0]
        y = layer_norm(x, w, p + ".final_layer_norm")
        x = x + linear(F.gelu(linear(y, w, p + ".fc1")), w, p + ".fc2")
    x = layer_norm(x, w, "decoder.layer_norm")
    logits = (x @ w["decoder.embed_tokens.weight"].T)[0]
    return torch.cat([logits, torch.cat(kout), torch.cat(vout)])


def bench(folder, threads, positions):
    """Encoder on one window and one decoder step with `positions` cached tokens, in
    float32 on float32 copies of the same weights (PyTorch's CPU path); best times."""
    torch.set_num_threads(threads)
    he, we = load(folder + "/AudioEncoder.mlmodelc")
    hd, wd = load(folder + "/TextDecoder.mlmodelc")
    m = torch.randn(he["n_mels"], 2 * he["n_audio_ctx"])
    with torch.no_grad():
        encoder(he, we, m)
        # Best of three: on a shared machine the best run is the one least disturbed.
        t_enc = float("inf")
        for _ in range(3):
            t = time.perf_counter()
            enc = encoder(he, we, m)
            t_enc = min(t_enc, time.perf_counter() - t)
        # One step: self-attention over the cached keys/values, cross-attention over the
        # window's precomputed keys/values, as a cached decoder runs.
        d, L = hd["n_text_state"], hd["n_text_layer"]
        xa = enc.T
        cross = []
        for i in range(L):
            p = "decoder.layers.%d.encoder_attn" % i
            cross.append((linear(xa, wd, p + ".k_proj", bias=False), linear(xa, wd, p + ".v_proj")))
        kc = [torch.randn(positions, d) for _ in range(L)]
        vc = [torch.randn(positions, d) for _ in range(L)]

        def one_step():
            x = (wd["decoder.embed_tokens.weight"][50258] + wd["decoder.embed_positions.weight"][positions])[None]
            for i in range(L):
                p = "decoder.layers.%d" % i
                y = layer_norm(x, wd, p + ".self_attn_layer_norm")
                q = linear(y, wd, p + ".self_attn.q_proj")
                k = linear(y, wd, p + ".self_attn.k_proj", bias=False)
                v = linear(y, wd, p + ".self_attn.v_proj")
                K = torch.cat([kc[i], k])
                V = torch.cat([vc[i], v])
                x = x + attend(q, K, V, wd, p + ".self_attn", hd["n_text_head"])[0]
                y = layer_norm(x, wd, p + ".encoder_attn_layer_norm")
                q = linear(y, wd, p + ".encoder_attn.q_proj")
                x = x + attend(q, cross[i][0], cross[i][1], wd, p + ".encoder_attn", hd["n_text_head"])[0]
                y = layer_norm(x, wd, p + ".final_layer_norm")
                x = x + linear(F.gelu(linear(y, wd, p + ".fc1")), wd, p + ".fc2")
            x = layer_norm(x, wd, "decoder.layer_norm")
            return x @ wd["decoder.embed_tokens.weight"].T

        for _ in range(3):
            one_step()
        t_step = float("inf")
        for _ in range(20):
            t = time.perf_counter()
            one_step()
            t_step = min(t_step, time.perf_counter() - t)
    print(json.dumps({"encoder_seconds": t_enc, "step_seconds": t_step}))


def main():
    torch.set_num_threads(int(__import__("os").environ.get("REFERENCE_THREADS", "2")))
    mode = sys.argv[1]
    if mode == "hub":
        write_hub(sys.argv[2], int(sys.argv[3]))
        return
    if mode == "bench":
        bench(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    h, w = load(sys.argv[2])
    with torch.no_grad():
        if mode == "mel":
            audio = read_f32(sys.argv[3], (h["n_samples"],))
            write_f32(sys.argv[4], mel(h, w, audio))
        elif mode == "encoder":
            m = read_f32(sys.argv[3], (h["n_mels"], 2 * h["n_audio_ctx"]))
            write_f32(sys.argv[4], encoder(h, w, m))
        elif mode == "decode":
            enc = read_f32(sys.argv[3], (h["n_audio_state"], h["n_audio_ctx"]))
            tokens = [int(t) for t in sys.argv[4].split(",")]
            logits, alignment = decode(h, w, enc, tokens)
            write_f32(sys.argv[5], torch.cat([logits.flatten(), alignment.flatten()]))
        elif mode == "step":
            enc = read_f32(sys.argv[3], (h["n_audio_state"], h["n_audio_ctx"]))
            with open(sys.argv[4]) as f:
                spec = json.load(f)
            write_f32(sys.argv[5], step(h, w, enc, spec))
        else:
            raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
