#!/usr/bin/env bash
# The runtime client's control read of an interaction's metadata against
# support's bare HTTP client, kept connections and a connection per request
# (bench/runtime_control_get.cpp), on a graph server with one interaction.
# Needs a Release build with benchmarks: -DVOSTREK_BENCH=ON
#
# SERVER_CPUS pins the graph server, LOAD_CPUS the callers (taskset lists);
# CALLERS, THREADS, SECONDS_PER_ROUND and ROUNDS shape the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
server_pin=()
load_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && load_pin=(taskset -c "$LOAD_CPUS")

. "$root/bench/graph_server.sh"
start_graph_server "${server_pin[@]}" -- --database "$work/graph.sqlite3"

created="$(curl -sf -X POST "http://127.0.0.1:$port/api/control/interactions" \
  -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
  --data '{"threadId":1,"text":"benchmark message","mintCapability":false}')"
interaction="$(printf '%s' "$created" | python3 -c 'import json, sys; print(json.load(sys.stdin)["node"]["id"])')"

"${load_pin[@]}" "$build/bench/runtime_control_get" --port "$port" --token "$token" --interaction "$interaction" \
  --callers "${CALLERS:-16}" --threads "${THREADS:-2}" --seconds "${SECONDS_PER_ROUND:-3}" --rounds "${ROUNDS:-5}"
exec 3>&-
