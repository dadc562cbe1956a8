#!/usr/bin/env bash
# A projection page of 500 events over HTTP against /health in the same
# run, both with 64 keep-alive connections on loopback: how much a follower
# reading a full page costs next to the server's cheapest answer.
# Needs a Release build with benchmarks: scripts/build.sh release -DVOSTREK_BENCH=ON
#
# The data is authored through the routes: 250 interactions, each stopped
# by trusted control, leave 500 outbox events (an initial event and a stop
# each). VOSTREK_BUILD picks another build folder, SECONDS_PER_RUN the
# length of each measurement, CONNECTIONS the connection count.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
load_bin="${HTTP_LOAD:-$build/bench/http_load}"
seconds="${SECONDS_PER_RUN:-10}"
connections="${CONNECTIONS:-64}"
interactions=250

. "$root/bench/graph_server.sh"

start_graph_server -- --database "$work/graph.sqlite3" --temporal-schema-read --temporal-root-current-write --temporal-projection-ui
[ -n "$port" ] || { echo "the graph server did not start" >&2; exit 1; }
base="http://127.0.0.1:$port"

control() {
  curl -sS --fail-with-body -X POST "$base$1" -H "Authorization: Bearer $token" \
    -H "Content-Type: application/json" --data "$2"
}
for i in $(seq "$interactions"); do
  node="$(control /api/control/interactions "{\"threadId\":$((i % 20 + 1)),\"text\":\"message $i\",\"mintCapability\":false}" |
    sed -E 's/.*"node":\{"id":([0-9]+).*/\1/')"
  control "/api/control/interactions/$node/current/transitions" \
    "{\"expectedRevision\":0,\"operationKey\":\"stop-$node\",\"transition\":{\"kind\":\"stop\",\"reason\":\"cancelled_by_user\"}}" \
    >/dev/null
done
target="/api/control/current-projections?after=0&limit=500"
events="$(curl -sS "$base$target" -H "Authorization: Bearer $token" | grep -o '"sequence"' | wc -l)"
echo "events in one page: $events"
[ "$events" -eq 500 ] || { echo "expected a page of 500 events" >&2; exit 1; }

load=("$load_bin" --port "$port" --connections "$connections" --seconds "$seconds")
health="$("${load[@]}" --target /health)"
echo "GET /health: $health"
page="$("${load[@]}" --target "$target" --header "Authorization: Bearer $token")"
echo "GET $target (500 events): $page"
awk -v a="$(echo "$page" | awk '{print $2}')" -v b="$(echo "$health" | awk '{print $2}')" \
  'BEGIN { printf "ratio projection page to /health: %.3f\n", a / b }'
exec 3>&-
