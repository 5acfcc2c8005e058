#!/usr/bin/env bash
# The plain and AVX2 products hold to their own instruction sets whatever the build is tuned for:
# the plain products' object has no VEX or EVEX instruction, the AVX2 products' no EVEX one (an
# AVX-512 instruction). In 64-bit code an instruction that begins with c4 or c5 is VEX-encoded and
# one that begins with 62 is EVEX-encoded; an address-size prefix (67) may stand before them.
#
#   kernel_instruction_sets_test.sh <object files of the Platform library>
set -uo pipefail

objdump=$(command -v objdump) || { echo "objdump is missing (binutils)"; exit 1; }

# Prints the instructions of an object whose first byte is one of the given ones.
instructions_beginning_with() {
  local object=$1 pattern=$2
  "$objdump" -d --no-show-raw-insn "$object" >/dev/null || return 2
  "$objdump" -d "$object" | awk -F'\t' -v pat="^($pattern)$" '
    NF >= 3 && $3 != "" {
      n = split($2, b, " "); i = 1
      if (b[i] == "67") i++
      if (b[i] ~ pat) print
    }'
}

plain= avx2= failed=0
for object in "$@"; do
  case $object in
    */GemmPlain.cpp.o) plain=$object ;;
    */GemmAvx2.cpp.o) avx2=$object ;;
  esac
done
[ -n "$plain" ] && [ -n "$avx2" ] || { echo "the plain or AVX2 products' object was not given"; exit 1; }

check() {
  local what=$1 object=$2 pattern=$3 found
  found=$(instructions_beginning_with "$object" "$pattern") || { echo "could not read $object"; failed=1; return; }
  if [ -n "$found" ]; then
    echo "the $what products use instructions outside their set ($(printf '%s\n' "$found" | wc -l) of them), e.g.:"
    printf '%s\n' "$found" | head -5
    failed=1
  else
    echo "the $what products hold to their set"
  fi
}
check plain "$plain" "c4|c5|62"
check AVX2 "$avx2" "62"
exit $failed
