#!/usr/bin/python3
"""Converts the public speaker-diarization checkpoints into the runtime's bundles, laid out in
the model catalogue's folders below OUT:

  speaker_convert.py segmenter CHECKPOINT OUT [--variant W8A16]
      a segmentation checkpoint (PyTorch state dict, or a training checkpoint holding one under
      "state_dict") -> speaker_segmenter/pyannote-v3/<variant>/SpeakerSegmenter.mlmodelc
  speaker_convert.py embedder CHECKPOINT OUT [--variant W8A16]
      a ResNet embedding checkpoint (names under "resnet.", or bare) ->
      speaker_embedder/pyannote-v3/<variant>/{SpeakerEmbedderPreprocessor,SpeakerEmbedder}.mlmodelc
  speaker_convert.py plda XVEC_TRANSFORM.npz PLDA.npz OUT
      the x-vector transform (mean1, mean2, lda) and PLDA (mu, tr, psi) parameter files ->
      speaker_clusterer/pyannote-v4/W32A32/PldaProjector.mlmodelc

Weights are stored as float32 under the checkpoints' own names. Needs numpy and scipy; a checkpoint
is read without running anything it names.
"""
import argparse
import collections
import io
import json
import os
import pickle
import re
import struct
import sys
import zipfile

import numpy as np

FORMAT_VERSION = 1


def write_safetensors(path, tensors):
    header = {}
    offset = 0
    blobs = []
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name], dtype=np.float32)
        raw = a.tobytes()
        header[name] = {"dtype": "F32", "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
        offset += len(raw)
        blobs.append(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def write_bundle(folder, architecture, hyper, inputs, outputs, tensors):
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "weights.safetensors"), tensors)
    spec = lambda l: [{"name": n, "data_type": t, "shape": s} for n, t, s in l]
    model = {"format_version": FORMAT_VERSION, "architecture": architecture, "hyperparameters": hyper,
             "inputs": spec(inputs), "outputs": spec(outputs)}
    with open(os.path.join(folder, "model.json"), "w") as f:
        json.dump(model, f, indent=2)


# Element types of the storages a checkpoint names (as torch.<Name>Storage); bfloat16 is read as
# the upper half of a float32.
_STORAGES = {"FloatStorage": np.float32, "HalfStorage": np.float16, "DoubleStorage": np.float64,
             "BFloat16Storage": "bfloat16", "LongStorage": np.int64, "IntStorage": np.int32,
             "ShortStorage": np.int16, "CharStorage": np.int8, "ByteStorage": np.uint8, "BoolStorage": np.bool_}


class _Inert:
    """Stands in for every class or function a checkpoint names besides tensors (a training
    run's settings, version objects, anything else): it takes any arguments and state and runs
    nothing."""

    def __init__(self, *args, **kwargs):
        pass

    def __setstate__(self, state):
        pass


class _StorageType:
    def __init__(self, name):
        self.dtype = _STORAGES[name]


def _rebuild_tensor(storage, offset, size, stride, *rest):
    size, stride = tuple(int(n) for n in size), tuple(int(n) for n in stride)
    if len(size) != len(stride) or offset < 0 or any(n < 0 for n in size + stride):
        raise ValueError("a tensor of the checkpoint has an impossible layout")
    if 0 in size:
        return np.zeros(size, dtype=storage.dtype)
    last = offset + sum((n - 1) * st for n, st in zip(size, stride))
    if last >= storage.size:
        raise ValueError("a tensor of the checkpoint reaches past its data")
    view = np.lib.stride_tricks.as_strided(storage[offset:], shape=size,
                                           strides=tuple(st * storage.itemsize for st in stride))
    return np.array(view)


def _rebuild_parameter(data, *rest):
    return data


def load_checkpoint(path):
    """What a checkpoint in PyTorch's zip format holds, with its tensors as numpy arrays. A
    checkpoint is a pickle, and a pickle names the functions that rebuild it: a downloaded one may
    name any function at all, so none is looked up. Tensors and plain containers are rebuilt here;
    whatever else it names becomes an inert stand-in."""
    if not zipfile.is_zipfile(path):
        raise ValueError("not a checkpoint in PyTorch's zip format (torch.save since PyTorch 1.6)")
    with zipfile.ZipFile(path) as z:
        pickles = [n for n in z.namelist() if n.count("/") == 1 and n.endswith("/data.pkl")]
        if len(pickles) != 1:
            raise ValueError("the checkpoint holds no data.pkl")
        prefix = pickles[0][: -len("data.pkl")]
        if prefix + "byteorder" in z.namelist() and z.read(prefix + "byteorder").strip() != b"little":
            raise ValueError("the checkpoint was written on a big-endian machine")

        class Unpickler(pickle.Unpickler):
            def find_class(self, module, name):
                if module == "torch._utils" and name in ("_rebuild_tensor", "_rebuild_tensor_v2"):
                    return _rebuild_tensor
                if module == "torch._utils" and name in ("_rebuild_parameter", "_rebuild_parameter_with_state"):
                    return _rebuild_parameter
                if module == "torch" and name in _STORAGES:
                    return _StorageType(name)
                if module == "torch" and name == "Size":
                    return tuple
                if module == "collections" and name == "OrderedDict":
                    return collections.OrderedDict
                return _Inert

            def persistent_load(self, saved):
                if not isinstance(saved, tuple) or len(saved) != 5 or saved[0] != "storage" or \
                        not isinstance(saved[1], _StorageType):
                    raise ValueError("the checkpoint refers to data of an unknown kind")
                kind, key, count = saved[1].dtype, str(saved[2]), int(saved[4])
                raw = z.read(prefix + "data/" + key)
                if kind == "bfloat16":
                    half = np.frombuffer(raw, dtype="<u2", count=min(count, len(raw) // 2))
                    values = (half.astype(np.uint32) << 16).view(np.float32)
                else:
                    width = np.dtype(kind).itemsize
                    values = np.frombuffer(raw, dtype=np.dtype(kind).newbyteorder("<"), count=min(count, len(raw) // width))
                if values.size != count:
                    raise ValueError("the checkpoint's data is cut short")
                return values

        return Unpickler(io.BytesIO(z.read(pickles[0])), encoding="utf-8").load()


def load_state_dict(path):
    if path.endswith(".safetensors"):
        with open(path, "rb") as f:
            data = f.read()
        (n,) = struct.unpack("<Q", data[:8])
        header = json.loads(data[8:8 + n])
        out = {}
        for name, e in header.items():
            if name == "__metadata__":
                continue
            b, end = e["data_offsets"]
            dt = {"F16": np.float16, "F32": np.float32, "F64": np.float64}[e["dtype"]]
            out[name] = np.frombuffer(data[8 + n + b:8 + n + end], dtype=dt).astype(np.float32).reshape(e["shape"])
        return out
    sd = load_checkpoint(path)
    if isinstance(sd, dict) and "state_dict" in sd and isinstance(sd["state_dict"], dict):
        sd = sd["state_dict"]
    if not isinstance(sd, dict):
        raise ValueError("the checkpoint holds no state dict")
    return {k: v.astype(np.float32) for k, v in sd.items()
            if isinstance(v, np.ndarray) and np.issubdtype(v.dtype, np.floating)}


def frames_for(n, h):
    t = (n - h["sinc_kernel"]) // h["sinc_stride"] + 1
    t = (t - h["pool"]) // h["pool"] + 1
    for _ in range(2):
        t = t - h["conv_kernel"] + 1
        t = (t - h["pool"]) // h["pool"] + 1
    return t


def segmenter_hyper(sd, speakers=3, max_per_frame=2):
    fb = "sincnet.conv1d.0.filterbank."
    layers = 0
    while "lstm.weight_ih_l%d" % layers in sd:
        layers += 1
    linear = 0
    while "linear.%d.weight" % linear in sd:
        linear += 1
    h = {"sample_rate": 16000, "chunk_samples": 480000, "window_samples": 160000, "step_samples": 16000, "windows": 21,
         "frames": 0, "speakers": speakers, "max_speakers_per_frame": max_per_frame,
         "classes": int(sd["classifier.weight"].shape[0]),
         "sinc_filters": 2 * int(sd[fb + "low_hz_"].shape[0]), "sinc_kernel": 2 * int(sd[fb + "n_"].shape[-1]) + 1,
         "sinc_stride": 10, "min_low_hz": 50, "min_band_hz": 50,
         "conv_channels": int(sd["sincnet.conv1d.1.weight"].shape[0]),
         "conv_kernel": int(sd["sincnet.conv1d.1.weight"].shape[2]), "pool": 3,
         "lstm_hidden": int(sd["lstm.weight_hh_l0"].shape[1]), "lstm_layers": layers,
         "linear_width": int(sd["linear.0.weight"].shape[0]) if linear else 0, "linear_layers": linear}
    h["frames"] = frames_for(h["window_samples"], h)
    return h


def convert_segmenter(sd, out, variant):
    h = segmenter_hyper(sd)
    keep = {k: v for k, v in sd.items() if re.match(r"^(sincnet|lstm|linear|classifier)\.", k)}
    fb = "sincnet.conv1d.0.filterbank."
    keep[fb + "window_"] = keep[fb + "window_"].reshape(-1)
    keep[fb + "n_"] = keep[fb + "n_"].reshape(1, -1)
    w, f, s = h["windows"], h["frames"], h["speakers"]
    folder = os.path.join(out, "speaker_segmenter", "pyannote-v3", variant, "SpeakerSegmenter.mlmodelc")
    write_bundle(folder, "speaker-segmenter", h, [("waveform", "float32", [h["chunk_samples"]])],
                 [("sliding_window_waveform", "float32", [w, 1, h["window_samples"]]),
                  ("speaker_ids", "float32", [w, f, s]), ("speaker_activity", "float32", [w, s]),
                  ("overlapped_speaker_activity", "float32", [w, f])], keep)
    return folder


def embedder_hyper(sd, mask_rows=63, mask_frames=1767):
    blocks = []
    for stage in range(1, 5):
        n = 0
        while "resnet.layer%d.%d.conv1.weight" % (stage, n) in sd:
            n += 1
        blocks.append(n)
    return {"sample_rate": 16000, "chunk_samples": 480000, "mel_bins": 80, "frame_length": 400, "frame_shift": 160,
            "fft_size": 512, "channels": int(sd["resnet.conv1.weight"].shape[0]), "blocks1": blocks[0],
            "blocks2": blocks[1], "blocks3": blocks[2], "blocks4": blocks[3],
            "embedding": int(sd["resnet.seg_1.weight"].shape[0]), "mask_rows": mask_rows, "mask_frames": mask_frames}


def convert_embedder(sd, out, variant):
    if not any(k.startswith("resnet.") for k in sd):
        sd = {"resnet." + k: v for k, v in sd.items()}
    h = embedder_hyper(sd)
    frames = 1 + (h["chunk_samples"] - h["frame_length"]) // h["frame_shift"]
    keep = {k: v for k, v in sd.items() if k.startswith("resnet.") and "num_batches_tracked" not in k
            and not k.startswith("resnet.seg_2") and "projection" not in k}
    folder = os.path.join(out, "speaker_embedder", "pyannote-v3", variant)
    features = ("preprocessor_output_1", "float32", [1, frames, h["mel_bins"]])
    write_bundle(os.path.join(folder, "SpeakerEmbedderPreprocessor.mlmodelc"), "speaker-fbank", h,
                 [("waveforms", "float32", [1, h["chunk_samples"]])], [features], {})
    write_bundle(os.path.join(folder, "SpeakerEmbedder.mlmodelc"), "speaker-embedder", h,
                 [features, ("speaker_masks", "float16", [1, h["mask_rows"], h["mask_frames"]])],
                 [("speaker_embeddings", "float32", [1, h["mask_rows"], h["embedding"]])], keep)
    return folder


def plda_parameters(transform_npz, plda_npz):
    """The x-vector transform and the PLDA model turned so that the within-class covariance is
    the identity and the between-class one diagonal (psi), largest variances first."""
    from scipy.linalg import eigh
    x = np.load(transform_npz)
    p = np.load(plda_npz)
    mean1, mean2, lda = x["mean1"], x["mean2"], x["lda"]
    mu, tr, psi = p["mu"], p["tr"], p["psi"]
    W = np.linalg.inv(tr.T.dot(tr))
    B = np.linalg.inv((tr.T / psi).dot(tr))
    acvar, wccn = eigh(B, W)
    psi = acvar[::-1]
    tr = wccn.T[::-1]
    d = lda.shape[1]
    return {"mean1": mean1, "mean2": mean2, "lda": lda, "mu": mu, "tr": tr[:d], "psi": psi[:d]}


def convert_plda(transform_npz, plda_npz, out, rows=63):
    w = plda_parameters(transform_npz, plda_npz)
    e, d = w["lda"].shape
    h = {"embedding": int(e), "lda": int(d), "rows": rows}
    folder = os.path.join(out, "speaker_clusterer", "pyannote-v4", "W32A32", "PldaProjector.mlmodelc")
    write_bundle(folder, "plda-projector", h, [("embeddings", "float32", [1, rows, int(e)])],
                 [("plda_embeddings", "float32", [1, rows, int(d)])], w)
    return folder


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    for name in ("segmenter", "embedder"):
        s = sub.add_parser(name)
        s.add_argument("checkpoint")
        s.add_argument("out")
        s.add_argument("--variant", default="W8A16")
    s = sub.add_parser("plda")
    s.add_argument("transform")
    s.add_argument("plda")
    s.add_argument("out")
    a = ap.parse_args(argv)
    source = a.checkpoint if a.what != "plda" else a.transform + " and " + a.plda
    try:
        if a.what == "segmenter":
            print(convert_segmenter(load_state_dict(a.checkpoint), a.out, a.variant))
        elif a.what == "embedder":
            print(convert_embedder(load_state_dict(a.checkpoint), a.out, a.variant))
        else:
            print(convert_plda(a.transform, a.plda, a.out))
    except ImportError as e:
        sys.exit("speaker_convert: the Python module %s is missing (Debian: python3-numpy, python3-scipy)" % e.name)
    except Exception as e:  # a damaged or unexpected checkpoint: said in a line, not a traceback
        what = "%s: %s" % (type(e).__name__, e) if str(e) else type(e).__name__
        sys.exit("speaker_convert: cannot convert %s into the %s bundle: %s" % (source, a.what, what))


if __name__ == "__main__":
    main(sys.argv[1:])
