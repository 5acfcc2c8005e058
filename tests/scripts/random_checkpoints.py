#!/usr/bin/python3
"""Random-weight checkpoints in the public hub layout, for the set-up tests.

  random_checkpoints.py ROOT TOKENIZER_FOLDER
  random_checkpoints.py --whisper FOLDER TOKENIZER_FOLDER SEED SHARDS

The second form writes the Whisper checkpoint alone into FOLDER, with the weights of SEED, in
SHARDS > 1 files model-0000i-of-0000n.safetensors with model.safetensors.index.json in place of
one model.safetensors.

Writes, below ROOT, one folder per repository:
  openai/whisper-large-v3-turbo/   config.json, generation_config.json, model.safetensors (a tiny
                                   Whisper under the public tensor names), tokenizer.json and
                                   tokenizer_config.json (copied from TOKENIZER_FOLDER)
  pyannote/segmentation-3.0/       pytorch_model.bin (a training checkpoint with a state dict)
  pyannote/wespeaker-voxceleb-resnet34-LM/  pytorch_model.bin
  pyannote/speaker-diarization-community-1/ plda/xvec_transform.npz, plda/plda.npz
"""
import importlib.util
import json
import os
import shutil
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(11)


def write_safetensors(path, tensors):
    # The converter's own writer: float32 tensors in the standard layout.
    spec = importlib.util.spec_from_file_location("speaker_convert", os.path.join(HERE, "..", "..", "tools",
                                                                                  "speaker_convert.py"))
    convert = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(convert)
    convert.write_safetensors(path, tensors)


def whisper(folder, tokenizer, rng=rng, shards=1):
    d, ffn, layers, mels, vocab = 64, 256, 2, 80, 51865
    os.makedirs(folder, exist_ok=True)
    w = {}
    normal = lambda *shape: (rng.standard_normal(shape) * 0.05).astype(np.float32)
    ones, zeros = (lambda n: np.ones(n, np.float32)), (lambda n: np.zeros(n, np.float32))

    def linear(prefix, n_in, n_out, bias=True):
        w[prefix + ".weight"] = normal(n_out, n_in)
        if bias:
            w[prefix + ".bias"] = zeros(n_out)

    def norm(prefix):
        w[prefix + ".weight"], w[prefix + ".bias"] = ones(d), zeros(d)

    def attention(prefix):
        linear(prefix + ".q_proj", d, d)
        linear(prefix + ".k_proj", d, d, bias=False)
        linear(prefix + ".v_proj", d, d)
        linear(prefix + ".out_proj", d, d)

    w["model.encoder.conv1.weight"], w["model.encoder.conv1.bias"] = normal(d, mels, 3), zeros(d)
    w["model.encoder.conv2.weight"], w["model.encoder.conv2.bias"] = normal(d, d, 3), zeros(d)
    w["model.encoder.embed_positions.weight"] = normal(1500, d)
    w["model.decoder.embed_tokens.weight"] = normal(vocab, d)
    w["model.decoder.embed_positions.weight"] = normal(448, d)
    for side in ("encoder", "decoder"):
        for i in range(layers):
            p = "model.%s.layers.%d" % (side, i)
            attention(p + ".self_attn")
            norm(p + ".self_attn_layer_norm")
            if side == "decoder":
                attention(p + ".encoder_attn")
                norm(p + ".encoder_attn_layer_norm")
            linear(p + ".fc1", d, ffn)
            linear(p + ".fc2", ffn, d)
            norm(p + ".final_layer_norm")
        norm("model.%s.layer_norm" % side)
    w["proj_out.weight"] = w["model.decoder.embed_tokens.weight"]
    if shards == 1:
        write_safetensors(os.path.join(folder, "model.safetensors"), w)
    else:
        names = sorted(w)
        weight_map = {}
        for i in range(shards):
            shard = "model-%05d-of-%05d.safetensors" % (i + 1, shards)
            part = names[i::shards]
            write_safetensors(os.path.join(folder, shard), {n: w[n] for n in part})
            weight_map.update({n: shard for n in part})
        with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
            json.dump({"metadata": {"total_size": sum(a.nbytes for a in w.values())}, "weight_map": weight_map}, f)
    config = {"model_type": "whisper", "num_mel_bins": mels, "max_source_positions": 1500, "d_model": d,
              "encoder_attention_heads": 4, "encoder_layers": layers, "encoder_ffn_dim": ffn,
              "decoder_attention_heads": 4, "decoder_layers": layers, "decoder_ffn_dim": ffn,
              "vocab_size": vocab, "max_target_positions": 448}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(folder, "generation_config.json"), "w") as f:
        json.dump({"alignment_heads": [[1, 0], [1, 2]]}, f)
    for name in ("tokenizer.json", "tokenizer_config.json"):
        shutil.copyfile(os.path.join(tokenizer, name), os.path.join(folder, name))


def speakers(root):
    import torch
    sys.path.insert(0, os.path.join(HERE, "..", "Platform", "ML"))
    import speaker_reference as ref

    seg = os.path.join(root, "pyannote", "segmentation-3.0")
    emb = os.path.join(root, "pyannote", "wespeaker-voxceleb-resnet34-LM")
    plda = os.path.join(root, "pyannote", "speaker-diarization-community-1", "plda")
    for folder in (seg, emb, plda):
        os.makedirs(folder, exist_ok=True)
    torch.save({"state_dict": ref.Segmenter().eval().state_dict()}, os.path.join(seg, "pytorch_model.bin"))
    torch.save({"resnet." + k: v for k, v in ref.ResNet().eval().state_dict().items()},
               os.path.join(emb, "pytorch_model.bin"))
    a = rng.standard_normal((128, 128))
    np.savez(os.path.join(plda, "xvec_transform.npz"), mean1=rng.standard_normal(256) * 0.1,
             mean2=rng.standard_normal(128) * 0.1, lda=rng.standard_normal((256, 128)) / 16)
    np.savez(os.path.join(plda, "plda.npz"), mu=rng.standard_normal(128) * 0.1, tr=a / 11 + np.eye(128),
             psi=np.linspace(30, 0.5, 128))


if __name__ == "__main__":
    if sys.argv[1] == "--whisper":
        whisper(sys.argv[2], sys.argv[3], np.random.default_rng(int(sys.argv[4])), int(sys.argv[5]))
        sys.exit(0)
    whisper(os.path.join(sys.argv[1], "openai", "whisper-large-v3-turbo"), sys.argv[2])
    speakers(sys.argv[1])
