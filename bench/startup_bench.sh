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
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
runs="${RUNS:-5}"
completions="${COMPLETIONS:-250 2500}"
pin=()
[ -n "${SERVER_CPUS:-}" ] && pin=(taskset -c "$SERVER_CPUS")
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
token="$(openssl rand -hex 32)"

now_us() { echo "${EPOCHREALTIME/./}"; }

# One start on the store: microseconds from exec to the ready line; the
# server is then stopped with SIGTERM and awaited.
start_once() {
  if [ -n "${DISAGREE:-}" ]; then
    sqlite3 "$1" "UPDATE nodes SET title = 'changed $RANDOM' WHERE id = (SELECT min(id) FROM nodes WHERE state = 'accepted' AND kind <> 'user-interaction')"
  fi
  rm -f "$work/stdin" "$work/stdout"
  mkfifo "$work/stdin" "$work/stdout"
  local started ready pid line
  started="$(now_us)"
  "${pin[@]}" "$build/graph-server/vostrek-graph-server" --database "$1" <"$work/stdin" >"$work/stdout" &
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

measure() {  # label, database
  local label="$1" database="$2" floor=()
  start_once "$database" >/dev/null  # the first start after authoring may still settle the store
  for _ in $(seq "$runs"); do start_once "$database"; done >"$work/starts"
  for _ in $(seq "$runs"); do
    "${pin[@]}" "$build/bench/search_index_startup" engine-open --database "$database" | awk '{ printf "%d\n", $1 * 1000 }'
  done >"$work/floor"
  printf '%-28s start to ready: %s   floor (engine open): %s\n' "$label" "$(summary <"$work/starts")" \
    "$(summary <"$work/floor")"
}

mkdir "$work/empty"
start_once "$work/empty/graph.sqlite3" >/dev/null  # builds its empty index
measure "no accepted completion" "$work/empty/graph.sqlite3"
for count in $completions; do
  mkdir "$work/$count"
  "${pin[@]}" "$build/bench/search_index_startup" author --database "$work/$count/graph.sqlite3" \
    --completions "$count" | sed 's/^/  /'
  measure "$count completions" "$work/$count/graph.sqlite3"
  rm -rf "${work:?}/$count"
done
