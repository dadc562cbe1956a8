#!/usr/bin/env bash
# Neighbour reads per second over HTTP against GET /health in the same run,
# both with 64 keep-alive connections on loopback. One agent's graph token
# reads the neighbours of a published node joined by accepted edges to
# NEIGHBOURS others (16 by default); every read checks the token's session,
# the completion authority and the node's visibility in one read
# transaction. The published graph is written with SQL beside the running
# server, as an accepted completion leaves it.
# Needs a build with benchmarks: scripts/build.sh release -DVOSTREK_BENCH=ON
# (VOSTREK_BUILD chooses another build folder).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
seconds="${SECONDS_PER_RUN:-10}"
connections="${CONNECTIONS:-64}"
neighbours="${NEIGHBOURS:-16}"

. "$root/bench/graph_server.sh"
database="$work/graph.sqlite3"

start_graph_server -- --database "$database"

control() {  # method, target, body
  curl -sf -X "$1" "http://127.0.0.1:$port$2" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "$3"
}

# An earlier message's published graph: a hub node with its neighbours.
sqlite3 "$database" >/dev/null <<SQL
PRAGMA busy_timeout=5000;
INSERT INTO nodes(id,thread_id,kind,icon,title,detail,state) VALUES (1,1,'user-interaction','user','E','E','accepted');
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<$neighbours)
INSERT INTO nodes(id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key)
  SELECT 10+i,1,'concept','box','Node '||i,'A node of the benchmark.','accepted',1,'n'||i FROM k;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<$neighbours)
INSERT INTO edges(thread_id,left_id,right_id,state,owner_interaction_id,client_key)
  SELECT 1,10,10+i,'accepted',1,'e'||i FROM k;
SQL
reader="$(control POST /api/control/interactions '{"threadId":1,"text":"benchmark","mintCapability":false}' |
  sed -E 's/.*"node":\{"id":([0-9]+).*/\1/')"
control POST /api/control/capabilities '{"node":'"$reader"',"graphToken":"benchmark-graph-token"}' >/dev/null

target=/api/graph/nodes/10/neighbors
first="$(curl -s "http://127.0.0.1:$port$target" -H 'Authorization: Bearer benchmark-graph-token')"
listed="$(printf '%s' "$first" | grep -o '"kind":"concept"' | wc -l)"
if [ "$listed" -ne "$neighbours" ]; then echo "the first read failed: $first" >&2; exit 1; fi

load=("$build/bench/http_load" --connections "$connections" --seconds "$seconds" --port "$port")
neighbour_rate="$("${load[@]}" --target "$target" --header 'Authorization: Bearer benchmark-graph-token')"
echo "GET $target ($neighbours neighbours, $connections connections, ${seconds}s): $neighbour_rate"
health_rate="$("${load[@]}" --target /health)"
echo "GET /health ($connections connections, ${seconds}s): $health_rate"
awk -v a="$(echo "$neighbour_rate" | awk '{print $2}')" -v b="$(echo "$health_rate" | awk '{print $2}')" \
  'BEGIN { printf "ratio neighbours to /health: %.3f\n", a / b }'
exec 3>&-
