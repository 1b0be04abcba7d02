#!/usr/bin/env bash
# Checks that every ELF file in the given Debian packages was built with the
# distribution's hardening (dpkg-buildflags with hardening=+all):
#   programs and shared libraries: full RELRO (a GNU_RELRO segment and
#   BIND_NOW), the stack protector (__stack_chk_fail imported), fortified
#   libc calls (__*_chk imported), no RPATH or RUNPATH; programs are PIE;
#   static libraries: their objects call the stack protector and fortified
#   functions.
#   scripts/check-hardening.sh PACKAGE.deb...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 PACKAGE.deb..." >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zaminfo-hardening.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for deb in "$@"; do dpkg-deb -x "$deb" "$scratch"; done

failed=0
problems=0
fail() { echo "check-hardening: $1: $2" >&2; failed=1; problems=$((problems + 1)); }
passed() { [ "$problems" -eq "$1" ] && echo "hardened: $2"; return 0; }
checked=0
while IFS= read -r -d '' file; do
  name=${file#"$scratch"}
  case "$(head -c 8 "$file" | od -An -c | tr -d ' \n')" in
    177ELF*)
      checked=$((checked + 1))
      before=$problems
      headers=$(readelf -hlW "$file")
      dynamic=$(readelf -dW "$file")
      imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" {print $8}')
      grep -q 'GNU_RELRO' <<<"$headers" || fail "$name" "no RELRO"
      grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$name" "no BIND_NOW"
      grep -qE '\((RPATH|RUNPATH)\)' <<<"$dynamic" && fail "$name" "has an RPATH or RUNPATH"
      grep -q '^__stack_chk_fail' <<<"$imports" || fail "$name" "no stack protector"
      grep -qE '^__[a-z_]+_chk(@|$)' <<<"$imports" || fail "$name" "no fortified functions"
      # A program (it has an interpreter) must be position-independent.
      if grep -q 'INTERP' <<<"$headers"; then
        grep -q 'Type:.*DYN' <<<"$headers" || fail "$name" "not PIE"
      fi
      passed "$before" "$name"
      ;;
    '!<arch>'*)
      checked=$((checked + 1))
      before=$problems
      symbols=$(nm -u "$file" 2>/dev/null)
      grep -qw '__stack_chk_fail' <<<"$symbols" || fail "$name" "no stack protector in its objects"
      grep -qE ' U __[a-z_]+_chk$' <<<"$symbols" || fail "$name" "no fortified functions in its objects"
      passed "$before" "$name"
      ;;
  esac
done < <(find "$scratch" -type f -print0)

[ "$checked" -gt 0 ] || fail "$*" "no ELF file found"
exit $failed
