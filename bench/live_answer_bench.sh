#!/usr/bin/env bash
# A live-answer page over HTTP: GET /api/control/interactions/{id}/live-answers
# (control token, a page of 100 answers with their current-layer answers)
# against GET /health of the same server in the same run, both with 64
# keep-alive connections on loopback. Prints both and their ratio, then the
# agent's GET /api/graph/live-answers (graph token) once for comparison: the
# control read takes a trusted writer, which opens a short write transaction.
#
# Needs a Release build with benchmarks: scripts/build.sh release -DVOSTREK_BENCH=ON
# (VOSTREK_BUILD points elsewhere, e.g. build/debug for a short check).
# SECONDS_PER_RUN, CONNECTIONS and RUNS as in bench/http_bench.sh; with RUNS
# above 1 the two loads alternate and their medians are compared.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
seconds="${SECONDS_PER_RUN:-10}"
connections="${CONNECTIONS:-64}"
runs="${RUNS:-1}"
answers="${ANSWERS:-100}"
load=("$build/bench/http_load" --connections "$connections" --seconds "$seconds")

. "$root/bench/graph_server.sh"
db="$work/graph.sqlite3"

start_graph_server -- --database "$db"
base="http://127.0.0.1:$port"
auth="Authorization: Bearer $token"
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

# The asking interaction, made through the route; its first control read
# sets up its completion.
interaction="$(curl -sf -H "$auth" -H 'Content-Type: application/json' \
  -d '{"threadId":1,"text":"benchmark question","mintCapability":false}' "$base/api/control/interactions" |
  json '["node"]["id"]')"
page="$base/api/control/interactions/$interaction/live-answers"
curl -sf -H "$auth" "$page" >/dev/null

# Its current layer with one text question per answer, as an agent would
# have published it (written with SQL: authoring and advancing through the
# routes needs the visual-assets service).
{
  echo "PRAGMA busy_timeout=10000; PRAGMA foreign_keys=ON; BEGIN IMMEDIATE;"
  echo "INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) VALUES (NULL,1,'accepted',$interaction,'bench');"
  echo "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES (NULL,1,'concept','box','T','D','accepted',$interaction,'asked');"
  echo "INSERT INTO layer_nodes(layer_id,node_id,position) SELECT max(l.id),max(n.id),0 FROM layers l, nodes n;"
  for i in $(seq "$answers"); do
    echo "INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,source_layer_id,kind,label,client_key) SELECT NULL,1,$interaction,'accepted',(SELECT max(id) FROM nodes),(SELECT max(id) FROM layers),'input','Say','q$i';"
    echo "INSERT INTO layer_actions(layer_id,action_id,position) VALUES ((SELECT max(id) FROM layers),last_insert_rowid(),$i);"
    echo "INSERT INTO input_action_payloads(action_id,control,prompt,options_json) VALUES ((SELECT max(id) FROM actions),'text','Say it','[]');"
  done
  echo "UPDATE completion_states SET head_revision=1,current_layer_id=(SELECT max(id) FROM layers) WHERE interaction_node_id=$interaction;"
  echo "COMMIT;"
} | sqlite3 "$db" >/dev/null

epoch="$(curl -sf -H "$auth" "$page" | json '["authorityEpoch"]')"
layer="$(sqlite3 "$db" 'SELECT max(id) FROM layers')"
for action in $(sqlite3 "$db" "SELECT id FROM actions WHERE kind='input' AND owner_interaction_id=$interaction"); do
  occurrence="{\"presentingInteractionNodeId\":$interaction,\"presentingLayerId\":$layer,\"actionId\":$action}"
  curl -sf -H "$auth" -H 'Content-Type: application/json' \
    -d "{\"threadId\":1,\"answer\":{\"attemptId\":1,\"authorityEpoch\":$epoch,\"expectedRevision\":1,\"operationKey\":\"a-$action\",\"occurrence\":$occurrence,\"value\":{\"text\":\"answer $action\"}}}" \
    "$page" >/dev/null
done
held="$(curl -sf -H "$auth" "$page" | json '["answers"].__len__()')"
echo "live-answer page of interaction $interaction holds $held answers"

median() { sort -k2,2n | sed -n "$(((runs + 1) / 2))p"; }
for run in $(seq "$runs"); do
  "${load[@]}" --port "$port" --target "/api/control/interactions/$interaction/live-answers" --header "$auth" |
    tee -a "$work/page" | sed "s/^/GET live-answers page, run $run: /"
  "${load[@]}" --port "$port" --target /health | tee -a "$work/health" | sed "s/^/GET \/health, run $run: /"
done
page_line="$(median <"$work/page")"
health_line="$(median <"$work/health")"
echo "GET live-answers page (median of $runs): $page_line"
echo "GET /health (median of $runs):           $health_line"
awk -v a="$(echo "$page_line" | awk '{print $2}')" -v b="$(echo "$health_line" | awk '{print $2}')" \
  'BEGIN { printf "ratio live-answer page to /health: %.3f\n", a / b }'
agent="$(openssl rand -hex 16)"
curl -sf -H "$auth" -H 'Content-Type: application/json' -d "{\"node\":$interaction,\"graphToken\":\"$agent\"}" \
  "$base/api/control/capabilities" >/dev/null
echo "GET /api/graph/live-answers (graph token, same page):"
"${load[@]}" --port "$port" --target /api/graph/live-answers --header "Authorization: Bearer $agent"
exec 3>&-
