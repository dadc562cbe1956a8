#!/usr/bin/env bash
# Interaction creation (POST /api/control/interactions, text only) at 64
# connections on two builds of the graph server side by side: NEW_BUILD
# (default build/release) and OLD_BUILD, a Release build of an earlier
# commit. Each round starts each build on a fresh database of its own, in
# turn (the order alternates), pinned alike, and measures:
#   - creations per second (the load generator's requests/s);
#   - creations per log sync: the group size a commit holds, counted from
#     the process's fdatasync/fsync calls (checkpoints add a few, so this is
#     a lower bound);
#   - the busiest thread's share of the process's CPU time (the writer),
#     and the cores the process used.
# Prints each round and the new/old ratio of the median rates.
# Needs Release builds with benchmarks (-DVOSTREK_BENCH=ON) and perf.
#
#   OLD_BUILD=/path/to/old/build/release SERVER_CPUS=0,1 LOAD_CPUS=2-5 bench/creation_road_bench.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
new_build="${NEW_BUILD:-$root/build/release}"
old_build="${OLD_BUILD:?OLD_BUILD: the Release build folder of the build to compare with}"
seconds="${SECONDS_PER_RUN:-8}"
rounds="${ROUNDS:-3}"
connections="${CONNECTIONS:-64}"
server_pin=()
load_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && load_pin=(taskset -c "$LOAD_CPUS")
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
token="$(openssl rand -hex 32)"
ticks() { awk '{ print $14 + $15 }' "$1" 2>/dev/null || echo 0; }

# One measured run; prints "rate group writer_share cores_used".
run_one() {  # build, name
  local build="$1" name="$2" folder="$work/$2"
  rm -rf "$folder" && mkdir -p "$folder"
  mkfifo "$folder/stdin"
  "${server_pin[@]}" "$build/graph-server/vostrek-graph-server" --database "$folder/graph.sqlite3" \
    <"$folder/stdin" >"$folder/ready" &
  local pid=$!
  exec 4>"$folder/stdin"
  printf '%s\n' "$token" >&4
  for _ in $(seq 100); do [ -s "$folder/ready" ] && break; sleep 0.1; done
  local port
  port="$(sed -E 's/.*:([0-9]+)".*/\1/' "$folder/ready")"
  "${load_pin[@]}" "$new_build/bench/http_load" --connections "$connections" --seconds "$seconds" --warmup 2 \
    --port "$port" --method POST --target /api/control/interactions \
    --header "Authorization: Bearer $token" --header "Content-Type: application/json" \
    --body '{"threadId":1,"text":"benchmark message","mintCapability":false}' >"$folder/load" &
  local load=$!
  sleep 2.5  # past the warm-up
  declare -A before
  for task in /proc/"$pid"/task/*; do before[$task]="$(ticks "$task/stat")"; done
  local nodes_before
  nodes_before="$(sqlite3 "$folder/graph.sqlite3" "SELECT count(*) FROM nodes")"
  perf stat -x, -e syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync -p "$pid" -- sleep 4 2>"$folder/perf"
  local nodes_after
  nodes_after="$(sqlite3 "$folder/graph.sqlite3" "SELECT count(*) FROM nodes")"
  local busiest=0 total=0
  for task in /proc/"$pid"/task/*; do
    local spent=$(($(ticks "$task/stat") - ${before[$task]:-0}))
    total=$((total + spent))
    [ "$spent" -gt "$busiest" ] && busiest="$spent"
  done
  wait "$load"
  exec 4>&-
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local rate syncs
  rate="$(awk '{ print $2 }' "$folder/load")"
  syncs="$(awk -F, '{ s += $1 } END { print s }' "$folder/perf")"
  awk -v r="$rate" -v c="$((nodes_after - nodes_before))" -v s="$syncs" -v b="$busiest" -v t="$total" \
    -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "%.0f %.1f %.2f %.2f\n", r, (s > 0 ? c / s : 0), (t > 0 ? b / t : 0), t / hz / 4
  }'
}

echo "new: $new_build"
echo "old: $old_build"
echo "round side creations/s creations-per-sync writer-share cores-used"
: >"$work/old.txt"
: >"$work/new.txt"
for round in $(seq "$rounds"); do
  sides=(old new)
  [ $((round % 2)) -eq 0 ] && sides=(new old)
  for side in "${sides[@]}"; do
    build="$old_build"
    [ "$side" = new ] && build="$new_build"
    line="$(run_one "$build" "$side")"
    echo "$line" >>"$work/$side.txt"
    echo "$round $side $line"
  done
done
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END { print v[int((NR + 1) / 2)] }'; }
for side in old new; do
  echo "$side median: $(median "$work/$side.txt" 1)/s, group $(median "$work/$side.txt" 2)," \
    "writer share $(median "$work/$side.txt" 3), cores used $(median "$work/$side.txt" 4)"
done
awk -v n="$(median "$work/new.txt" 1)" -v o="$(median "$work/old.txt" 1)" 'BEGIN { printf "new/old creations/s: %.2f\n", n / o }'
