# What the install-deps tests share, sourced by each: the checkout, a scratch folder removed at the
# end, and the machine played by a folder of stand-ins that the script gets as its whole PATH.
# dpkg-query there reports sox missing until "$tmp/sox-installed" exists, and cmake held at its
# version by the admin ("hold ok installed"); every other package is installed.
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

bin="$tmp/bin"
mkdir "$bin"

# The machine's own programs, by name.
real_programs() {
  local tool
  for tool; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
}

# A stand-in for the program $1, its script on standard input.
stand_in() {
  cat >"$bin/$1"
  chmod +x "$bin/$1"
}

real_programs bash grep
stand_in dpkg-query <<STUB
#!/bin/bash
# The last argument is the package.
for p; do :; done
[ "\$p" = "sox" ] && [ ! -e "$tmp/sox-installed" ] && exit 1
[ "\$p" = "cmake" ] && { printf 'hold ok installed'; exit 0; }
printf 'install ok installed'
STUB
