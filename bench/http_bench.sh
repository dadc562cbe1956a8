#!/usr/bin/env bash
# HTTP edge throughput: the graph server's /health and an authenticated
# control read against a bare Beast server answering the same bytes, all
# with 64 keep-alive connections on loopback. Needs a Release build with
# benchmarks: scripts/build.sh release -DVOSTREK_BENCH=ON
#
# SERVER_CPUS pins both servers to the same cores (taskset list, e.g. 0,1)
# and LOAD_CPUS the load generator to others; /health and the bare server
# then run side by side RUNS times, alternating, and their medians are
# printed with the ratio (HEALTH_ONLY=1 stops there).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
seconds="${SECONDS_PER_RUN:-10}"
connections="${CONNECTIONS:-64}"
runs="${RUNS:-1}"
server_pin=()
load_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && load_pin=(taskset -c "$LOAD_CPUS")
load=("${load_pin[@]}" "$build/bench/http_load" --connections "$connections" --seconds "$seconds")

. "$root/bench/graph_server.sh"

start_graph_server "${server_pin[@]}" -- --database "$work/graph.sqlite3"

"${server_pin[@]}" "$build/bench/http_baseline_server" 2 >"$work/baseline" &
for _ in $(seq 50); do [ -s "$work/baseline" ] && break; sleep 0.1; done
baseline_port="$(cat "$work/baseline")"

# The middle line of the runs by requests per second.
median() { sort -k2,2n | sed -n "$(((runs + 1) / 2))p"; }

for run in $(seq "$runs"); do
  "${load[@]}" --port "$port" --target /health | tee -a "$work/health" | sed "s/^/graph server \/health, run $run: /"
  "${load[@]}" --port "$baseline_port" --target /health | tee -a "$work/bare" |
    sed "s/^/bare Beast server, same bytes as \/health, run $run: /"
done
health="$(median <"$work/health")"
bare="$(median <"$work/bare")"
echo "graph server /health (median of $runs): $health"
echo "bare Beast server (median of $runs):      $bare"
awk -v a="$(echo "$health" | awk '{print $2}')" -v b="$(echo "$bare" | awk '{print $2}')" \
  'BEGIN { printf "ratio /health to bare: %.3f\n", a / b }'
[ -n "${HEALTH_ONLY:-}" ] && exit 0
echo "graph server GET /api/control/interaction-features (control token):"
"${load[@]}" --port "$port" --target /api/control/interaction-features --header "Authorization: Bearer $token"
echo "graph server POST /api/control/interactions (text only, no capability):"
"${load[@]}" --port "$port" --method POST --target /api/control/interactions \
  --header "Authorization: Bearer $token" --header "Content-Type: application/json" \
  --body '{"threadId":1,"text":"benchmark message","mintCapability":false}'
echo "graph server POST /api/control/interactions (text only, capability minted):"
"${load[@]}" --port "$port" --method POST --target /api/control/interactions \
  --header "Authorization: Bearer $token" --header "Content-Type: application/json" \
  --body '{"threadId":2,"text":"benchmark message"}'
# One identity, so every request after the first replays the stored node.
digest="sha256:v1:$(printf '%s' '{"schemaVersion":1,"text":"benchmark message","contexts":[]}' |
  openssl dgst -sha256 -r | cut -d' ' -f1)"
echo "graph server POST /api/control/interactions (identified replay, no capability):"
"${load[@]}" --port "$port" --method POST --target /api/control/interactions \
  --header "Authorization: Bearer $token" --header "Content-Type: application/json" \
  --body '{"threadId":3,"text":"benchmark message","inputIdentity":"bench","inputDigest":"'"$digest"'","mintCapability":false}'
exec 3>&-
