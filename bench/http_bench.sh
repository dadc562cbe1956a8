#!/usr/bin/env bash
# HTTP edge throughput: the graph server's /health and an authenticated
# control read against a bare Beast server answering the same bytes, all
# with 64 keep-alive connections on loopback. Needs a Release build with
# benchmarks: scripts/build.sh release -DVOSTREK_BENCH=ON
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
seconds="${SECONDS_PER_RUN:-10}"
connections="${CONNECTIONS:-64}"
load=("$build/bench/http_load" --connections "$connections" --seconds "$seconds")

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
token="$(openssl rand -hex 32)"

mkfifo "$work/stdin"
"$build/graph-server/vostrek-graph-server" --database "$work/graph.sqlite3" <"$work/stdin" >"$work/ready" &
exec 3>"$work/stdin"
printf '%s\n' "$token" >&3
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
port="$(sed -E 's/.*:([0-9]+)".*/\1/' "$work/ready")"

echo "graph server /health:"
"${load[@]}" --port "$port" --target /health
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

"$build/bench/http_baseline_server" 2 >"$work/baseline" &
for _ in $(seq 50); do [ -s "$work/baseline" ] && break; sleep 0.1; done
echo "bare Beast server, same bytes as /health:"
"${load[@]}" --port "$(cat "$work/baseline")" --target /health
exec 3>&-
