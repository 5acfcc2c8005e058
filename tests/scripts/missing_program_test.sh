#!/usr/bin/env bash
# A test that needs a program the machine lacks skips, naming it; under CI=true it fails instead,
# naming it. The program (espeak-ng) is hidden from a real test by an empty PATH.
#
#   missing_program_test.sh <narvox_tests executable>
set -uo pipefail
tests=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir "$tmp/bin"
run() { env -u CI PATH="$tmp/bin" "$@" "$tests" --gtest_filter=VADAudioChunker.CutsRealSpeechInItsPauses 2>&1; }

out=$(run) || fail "without CI the missing program failed the test: $out"
grep -q "SKIPPED" <<<"$out" || fail "without CI the test was not skipped: $out"
grep -q "espeak-ng is not installed" <<<"$out" || fail "the skip does not name the program: $out"

out=$(run CI=true) && fail "under CI=true the missing program passed: $out"
grep -q "FAILED" <<<"$out" || fail "under CI=true the test did not fail: $out"
grep -q "espeak-ng is not installed" <<<"$out" || fail "the failure does not name the program: $out"
echo "ok"
