#!/usr/bin/env bash
# The model road of the README, end to end, against a hub on 127.0.0.1 that redirects large files to
# a storage host and holds random checkpoints in the public layout:
#   1. the README's manual steps: whisper_convert a repository, copy the folder into place, mark it;
#      then `sonavel --transcribe` with no network works and the folder is still there;
#   2. scripts/setup-models: without a token it converts the speech model and explains what the
#      speaker models need; with HF_TOKEN it converts those too; then the README's main command
#      (`--process`) runs with no network and both folders stay.
#
#   model_setup_test.sh <build dir>
set -euo pipefail
# shellcheck source=hub_scratch.sh
source "$(dirname "$0")/hub_scratch.sh"

"$python" "$src/tests/scripts/random_checkpoints.py" "$tmp/hubroot" "$data/whisper-multilingual-tokenizer"
"$python" "$src/tests/scripts/redirecting_hub.py" "$tmp/hubroot" "$tmp/port" --token secret-token \
  --gated pyannote &
hubpid=$!
for _ in $(seq 1 200); do [ -s "$tmp/port" ] && break; sleep 0.05; done
[ -s "$tmp/port" ] || fail "the local hub did not start"
hub="http://127.0.0.1:$(cat "$tmp/port")"
offline="http://127.0.0.1:1"  # nothing listens there

model=openai_whisper-large-v3-v20240930_turbo
speech="$HOME/.local/share/sonavel/models/models/tessarinc/narvox-coreml/$model"
speakers="$HOME/.local/share/sonavel/models/models/tessarinc/orvane-coreml"
audio="$data/audio/jfk.flac"
segmentation_repo=pyannote/segmentation-3.0

# 1. The README's steps.
HF_ENDPOINT=$hub "$build/tools/whisper_convert" openai/whisper-large-v3-turbo "$tmp/models" >/dev/null
for f in tokenizer.json tokenizer_config.json AudioEncoder.mlmodelc; do
  [ -e "$tmp/models/$model/$f" ] || fail "the converted folder has no $f"
done
mkdir -p "$(dirname "$speech")"
cp -r "$tmp/models/$model" "$speech"
touch "$speech/.sonavel-ok"
out=$(HF_ENDPOINT=$offline "$build/Sonavel/sonavel" --transcribe "$audio") || fail "offline --transcribe: $out"
grep -q "modelo carregado" <<<"$out" || fail "no model line in: $out"
[ -e "$speech/.sonavel-ok" ] && [ -e "$speech/TextDecoder.mlmodelc" ] || fail "the model folder was removed"

# 2. The set-up script, from nothing. Its syncs are seen through a `sync` ahead on PATH that notes
# each argument and whether the folder it lies in was marked ready by then.
real_sync=$(command -v sync)
mkdir -p "$tmp/shim"
cat >"$tmp/shim/sync" <<SHIM
#!/bin/sh
for f in "\$@"; do
  case \$f in
    "$speech"*) m="$speech/.sonavel-ok" ;;
    "$speakers"*) m="$speakers/.sonavel-ok" ;;
    *) m=/nonexistent ;;
  esac
  if [ -e "\$m" ]; then echo "marked \$f"; else echo "unmarked \$f"; fi >>"$tmp/synced"
done
exec "$real_sync" "\$@"
SHIM
chmod +x "$tmp/shim/sync"
# The application makes the speech model's folder, with a download of its own in it, in the instant
# between the set-up's removal of that folder and its move of the converted one: a `mv` ahead on
# PATH makes it just before the first move to that place.
real_mv=$(command -v mv)
cat >"$tmp/shim/mv" <<SHIM
#!/bin/sh
for last; do :; done
if [ "\$last" = "$speech" ] && [ ! -e "$tmp/raced" ]; then
  : >"$tmp/raced"
  mkdir -p "$speech/.cache" && : >"$speech/.cache/model.incomplete"
fi
exec "$real_mv" "\$@"
SHIM
chmod +x "$tmp/shim/mv"
export PATH="$tmp/shim:$PATH"
# Every file of a folder set up, and the folder's name, reached the disk before the folder was
# marked ready: after a power cut a marked folder may not read as zeros.
synced_before_marking() {
  local f
  while IFS= read -r f; do
    grep -qxF "unmarked $f" "$tmp/synced" || fail "$f was not synced before its folder was marked ready"
  done < <(find "$1" ! -name .sonavel-ok; dirname "$1")
}
# Before anything is built it says so, not "run again".
rm -rf "$HOME/.local/share/sonavel/models"
code=0
err=$(HF_ENDPOINT=$hub "$src/scripts/setup-models" "$tmp/not-built" 2>&1) || code=$?
[ $code -ne 0 ] || fail "set-up without the tools claimed success"
grep -q "build the application first" <<<"$err" || fail "the set-up did not say the tools are not built: $err"
grep -qi "run again" <<<"$err" && fail "the set-up asked to be run again without the tools: $err"
[ ! -e "$HOME/.local/share/sonavel/models" ] || fail "the set-up without the tools left a models folder"
code=0
err=$(HF_ENDPOINT=$hub "$src/scripts/setup-models" "$build" 2>&1) || code=$?
[ $code -ne 0 ] || fail "set-up without a token claimed success"
[ -e "$speech/.sonavel-ok" ] && [ -e "$speech/tokenizer.json" ] || fail "no ready speech model: $err"
[ -e "$tmp/raced" ] || fail "the set-up did not move the speech model into place"
[ ! -e "$speech/$model" ] || fail "the speech model went one level too deep, into the folder made meanwhile"
[ ! -e "$speakers/.sonavel-ok" ] || fail "speaker models marked ready without their checkpoints"
grep -q "HF_TOKEN" <<<"$err" || fail "the set-up did not say what the speaker models need: $err"

# Through a link, as from ~/bin: the script still finds the repository's converter.
mkdir -p "$tmp/bin"
ln -s "$src/scripts/setup-models" "$tmp/bin/sonavel-setup-models"
# A second set-up started while the first one works (scripts/run started twice) waits for it and
# finds the models it made, instead of deleting its work in progress.
HF_ENDPOINT=$hub HF_TOKEN=secret-token "$tmp/bin/sonavel-setup-models" "$build" 2>"$tmp/setup.err" &
first=$!
for _ in $(seq 1 600); do
  grep -q "Fetching" "$tmp/setup.err" 2>/dev/null && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.05
done
code=0
HF_ENDPOINT=$hub HF_TOKEN=secret-token "$src/scripts/setup-models" "$build" 2>"$tmp/second.err" || code=$?
wait "$first" || fail "set-up with a token, through a link: $(cat "$tmp/setup.err")"
[ $code -eq 0 ] || fail "the second set-up failed: $(cat "$tmp/second.err")"
grep -q "Converting" "$tmp/second.err" && fail "the second set-up converted again: $(cat "$tmp/second.err")"
grep -q "Speaker models ready" "$tmp/second.err" || fail "the second set-up did not find the models: $(cat "$tmp/second.err")"
[ -e "$speakers/.sonavel-ok" ] || fail "no ready speaker models"
synced_before_marking "$speech"
synced_before_marking "$speakers"
[ ! -e "$HOME/.local/share/sonavel/models/checkpoints/hub" ] || fail "downloaded checkpoints were left behind"

out=$(HF_ENDPOINT=$offline "$build/Sonavel/sonavel" --process "$audio" "$audio" --no-summary --no-export) ||
  fail "offline --process: $out"
grep -q "status:" <<<"$out" || fail "no meeting line in: $out"
[ -e "$speech/.sonavel-ok" ] && [ -e "$speakers/.sonavel-ok" ] || fail "a model folder was removed"

# Started without HOME (a service, `env -i`): the XDG folders still lead to the ready models.
err=$(env -u HOME XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" \
  "$src/scripts/setup-models" "$build" 2>&1) || fail "set-up without HOME: $err"
grep -q "Speaker models ready" <<<"$err" || fail "set-up without HOME did not find the models: $err"
# A set-up killed between marking a folder ready and removing its download: the next one removes
# what was left.
work="$HOME/.local/share/sonavel/models/checkpoints"
mkdir -p "$work/speech/.checkpoints/models/openai/whisper-large-v3-turbo" "$work/hub/models/$segmentation_repo"
head -c 4096 /dev/zero >"$work/speech/.checkpoints/models/openai/whisper-large-v3-turbo/model.safetensors"
head -c 4096 /dev/zero >"$work/hub/models/$segmentation_repo/pytorch_model.bin"
err=$("$src/scripts/setup-models" "$build" 2>&1) || fail "set-up over ready models with leftovers: $err"
[ ! -e "$work" ] || fail "a cut-off set-up's downloads were left behind: $(find "$work" -type f)"
[ -e "$speech/.sonavel-ok" ] && [ -e "$speakers/.sonavel-ok" ] || fail "the cleanup removed a ready model"
# The whisperModel setting is read as the application writes it, in UTF-8, also under a locale of
# another encoding: a text with accents beside it (an "à") does not hide the choice behind the default model.
mkdir -p "$tmp/locales"
# localedef ends with status 1 over warnings of the sources, with the locale made all the same.
localedef -i ja_JP -f EUC-JP "$tmp/locales/ja_JP.EUC-JP" >/dev/null 2>&1 || true
if [ -e "$tmp/locales/ja_JP.EUC-JP/LC_CTYPE" ]; then
  mkdir -p "$HOME/.config/sonavel"
  printf '{"ownerName": "Jo\xc3\xa3o", "noticeText": "Gravo a call para as notas, at\xc3\xa9 \xc3\xa0s 18h", "whisperModel": "minha-pasta"}' \
    >"$HOME/.config/sonavel/settings.json"
  code=0
  err=$(LOCPATH="$tmp/locales" LC_ALL=ja_JP.EUC-JP "$src/scripts/setup-models" "$build" 2>&1) || code=$?
  [ $code -ne 0 ] && grep -q "speech model 'minha-pasta'" <<<"$err" ||
    fail "under an EUC-JP locale the set-up did not take the whisperModel setting: $err"
  rm "$HOME/.config/sonavel/settings.json"
elif [ "${CI:-}" = "true" ]; then
  fail "localedef or the ja_JP locale sources (Debian's locales) are missing"
else
  echo "skipped the EUC-JP settings check: no localedef or ja_JP locale sources" >&2
fi
echo "ok"
