#!/usr/bin/env bash
# scripts/install-deps for a user who is not root. On a Debian installed with a root password and
# so without sudo: it names the missing packages and how to install them as root, and runs no
# package manager. With sudo, which hands the command none of the caller's variables: apt-get runs
# through it and still asks no question. The machine is played by a PATH of stand-ins: dpkg-query
# reports one package missing and one held at its version by the admin (installed all the same),
# id a user's number, apt-get records that it ran and how.
#
#   install_deps_test.sh
set -uo pipefail
source "$(dirname "$0")/install_deps_machine.sh"

printf '#!/bin/bash\necho 1000\n' | stand_in id
stand_in apt-get <<STUB
#!/bin/bash
echo "ran \$* frontend=\${DEBIAN_FRONTEND:-}" >>"$tmp/apt-get-ran"
STUB

code=0
err=$(PATH="$bin" "$bin/bash" "$src/scripts/install-deps" 2>&1) || code=$?
[ $code -ne 0 ] || fail "install-deps claimed success with a package missing and no way to install it: $err"
grep -q "command not found" <<<"$err" && fail "install-deps ran a program that is not there: $err"
grep -qx "install-deps: these Debian packages are missing: sox" <<<"$err" ||
  fail "install-deps did not name the missing package alone: $err"
grep -q "su -c" <<<"$err" || fail "install-deps did not say how to install as root: $err"
[ ! -e "$tmp/apt-get-ran" ] || fail "install-deps ran apt-get without root"

# Now with sudo, which like the real one keeps only a plain PATH.
real_programs env seq cat mktemp rm
stand_in sudo <<STUB
#!/bin/bash
exec "$bin/env" -i PATH="$bin" "\$@"
STUB
code=0
err=$(PATH="$bin" DEBIAN_FRONTEND=noninteractive "$bin/bash" "$src/scripts/install-deps" 2>&1) || code=$?
[ $code -eq 0 ] || fail "install-deps through sudo failed: $err"
grep -q "^ran .*install .* sox frontend=noninteractive$" "$tmp/apt-get-ran" ||
  fail "the install through sudo could ask questions: $(cat "$tmp/apt-get-ran")"
grep -q "update .*frontend=noninteractive$" "$tmp/apt-get-ran" ||
  fail "the update through sudo could ask questions: $(cat "$tmp/apt-get-ran")"

# Run again once everything is in place (the held package too): nothing to do, nothing run.
rm -f "$tmp/apt-get-ran"
touch "$tmp/sox-installed"
code=0
err=$(PATH="$bin" "$bin/bash" "$src/scripts/install-deps" 2>&1) || code=$?
[ $code -eq 0 ] && [ -z "$err" ] || fail "install-deps with everything installed (one package held) did not just end: $err"
[ ! -e "$tmp/apt-get-ran" ] || fail "install-deps ran apt-get with everything installed: $(cat "$tmp/apt-get-ran")"
echo "ok"
