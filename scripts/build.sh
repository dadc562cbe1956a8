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
# Let ccache serve objects built with precompiled headers and from other folders.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
cmake -S "$root" -B "$root/build/$flavour" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
cmake --build "$root/build/$flavour" -j"$jobs"
