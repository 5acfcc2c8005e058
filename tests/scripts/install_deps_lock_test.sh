#!/usr/bin/env bash
# scripts/install-deps on a machine whose own package update is running (a machine just booted):
# it waits for the package lists' lock and installs afterwards, gives up with a clear message when
# the lock is never let go, and does not wait on any other failure of the update. The machine is
# played by a PATH of stand-ins: dpkg-query reports one package missing, id says root, apt-get
# answers the update as each case says and records its calls, sleep returns at once.
#
#   install_deps_lock_test.sh
set -uo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

bin="$tmp/bin"
mkdir "$bin"
for tool in bash grep seq env cat; do ln -s "$(command -v $tool)" "$bin/$tool"; done
cat >"$bin/dpkg-query" <<'STUB'
#!/bin/bash
for p; do :; done
[ "$p" = "sox" ] && exit 1
printf 'install ok installed'
STUB
printf '#!/bin/bash\necho 0\n' >"$bin/id"
printf '#!/bin/bash\nexit 0\n' >"$bin/sleep"
# The update fails with $APT_UPDATE_ERROR for its first $APT_UPDATE_FAILS calls.
cat >"$bin/apt-get" <<'STUB'
#!/bin/bash
log="$APT_LOG"
echo "$*" >>"$log"
if [ "$1" = "update" ] || [ "$2" = "update" ]; then
  n=$(grep -c update "$log")
  if [ "$n" -le "$APT_UPDATE_FAILS" ]; then
    echo "$APT_UPDATE_ERROR" >&2
    exit 100
  fi
fi
exit 0
STUB
chmod +x "$bin"/*

lock="E: Could not get lock /var/lib/apt/lists/lock. It is held by process 812 (apt-get)"
offline="E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'"

# case: update failures, their error, expected status, expected update calls, install expected (1/0), text expected
run_case() {
  local name=$1 fails=$2 error=$3 status=$4 updates=$5 installs=$6 text=$7
  local log="$tmp/$name.log" code=0 err
  : >"$log"
  err=$(APT_LOG="$log" APT_UPDATE_FAILS=$fails APT_UPDATE_ERROR="$error" PATH="$bin" \
        "$bin/bash" "$src/scripts/install-deps" 2>&1) || code=$?
  [ "$code" -eq "$status" ] || fail "$name: status $code, expected $status: $err"
  local n
  n=$(grep -c update "$log")
  [ "$n" -eq "$updates" ] || fail "$name: $n updates, expected $updates: $(cat "$log")"
  if [ "$installs" -eq 1 ]; then
    grep -q "^install .*DPkg::Lock::Timeout=[1-9].* sox$" "$log" ||
      fail "$name: the install did not run waiting for the package manager's lock: $(cat "$log")"
  else
    grep -q "^install" "$log" && fail "$name: the install ran after the update failed: $(cat "$log")"
  fi
  grep -qF -- "$text" <<<"$err" || fail "$name: the output does not say \"$text\": $err"
}

run_case lock_let_go 2 "$lock" 0 3 1 "waiting for it to end"
run_case lock_kept 100000 "$lock" 1 120 0 "stayed locked"
run_case offline 100000 "$offline" 1 1 0 "Temporary failure resolving"
run_case free 0 "" 0 1 1 ""
echo "ok"
