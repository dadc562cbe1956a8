#!/usr/bin/env bash
# Compiles shapes.cpp as the tests' build compiles the programs (-O2 under
# AddressSanitizer) and runs every case: a "hazard" or "unseen" case must
# die under the sanitizer, a "safe" or "refused" one must end. When this
# fails, the compiler no longer does what the coroutine check assumes.
#   run.sh [COMPILER]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
compiler="${1:-g++}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$compiler" -std=c++23 -O2 -fsanitize=address,undefined -fno-sanitize-recover=undefined -pthread \
  "$here/shapes.cpp" -o "$work/shapes"
failures=0
while read -r number tag; do
  set +e
  "$work/shapes" "$number" >"$work/out" 2>"$work/err"
  status=$?
  set -e
  died=no
  if [ "$status" -ne 0 ] && grep -q "ERROR: AddressSanitizer" "$work/err"; then died=yes; fi
  ended=no
  if [ "$status" -eq 0 ] && grep -qx end "$work/out"; then ended=yes; fi
  case "$tag" in
    hazard|unseen) want=died; ok=$died ;;
    safe|refused) want=ended; ok=$ended ;;
    *) echo "case $number: unknown tag $tag"; failures=$((failures + 1)); continue ;;
  esac
  if [ "$ok" = yes ]; then
    echo "case $number ($tag): $want as expected"
  else
    echo "case $number ($tag): expected it $want; exit $status"
    head -5 "$work/err"
    failures=$((failures + 1))
  fi
done < <(awk '/^ *case [0-9]+:/ { n = $2; sub(":", "", n) } match($0, /\/\/ (hazard|unseen|safe|refused):/) {
  tag = substr($0, RSTART + 3, RLENGTH - 4); if (n != "") print n, tag }' "$here/shapes.cpp")
[ "$failures" -eq 0 ] || { echo "$failures cases did not behave as recorded"; exit 1; }
