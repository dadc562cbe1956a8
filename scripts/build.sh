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
# A sanitized test batch can take about 4 GB of compiler memory, a Release
# unit about 2: run no more compilers at once than the memory holds.
if [ -n "${VOSTREK_JOBS:-}" ]; then
  jobs="$VOSTREK_JOBS"
else
  per_job_kib=$((2 * 1024 * 1024))
  [ "$flavour" = debug ] && per_job_kib=$((4 * 1024 * 1024))
  available_kib="$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)"
  jobs="$(nproc)"
  by_memory=$((available_kib / per_job_kib))
  [ "$by_memory" -lt "$jobs" ] && jobs="$by_memory"
  [ "$jobs" -ge 1 ] || jobs=1
fi
# Let ccache serve objects built with precompiled headers and from other folders.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
# A Debug build also builds the Release programs its process tests start,
# as one step of its own: give that step half of the compilers.
cmake -S "$root" -B "$root/build/$flavour" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVOSTREK_JOBS=$(((jobs + 1) / 2)) "$@"
cmake --build "$root/build/$flavour" -j"$jobs"
