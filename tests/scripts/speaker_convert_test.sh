#!/usr/bin/env bash
# tools/speaker_convert.py over checkpoints as a hub may hand them out. A checkpoint is a pickle,
# and one that names a function to run (here one that would leave a file behind) converts its
# tensors without running it, as does a training checkpoint whose settings are objects of classes
# this machine does not have. A damaged checkpoint ends with one line that names it, not a
# traceback, and leaves no bundle.
#
#   speaker_convert_test.sh
set -uo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
python=${SONAVEL_PYTHON:-/usr/bin/python3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
convert="$src/tools/speaker_convert.py"
# torch only writes the checkpoints here, as the training code did.
if ! "$python" -c "import torch, numpy, scipy" 2>/dev/null; then
  [ "${CI:-}" = "true" ] && fail "$python lacks torch, numpy or scipy (Debian: python3-torch, python3-numpy, python3-scipy)"
  echo "skipped: $python lacks torch, numpy or scipy" >&2
  exit 0
fi

"$python" - "$src/tests/Platform/ML" "$tmp" <<'PY' || fail "could not write the checkpoints"
import os, sys
import torch
sys.path.insert(0, sys.argv[1])
import speaker_reference as ref
out = sys.argv[2]

class RunsAtLoad:
    def __reduce__(self):
        return (os.system, ("touch " + os.path.join(out, "ran"),))

class Settings:  # a class of the training code, which the converting machine lacks
    def __init__(self):
        self.duration = 10.0

state = ref.Segmenter().eval().state_dict()
torch.save({"state_dict": state, "callbacks": RunsAtLoad()}, os.path.join(out, "runs.bin"))
torch.save({"state_dict": state, "hyper_parameters": {"specifications": Settings()}},
           os.path.join(out, "settings.bin"))
with open(os.path.join(out, "runs.bin"), "rb") as f:
    whole = f.read()
with open(os.path.join(out, "cut.bin"), "wb") as f:
    f.write(whole[: len(whole) // 2])
PY
# The class of the settings is gone from the converting machine, as it is where they are converted.
for name in runs settings; do
  err=$("$python" "$convert" segmenter "$tmp/$name.bin" "$tmp/out-$name" 2>&1) || fail "$name.bin did not convert: $err"
  [ -e "$tmp/out-$name/speaker_segmenter/pyannote-v3/W8A16/SpeakerSegmenter.mlmodelc/weights.safetensors" ] ||
    fail "$name.bin gave no bundle: $err"
done
[ ! -e "$tmp/ran" ] || fail "converting a checkpoint ran what it named"

code=0
err=$("$python" "$convert" segmenter "$tmp/cut.bin" "$tmp/out-cut" 2>&1) || code=$?
[ $code -ne 0 ] || fail "a damaged checkpoint converted"
grep -q "Traceback" <<<"$err" && fail "a damaged checkpoint gave a traceback: $err"
[ "$(wc -l <<<"$err")" -eq 1 ] && grep -q "^speaker_convert: cannot convert $tmp/cut.bin" <<<"$err" ||
  fail "a damaged checkpoint was not told in one line naming it: $err"
[ ! -e "$tmp/out-cut/speaker_segmenter" ] || fail "a damaged checkpoint left a bundle"
echo "ok"
