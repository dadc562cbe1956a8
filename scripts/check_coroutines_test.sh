#!/usr/bin/env bash
# The coroutine check refuses what g++ 12 miscompiles and lets the safe forms
# pass: over the recorded shapes (every "hazard" and "refused" line found,
# nothing else), and over the two lines that crashed the app server before
# they were rewritten.
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
shapes="$root/scripts/coroutine_shapes"
check() { python3 "$root/scripts/check_coroutines.py" "$shapes" "$@" 2>/dev/null || true; }
failures=0
expect() {
  if [ "$2" != "$3" ]; then
    printf '%s\nexpected:\n%s\nfound:\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# A case awaited in a line tagged "hazard" at its declaration's use is found
# at the declaration, which carries its own "refused" tag.
wanted="$(awk 'match($0, /\/\/ (hazard|refused):/) && !/at its declaration/ { print NR }' "$shapes/shapes.cpp")"
found="$(check "$shapes/shapes.cpp" | cut -d: -f2 | sort -n | uniq)"
expect "shapes.cpp: the lines found are the tagged ones" "$wanted" "$found"

found="$(check "$shapes/crashed.cpp")"
expect "crashed.cpp: both lines that crashed are found" "crashed.cpp:16: a conditional expression in a statement that awaits
crashed.cpp:28: a braced initialiser in a statement that awaits" "$found"

found="$(check "$shapes/rewritten.cpp")"
expect "rewritten.cpp: their rewritten forms pass" "" "$found"

[ "$failures" -eq 0 ] || exit 1
echo "coroutine check: every recorded shape behaves"
