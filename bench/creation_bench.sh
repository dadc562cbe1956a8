#!/usr/bin/env bash
# Interaction creation over HTTP against the floor of its row writes: text-
# only creation, creation with a minted capability while the tokens pile up
# (early, then after MINTS earlier mints), and the bare-transaction floor of
# interaction_creation_bench (8 single-row inserts, one BEGIN IMMEDIATE ...
# COMMIT, same journal and synchronous settings, same folder).
# Needs a Release build with benchmarks: -DVOSTREK_BENCH=ON
#
# SERVER_CPUS pins the server and the floor (taskset list, e.g. 0,1),
# LOAD_CPUS the load generator. TMPDIR chooses the disk of the database
# (/dev/shm leaves the write path's own cost).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
seconds="${SECONDS_PER_RUN:-10}"
connections="${CONNECTIONS:-64}"
mints="${MINTS:-50000}"
server_pin=()
load_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && load_pin=(taskset -c "$LOAD_CPUS")
load=("${load_pin[@]}" "$build/bench/http_load" --connections "$connections")

. "$root/bench/graph_server.sh"
database="$work/graph.sqlite3"

start_graph_server "${server_pin[@]}" -- --database "$database"

create() {  # thread, capability (true/false), seconds
  "${load[@]}" --seconds "$3" --port "$port" --method POST --target /api/control/interactions \
    --header "Authorization: Bearer $token" --header "Content-Type: application/json" \
    --body '{"threadId":'"$1"',"text":"benchmark message","mintCapability":'"$2"'}'
}
in_thread() { sqlite3 "$database" "SELECT count(*) FROM nodes WHERE kind='user-interaction' AND thread_id=$1"; }

echo "database folder: $work"
echo "text-only creation, no capability:"
text="$(create 1 false "$seconds")"
echo "  $text"
echo "creation with a capability, first mints:"
early="$(create 2 true "$seconds")"
echo "  $early (tokens minted by now: $(in_thread 2))"
while [ "$(in_thread 2)" -lt "$mints" ]; do create 2 true 5 >/dev/null; done
echo "creation with a capability after $(in_thread 2) earlier mints:"
late="$(create 2 true "$seconds")"
echo "  $late"

floor_line="$(TMPDIR="$work" "${server_pin[@]}" "$build/bench/interaction_creation_bench" \
  --benchmark_filter='BM_BareTransactionFloor/8/' --benchmark_min_time=3 2>/dev/null | grep BM_BareTransactionFloor)"
floor="$(echo "$floor_line" | sed -E 's/.*transactions\/s=([0-9.]+)([k]?).*/\1 \2/' |
  awk '{ print ($2 == "k") ? $1 * 1000 : $1 }')"
echo "floor, 8 row inserts in one bare transaction: $floor transactions/s"
rate() { echo "$1" | awk '{ print $2 }'; }
awk -v t="$(rate "$text")" -v e="$(rate "$early")" -v l="$(rate "$late")" -v f="$floor" 'BEGIN {
  printf "text-only creation / floor: %.3f\n", t / f
  printf "minting creation after the mints / first mints: %.3f\n", l / e
}'
exec 3>&-
