#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format makes of it.
# With --fix, formats them in place instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# The generated icon tables are written by scripts/generate_icon_catalog.py.
mapfile -t files < <(git ls-files '*.h' '*.cpp' | grep -v 'icon_catalog/symbol_tables.cpp$')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
  echo "format check passed (${#files[@]} files)"
fi
