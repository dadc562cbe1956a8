#!/usr/bin/env bash
# The graph server's start on an existing store whose index agrees with
# SQLite: milliseconds from exec to the ready line, the median and the
# largest of RUNS starts, for a store with no accepted completion and for
# stores of each number of COMPLETIONS (each 40 layer nodes, so 250 is
# 10,000 and 2500 is 100,000 layer nodes; the index holds 46 nodes per
# completion). Beside each, the floor: the engine's own opening of that
# store's index database and its first statement (search_index_startup
# engine-open), which no start can skip.
# Needs a Release build with benchmarks: -DVOSTREK_BENCH=ON
#
# DISAGREE=1 changes one accepted node's title in SQLite before every start,
# so that each start finds its index out of step and takes the full
# comparison (the changed target is then rebuilt in the background).
#
# SERVER_CPUS pins the server and the floor (taskset list, e.g. 0,1).
# TMPDIR chooses the disk. Authoring 2500 completions takes minutes.
# STORES=DIR keeps the authored stores in DIR (DIR/<count>/graph.sqlite3)
# and uses those found there, so that later runs skip the authoring (with
# DISAGREE=1 the starts run on a copy).
# BASELINE=BUILD also starts the server of another build (its
# graph-server/vostrek-graph-server) on the same stores, each of its starts
# right after one of this build's, so that both meet the same load.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
runs="${RUNS:-5}"
completions="${COMPLETIONS:-250 2500}"
stores="${STORES:-}"
baseline="${BASELINE:-}"
pin=()
[ -n "${SERVER_CPUS:-}" ] && pin=(taskset -c "$SERVER_CPUS")
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
token="$(openssl rand -hex 32)"

now_us() { echo "${EPOCHREALTIME/./}"; }

# One start on the store (of the build given second, this build's without):
# microseconds from exec to the ready line; the server is then stopped with
# SIGTERM and awaited.
start_once() {
  if [ -n "${DISAGREE:-}" ] && [ -s "$1" ]; then  # not before the store exists
    sqlite3 "$1" "UPDATE nodes SET title = 'changed $RANDOM' WHERE id = (SELECT min(id) FROM nodes WHERE state = 'accepted' AND kind <> 'user-interaction')"
  fi
  rm -f "$work/stdin" "$work/stdout"
  mkfifo "$work/stdin" "$work/stdout"
  local started ready pid line
  started="$(now_us)"
  "${pin[@]}" "${2:-$build}/graph-server/vostrek-graph-server" --database "$1" <"$work/stdin" >"$work/stdout" &
  pid=$!
  exec 3>"$work/stdin" 4<"$work/stdout"
  printf '%s\n' "$token" >&3
  if ! read -r line <&4 || [[ "$line" != *'"ready":true'* ]]; then
    echo "no ready line from the server on $1" >&2
    exit 1
  fi
  ready="$(now_us)"
  kill -TERM "$pid"
  wait "$pid" || true
  exec 3>&- 4<&-
  echo $((ready - started))
}

# median and largest of the microsecond figures on standard input, in ms
summary() { sort -n | awk '{ v[NR] = $1 } END { printf "median %8.1f ms   max %8.1f ms", v[int((NR + 1) / 2)] / 1000, v[NR] / 1000 }'; }

# Rounds of one start, one start of the baseline if any, and one floor.
measure() {  # label, database
  local label="$1" database="$2"
  start_once "$database" >/dev/null  # the first start after authoring may still settle the store
  : >"$work/starts"
  : >"$work/baseline"
  : >"$work/floor"
  for _ in $(seq "$runs"); do
    start_once "$database" >>"$work/starts"
    [ -z "$baseline" ] || start_once "$database" "$baseline" >>"$work/baseline"
    "${pin[@]}" "$build/bench/search_index_startup" engine-open --database "$database" |
      awk '{ printf "%d\n", $1 * 1000 }' >>"$work/floor"
  done
  printf '%-28s start to ready: %s   floor (engine open): %s\n' "$label" "$(summary <"$work/starts")" \
    "$(summary <"$work/floor")"
  [ -z "$baseline" ] || printf '%-28s baseline start:  %s\n' "" "$(summary <"$work/baseline")"
  printf '%-28s each start (ms): %s\n' "" "$(awk '{ printf "%.0f ", $1 / 1000 }' "$work/starts")"
  [ -z "$baseline" ] || printf '%-28s each baseline:   %s\n' "" "$(awk '{ printf "%.0f ", $1 / 1000 }' "$work/baseline")"
  return 0
}

mkdir "$work/empty"
start_once "$work/empty/graph.sqlite3" >/dev/null  # builds its empty index
measure "no accepted completion" "$work/empty/graph.sqlite3"
for count in $completions; do
  place="${stores:-$work}/$count"
  if [ -z "$stores" ] || [ ! -e "$place/graph.sqlite3" ]; then
    mkdir -p "$place"
    "${pin[@]}" "$build/bench/search_index_startup" author --database "$place/graph.sqlite3" \
      --completions "$count" | sed 's/^/  /'
  fi
  if [ -n "$stores" ] && [ -n "${DISAGREE:-}" ]; then
    # The kept store stays in agreement for later runs.
    cp -a "$place" "$work/copy"
    place="$work/copy"
  fi
  measure "$count completions" "$place/graph.sqlite3"
  rm -rf "${work:?}/$count" "$work/copy"
done
