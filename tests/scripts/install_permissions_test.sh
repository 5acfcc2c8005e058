#!/usr/bin/env bash
# `cmake --install` by an administrator whose umask is 077 (a hardened machine): what it puts in
# place (the program, its desktop entry and icon, and every folder it makes for them) can be read
# by every user, and a folder that was there before keeps its own mode.
#
#   install_permissions_test.sh <build dir>
set -uo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

install_into() {  # prefix
  (umask 077 && cmake --install "$build" --prefix "$1" >"$tmp/log" 2>&1) || fail "install failed: $(cat "$tmp/log")"
  for f in bin/sonavel share/applications/sonavel.desktop share/icons/hicolor/scalable/apps/sonavel.svg; do
    [ -f "$1/$f" ] || fail "$f was not installed"
  done
  local closed
  closed=$(find "$1" \( -type d ! -perm -o=rx \) -o \( -type f ! -perm -o=r \) -o \( -path "$1/bin/sonavel" ! -perm -o=x \))
  [ -z "$closed" ] || fail "closed to other users: $(stat -c '%A %n' $closed)"
}

# A prefix that is not there yet (/opt/sonavel, say).
install_into "$tmp/new/opt/sonavel"

# A prefix that is there with a data folder of its own mode (/usr/local/share of Debian: group staff
# may write, set-group-id): the install opens what it makes and leaves that folder as it was.
mkdir -m 755 "$tmp/local"
mkdir -m 2775 "$tmp/local/share"
install_into "$tmp/local"
[ "$(stat -c %a "$tmp/local/share")" = 2775 ] || fail "the existing share folder changed: $(stat -c %A "$tmp/local/share")"
echo "ok"
