#!/usr/bin/env bash
# Node submissions with an authored detail package per second, over HTTP,
# against a visual-assets service that answers at once
# (bench/asset_service_stub.py). Every request revises one draft node of one
# interaction: the package's asset is prepared by the service, the node row
# rewritten and its detail asset replaced in one transaction. Requests of
# one interaction queue on its asset gate, so this is the rate of one agent.
# Needs a build with benchmarks: -DVOSTREK_BENCH=ON (VOSTREK_BUILD chooses it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
seconds="${SECONDS_PER_RUN:-10}"
connections="${CONNECTIONS:-8}"

. "$root/bench/graph_server.sh"
database="$work/graph.sqlite3"

python3 "$root/bench/asset_service_stub.py" >"$work/service" &
for _ in $(seq 100); do [ -s "$work/service" ] && break; sleep 0.1; done
service_port="$(head -1 "$work/service")"

start_graph_server -- --database "$database"

control() {  # method, target, body
  curl -sf -X "$1" "http://127.0.0.1:$port$2" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "$3"
}
control PUT /api/control/visual-assets/bridge \
  '{"url":"http://127.0.0.1:'"$service_port"'","token":"benchmark-service-token-0123456789abcdef","generation":1}' >/dev/null
control POST /api/control/interactions '{"threadId":1,"text":"benchmark","mintCapability":false}' >/dev/null
control POST /api/control/capabilities '{"node":1,"graphToken":"benchmark-graph-token"}' >/dev/null

# The package that the stub's answer matches, sealed with its integrity digest.
body="$(python3 - "$(python3 "$root/bench/asset_service_stub.py" --digest)" <<'PY'
import hashlib, json, sys
package = {"version": 1, "assets": [{"id": "picture", "digestSha256": sys.argv[1], "mediaType": "image/png",
                                     "representation": "image"}],
           "components": [{"id": "c", "order": 0, "html": "<b data-pv-mount=\"m\"></b>", "css": ""}],
           "mounts": [{"id": "m", "kind": "asset", "componentId": "c", "host": "h", "assetId": "picture"}]}
canonical = json.dumps(package, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
package["integritySha256"] = hashlib.sha256(canonical.encode()).hexdigest()
print(json.dumps({"clientKey": "pictured", "icon": "box", "title": "Picture", "detail": "A picture.",
                  "authoredDetail": package}, separators=(",", ":")))
PY
)"
first="$(curl -s -X POST "http://127.0.0.1:$port/api/graph/nodes" -H 'Authorization: Bearer benchmark-graph-token' \
  -H 'Content-Type: application/json' -d "$body")"
case "$first" in *'"authoredDetail"'*) ;; *) echo "the first submission failed: $first" >&2; exit 1 ;; esac

echo "node submissions with a detail package ($connections connections, ${seconds}s):"
"$build/bench/http_load" --connections "$connections" --seconds "$seconds" --port "$port" --method POST \
  --target /api/graph/nodes --header 'Authorization: Bearer benchmark-graph-token' \
  --header 'Content-Type: application/json' --body "$body"
echo "stored detail assets: $(sqlite3 "$database" 'SELECT count(*) FROM authored_detail_assets')"
exec 3>&-
