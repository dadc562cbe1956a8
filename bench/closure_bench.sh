#!/usr/bin/env bash
# The accepted closure of one interaction whose completion published a layer
# of 100 nodes, read over HTTP with the control token by 64 keep-alive
# connections, beside GET /health in the same run; prints both rates and
# their ratio. The accepted graph is written with SQL into the running
# server's store (the rows an acceptance leaves), so nothing but the read
# is measured. Needs a build with benchmarks: -DVOSTREK_BENCH=ON
# (VOSTREK_BUILD chooses it; HTTP_LOAD may name another http_load binary).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
seconds="${SECONDS_PER_RUN:-10}"
connections="${CONNECTIONS:-64}"
nodes="${LAYER_NODES:-100}"
http_load="${HTTP_LOAD:-$build/bench/http_load}"

. "$root/bench/graph_server.sh"
database="$work/graph.sqlite3"

start_graph_server -- --database "$database"

# The interaction, its accepted layer of $nodes nodes placed in order, the
# root action that expands into it and the completion that names the root.
sqlite3 "$database" >/dev/null <<SQL
PRAGMA busy_timeout=5000;
BEGIN IMMEDIATE;
INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state)
  VALUES (NULL,1,'user-interaction','user','Benchmark','Benchmark','accepted');
CREATE TEMP TABLE bench(interaction INTEGER, layer INTEGER, root INTEGER);
INSERT INTO bench(interaction) VALUES (last_insert_rowid());
INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key)
  SELECT NULL,1,'accepted',interaction,'answer' FROM bench;
UPDATE bench SET layer=last_insert_rowid();
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<$nodes)
INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key)
  SELECT NULL,1,'concept','box','Node '||i,'The detail of node '||i||'.','accepted',interaction,'node-'||i
  FROM n, bench;
INSERT INTO layer_nodes(layer_id,node_id,position)
  SELECT bench.layer,nodes.id,ROW_NUMBER() OVER (ORDER BY nodes.id)-1 FROM nodes, bench
  WHERE nodes.owner_interaction_id=bench.interaction AND nodes.kind='concept';
INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,kind,label,target_layer_id,
                    client_key,relation)
  SELECT NULL,1,interaction,'accepted',interaction,'navigate','Open',layer,'root','expand' FROM bench;
UPDATE bench SET root=last_insert_rowid();
INSERT INTO completions(interaction_node_id,root_action_id) SELECT interaction,root FROM bench;
COMMIT;
SQL
interaction="$(sqlite3 "$database" "SELECT interaction_node_id FROM completions")"
target="/api/control/interactions/$interaction/accepted-closure"
check="$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "http://127.0.0.1:$port$target")"
[ "$check" = 200 ] || { echo "the closure read answered $check" >&2; exit 1; }

load=("$http_load" --port "$port" --connections "$connections" --seconds "$seconds")
health="$("${load[@]}" --target /health)"
echo "graph server GET /health: $health"
closure="$("${load[@]}" --target "$target" --header "Authorization: Bearer $token")"
echo "graph server GET accepted-closure ($nodes-node layer): $closure"
awk -v a="$(echo "$closure" | awk '{print $2}')" -v b="$(echo "$health" | awk '{print $2}')" \
  'BEGIN { printf "ratio accepted-closure to /health: %.3f\n", a / b }'
exec 3>&-
