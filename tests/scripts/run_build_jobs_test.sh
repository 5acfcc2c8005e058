#!/usr/bin/env bash
# scripts/run builds with no more compilers at once than memory holds, as scripts/build does by
# itself: on a machine with far more cores than memory for them (played by an nproc of 4096), the
# build it starts runs fewer jobs than cores. A SONAVEL_JOBS the user gives is kept. The build,
# the install and the model set-up are stand-ins; scripts/run and scripts/build are the real ones.
#
#   run_build_jobs_test.sh
set -uo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

repo="$tmp/repo"
mkdir -p "$repo/scripts" "$repo/build/release/Sonavel" "$tmp/bin"
cp "$src/scripts/run" "$src/scripts/build" "$repo/scripts/"
printf '#!/bin/bash\nexit 0\n' >"$repo/scripts/install-deps"
printf '#!/bin/bash\nexit 0\n' >"$repo/scripts/setup-models"
printf '#!/bin/bash\necho "sonavel $*"\n' >"$repo/build/release/Sonavel/sonavel"
printf '#!/bin/bash\necho 4096\n' >"$tmp/bin/nproc"
# The build's cmake: the configure step passes, the build step tells how many jobs it was given.
cat >"$tmp/bin/cmake" <<STUB
#!/bin/bash
while [ \$# -gt 0 ]; do
  [ "\$1" = "--parallel" ] && echo "\$2" >"$tmp/jobs"
  shift
done
exit 0
STUB
chmod +x "$repo/scripts/"* "$repo/build/release/Sonavel/sonavel" "$tmp/bin/"*

out=$(env -u SONAVEL_JOBS PATH="$tmp/bin:$PATH" "$repo/scripts/run" --settings 2>&1) || fail "scripts/run failed: $out"
grep -qx "sonavel --settings" <<<"$out" || fail "scripts/run did not run sonavel with the arguments: $out"
[ -s "$tmp/jobs" ] || fail "the build was not started"
jobs=$(cat "$tmp/jobs")
[ "$jobs" -ge 1 ] && [ "$jobs" -lt 4096 ] || fail "scripts/run built with $jobs jobs on 4096 cores, whatever the memory"

rm -f "$tmp/jobs"
out=$(SONAVEL_JOBS=3 PATH="$tmp/bin:$PATH" "$repo/scripts/run" --settings 2>&1) || fail "scripts/run failed: $out"
[ "$(cat "$tmp/jobs")" = 3 ] || fail "the user's SONAVEL_JOBS=3 became $(cat "$tmp/jobs") jobs"
echo "ok"
