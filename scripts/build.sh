#!/usr/bin/env bash
# Configures and builds one flavour: debug (tests, sanitizers) or release.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flavour="${1:-debug}"
shift || true
case "$flavour" in
  debug)   type=Debug ;;
  release) type=Release ;;
  *) echo "usage: build.sh debug|release [cmake options...]" >&2; exit 2 ;;
esac
jobs="${VOSTREK_JOBS:-$(nproc)}"
cmake -S "$root" -B "$root/build/$flavour" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
cmake --build "$root/build/$flavour" -j"$jobs"
