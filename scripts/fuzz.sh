#!/usr/bin/env bash
# Fuzzes the query front (request reader, preflight, parser, planner), or
# with --target export the export line reader, with libFuzzer, ASan and
# UBSan, then reports the slowest input. Builds the main project with
# clang-16 into build/fuzz (VOSTREK_FUZZ): each fuzz target links the
# library its harness reads, every library instrumented.
#
#   scripts/fuzz.sh [--target query|export] [--runs N | --seconds S] [--jobs J] [--merge]
#
# Starts from the committed corpus (graph-core/tests/query/fuzz/corpus, or
# app-server/tests/conversation_export/fuzz/corpus) and grows a working
# corpus in build/fuzz/corpus (build/fuzz/corpus-export). --merge folds what the run
# found back into the committed corpus, keeping only inputs that add
# coverage. Installs what the build needs when missing (scripts/setup.sh
# --fuzz: the Debian packages, clang-16 and libclang-rt-16-dev, no lbug);
# VOSTREK_JOBS=N sets the compilers at once.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=""
seconds=600
jobs=1
merge=0
target=query
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --merge) merge=1; shift ;;
    --target) target="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

case "$target" in
  query) fuzzer=query_front_fuzz; seeds="$root/graph-core/tests/query/fuzz/corpus"; max_len=4096 ;;
  # Export lines are long: the hand-written file's turns run to kilobytes.
  export) fuzzer=export_line_fuzz; seeds="$root/app-server/tests/conversation_export/fuzz/corpus"; max_len=65536 ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh" --fuzz
build="$root/build/fuzz"
# A build folder configured from another source folder (the fuzz folder
# alone, as it once was) is configured afresh; its corpora stay.
if [[ -f "$build/CMakeCache.txt" ]] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
# About 2 GB of compiler memory a job, as a Release build.
if [[ -n "${VOSTREK_JOBS:-}" ]]; then
  jobs_build="$VOSTREK_JOBS"
else
  jobs_build="$(nproc)"
  by_memory=$(($(awk '/MemAvailable/ { print $2 }' /proc/meminfo) / (2 * 1024 * 1024)))
  [[ "$by_memory" -lt "$jobs_build" ]] && jobs_build="$by_memory"
  [[ "$jobs_build" -ge 1 ]] || jobs_build=1
fi
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVOSTREK_FUZZ=ON -DVOSTREK_TESTS=OFF -DVOSTREK_BENCH=OFF -DVOSTREK_DEMO=OFF > /dev/null
cmake --build "$build" -j"$jobs_build" --target "$fuzzer"
program="$build/fuzz/$fuzzer"

work="$build/corpus"
[[ "$target" == export ]] && work="$build/corpus-export"
mkdir -p "$work" "$build/artifacts"
args=(-max_len=$max_len -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/")
if [[ -n "$runs" ]]; then
  args+=(-runs="$runs")
else
  args+=(-max_total_time="$seconds")
fi
if [[ "$jobs" -gt 1 ]]; then
  args+=(-jobs="$jobs" -workers="$jobs")
fi
(cd "$build" && "$program" "${args[@]}" "$work" "$seeds")

# The slowest input of the grown corpus. The first input of a process pays
# its start-up, so an empty one goes first; the twenty slowest are timed
# again three times and keep their best time, so that a busy machine's
# hiccup is not taken for a slow input.
: > "$build/warm-up"
time_inputs() {
  xargs -0 -n 500 "$program" -runs=1 "$build/warm-up" 2>&1 |
    grep -v "warm-up in" | sed -n 's/^Executed \(.*\) in \([0-9]*\) ms$/\2 \1/p'
}
find "$work" "$seeds" -type f -print0 | time_inputs | sort -n | tail -20 | cut -d' ' -f2- > "$build/slow-candidates"
slowest="$(for round in 1 2 3; do tr '\n' '\0' < "$build/slow-candidates" | time_inputs; done |
  sort -k2,2 -k1,1n | sort -s -u -k2,2 | sort -n | tail -1)"
echo "slowest input: ${slowest:-none} (ms, file)"

if [[ "$merge" == 1 ]]; then
  merged="$build/merged"
  rm -rf "$merged" && mkdir -p "$merged"
  "$program" -merge=1 -use_counters=0 -max_len=$max_len "$merged" "$seeds" "$work"
  rm -f "$seeds"/* && cp "$merged"/* "$seeds"/
  echo "corpus: $(ls "$seeds" | wc -l) inputs"
fi
