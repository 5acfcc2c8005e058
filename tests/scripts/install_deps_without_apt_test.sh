#!/usr/bin/env bash
# scripts/install-deps on a machine without Debian's package tools (another distribution): it says
# what it needs and which packages to install by other means, and ends with status 1, whoever runs
# it and whichever of the two tools is missing. The machine is played by a PATH of stand-ins.
#
#   install_deps_without_apt_test.sh
set -uo pipefail
source "$(dirname "$0")/install_deps_machine.sh"

real_programs env seq cat mktemp rm
stand_in sudo <<STUB
#!/bin/bash
exec "$bin/env" -i PATH="$bin" "\$@"
STUB

# A case: its name, the user's id, and which of dpkg-query and apt-get the machine has.
run_case() {
  local name=$1 uid=$2 tools=$3 code=0 err
  printf '#!/bin/bash\necho %s\n' "$uid" | stand_in id
  rm -f "$bin/apt-get" "$tmp/apt-get-ran"
  case $tools in *apt-get*)
    stand_in apt-get <<STUB
#!/bin/bash
echo "ran \$*" >>"$tmp/apt-get-ran"
STUB
  esac
  [ -e "$tmp/dpkg-query.kept" ] || mv "$bin/dpkg-query" "$tmp/dpkg-query.kept"
  case $tools in *dpkg-query*) cp "$tmp/dpkg-query.kept" "$bin/dpkg-query" ;; *) rm -f "$bin/dpkg-query" ;; esac

  err=$(PATH="$bin" "$bin/bash" "$src/scripts/install-deps" 2>&1) || code=$?
  [ $code -eq 1 ] || fail "$name: install-deps ended with status $code: $err"
  grep -qi "no such file\|command not found" <<<"$err" && fail "$name: install-deps ran a program that is not there: $err"
  grep -q "apt-get" <<<"$err" && grep -q "Debian" <<<"$err" ||
    fail "$name: install-deps did not say it needs Debian's apt-get: $err"
  grep -q "libsqlite3-dev" <<<"$err" || fail "$name: install-deps did not name the packages to install: $err"
  [ ! -e "$tmp/apt-get-ran" ] || fail "$name: install-deps ran apt-get: $(cat "$tmp/apt-get-ran")"
}

run_case "root, neither tool" 0 ""
run_case "a user with sudo, neither tool" 1000 ""
run_case "root, dpkg-query but no apt-get" 0 "dpkg-query"
run_case "root, apt-get but no dpkg-query" 0 "apt-get"
echo "ok"
