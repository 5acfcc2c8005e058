#!/usr/bin/env bash
# The speech checkpoint's download is kept between set-ups so that an interrupted one resumes; by
# the next run the hub's checkpoint may have moved from one model.safetensors to shards with an
# index, or back. The converted model must hold the weights of the revision the hub serves now,
# never those a file of the earlier revision left in the download folder:
#   1. scripts/setup-models fails on a revision without its tokenizer_config.json, after fetching
#      its model.safetensors; the hub then serves the weights in two shards: the next set-up's
#      model equals that revision converted from a folder of its own;
#   2. whisper_convert by hand, from shards to one file over the same download folder.
#
#   checkpoint_revisions_test.sh <build dir>
set -euo pipefail
# shellcheck source=hub_scratch.sh
source "$(dirname "$0")/hub_scratch.sh"

repo=openai/whisper-large-v3-turbo
model=openai_whisper-large-v3-v20240930_turbo
served="$tmp/hubroot/$repo"
# The hub serves revision <seed> in <shards> files from now on.
serve() {
  rm -rf "$served"
  "$python" "$src/tests/scripts/random_checkpoints.py" --whisper "$served" "$data/whisper-multilingual-tokenizer" "$1" "$2"
}
# The model folder $1 holds the same bundles as revision <seed> in <shards> files converted on its own.
same_as() {
  local reference="$tmp/reference-$2-$3"
  rm -rf "$reference"
  "$python" "$src/tests/scripts/random_checkpoints.py" --whisper "$reference/checkpoint" \
    "$data/whisper-multilingual-tokenizer" "$2" "$3"
  "$build/tools/whisper_convert" "$reference/checkpoint" "$reference" --name converted >/dev/null
  for b in AudioEncoder.mlmodelc TextDecoder.mlmodelc; do
    cmp -s "$1/$b/weights.safetensors" "$reference/converted/$b/weights.safetensors" ||
      fail "$4: $b is not the weights of the revision served"
  done
}

mkdir -p "$tmp/hubroot"
serve 1 1
rm "$served/tokenizer_config.json"
"$python" "$src/tests/scripts/redirecting_hub.py" "$tmp/hubroot" "$tmp/port" &
hubpid=$!
for _ in $(seq 1 200); do [ -s "$tmp/port" ] && break; sleep 0.05; done
[ -s "$tmp/port" ] || fail "the local hub did not start"
export HF_ENDPOINT="http://127.0.0.1:$(cat "$tmp/port")"

# 1. A failed set-up keeps the first revision's model.safetensors; the hub then moves to shards.
speech="$HOME/.local/share/sonavel/models/models/tessarinc/narvox-coreml/$model"
kept="$HOME/.local/share/sonavel/models/checkpoints/speech/.checkpoints/models/$repo"
err=$("$src/scripts/setup-models" "$build" 2>&1) && fail "set-up over a revision without its tokenizer claimed success"
[ ! -e "$speech" ] || fail "a model folder was made from a revision without its tokenizer: $err"
[ -e "$kept/model.safetensors" ] || fail "the failed set-up kept no download to resume: $err"
serve 2 2
err=$("$src/scripts/setup-models" "$build" 2>&1) || true
[ -e "$speech/.sonavel-ok" ] || fail "the set-up over the sharded revision made no ready model: $err"
same_as "$speech" 2 2 "one file, then shards"

# 2. By hand, over the download folder the first conversion keeps: shards, then one file again.
"$build/tools/whisper_convert" "$repo" "$tmp/manual" >/dev/null 2>"$tmp/manual.err" ||
  fail "converting the sharded revision: $(cat "$tmp/manual.err")"
serve 3 1
"$build/tools/whisper_convert" "$repo" "$tmp/manual" >/dev/null 2>"$tmp/manual.err" ||
  fail "converting the single-file revision over the shards: $(cat "$tmp/manual.err")"
[ -e "$tmp/manual/.checkpoints/models/$repo/model-00001-of-00002.safetensors" ] ||
  fail "the earlier revision's shards were not there to mislead the converter"
same_as "$tmp/manual/$model" 3 1 "shards, then one file"
echo "ok"
