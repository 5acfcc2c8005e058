#!/usr/bin/env bash
# scripts/install-deps on a machine whose own package update is running (a machine just booted):
# it waits while another holds the package lists' or the downloads' lock and installs afterwards,
# gives up with a clear message when a lock is never let go, and does not wait on any other failure.
# The machine is played by a PATH of stand-ins: dpkg-query reports one package missing, id says
# root, apt-get answers as each case says and records its calls, sleep returns at once.
#
#   install_deps_lock_test.sh
set -uo pipefail
source "$(dirname "$0")/install_deps_machine.sh"

real_programs seq env cat mktemp rm
printf '#!/bin/bash\necho 0\n' | stand_in id
printf '#!/bin/bash\nexit 0\n' | stand_in sleep
# The command named in $APT_FAILING (update or install) fails with $APT_ERROR for its first
# $APT_FAILS calls.
stand_in apt-get <<'STUB'
#!/bin/bash
echo "$*" >>"$APT_LOG"
for arg; do
  case $arg in update|install) command=$arg; break;; esac
done
if [ "$command" = "$APT_FAILING" ] && [ "$(grep -cw "$command" "$APT_LOG")" -le "$APT_FAILS" ]; then
  echo "$APT_ERROR" >&2
  exit 100
fi
exit 0
STUB

lists="E: Could not get lock /var/lib/apt/lists/lock. It is held by process 812 (apt-get)"
archives="E: Could not get lock /var/cache/apt/archives/lock. It is held by process 915 (unattended-upgr)"
offline="E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'"

# A case: its name, the failing command, how many of its calls fail and with what; then the
# expected status, calls of the update and of the install, and a text the output must hold.
run_case() {
  local name=$1 failing=$2 fails=$3 error=$4 status=$5 updates=$6 installs=$7 text=$8
  local log="$tmp/$name.log" code=0 err n
  : >"$log"
  err=$(APT_LOG="$log" APT_FAILING=$failing APT_FAILS=$fails APT_ERROR="$error" PATH="$bin" \
        "$bin/bash" "$src/scripts/install-deps" 2>&1) || code=$?
  [ "$code" -eq "$status" ] || fail "$name: status $code, expected $status: $err"
  n=$(grep -cw update "$log")
  [ "$n" -eq "$updates" ] || fail "$name: $n updates, expected $updates: $(cat "$log")"
  n=$(grep -c "install .* sox$" "$log")
  [ "$n" -eq "$installs" ] || fail "$name: $n installs, expected $installs: $(cat "$log")"
  ! grep -w install "$log" | grep -qv "DPkg::Lock::Timeout=[1-9]" ||
    fail "$name: the install does not wait for dpkg's lock: $(cat "$log")"
  grep -qF -- "$text" <<<"$err" || fail "$name: the output does not say \"$text\": $err"
}

run_case free none 0 "" 0 1 1 ""
run_case lists_let_go update 2 "$lists" 0 3 1 "waiting for it to end"
run_case archives_let_go install 3 "$archives" 0 1 4 "waiting for it to end"
run_case lists_kept update 100000 "$lists" 1 120 0 "stayed busy"
run_case archives_kept install 100000 "$archives" 1 1 120 "stayed busy"
run_case offline update 100000 "$offline" 1 1 0 "Temporary failure resolving"
echo "ok"
