#!/usr/bin/env bash
# Finalising an imported conversation of one turn whose answer is a layer of
# $IMPORT_NODES nodes (a chain of edges, every node placed), through the
# graph server's control routes: each run stages a new import into a thread
# of its own, then times POST .../finalize, which writes the graph and
# publishes it to the search index before it answers. Prints the seconds of
# every run and their median. Needs a build with benchmarks:
# -DVOSTREK_BENCH=ON (VOSTREK_BUILD chooses it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
nodes="${IMPORT_NODES:-1000}"
runs="${RUNS:-5}"

. "$root/bench/graph_server.sh"

start_graph_server -- --database "$work/graph.sqlite3"
base="http://127.0.0.1:$port/api/control"

post() {  # path, body file; prints the status, the answer goes to $work/answer
  curl -s -o "$work/answer" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data-binary "@$2" "$base$1"
}

# The turn: one interaction, its root action expanding into one layer.
python3 - "$nodes" >"$work/turn.json" <<'PY'
import json, sys
n = int(sys.argv[1])
ids = [f"node:{i}" for i in range(n)]
side = max(1, int(n ** 0.5))
layer = {
    "id": "layer:answer", "nodes": ids, "edges": [f"edge:{i}" for i in range(n - 1)],
    "layout": {"version": 1, "placements": [
        {"nodeId": ids[i], "x": (i % side) / side, "y": (i // side) / (n // side + 1)} for i in range(n)]},
}
turn = {
    "sourceTurnId": "turn:1", "text": "Map the billing service", "interactionNodeId": "node:interaction",
    "acceptedView": {
        "interactionNodeId": "node:interaction",
        "rootAction": {"id": "action:root", "sourceNodeId": "node:interaction", "kind": "navigate",
                       "relation": "expand", "label": "Open", "variant": "chip",
                       "targetLayerId": "layer:answer"},
        "rootLayerId": "layer:answer",
        "layers": [{
            "layer": layer,
            "nodes": [{"id": ids[i], "kind": "concept", "icon": "box", "title": f"Component {i}",
                       "detail": f"What component {i} does in the billing service."} for i in range(n)],
            "edges": [{"id": f"edge:{i}", "endpoints": [ids[i], ids[i + 1]]} for i in range(n - 1)],
            "actions": [],
        }],
    },
}
json.dump(turn, sys.stdout, separators=(",", ":"))
PY

times=()
for run in $(seq "$runs"); do
  printf '{"importId":"bench-%s","sourceSha256":"bench","threadId":%s,"createdAt":"2026-12-18T00:00:00Z"}' \
    "$run" "$((1000 + run))" >"$work/stage.json"
  status="$(post /conversation-import-stages "$work/stage.json")"
  [ "$status" = 200 ] || { echo "begin answered $status: $(cat "$work/answer")" >&2; exit 1; }
  status="$(post "/conversation-import-stages/bench-$run/turns" "$work/turn.json")"
  [ "$status" = 200 ] || { echo "the turn answered $status: $(cat "$work/answer")" >&2; exit 1; }
  seconds="$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -X POST \
    -H "Authorization: Bearer $token" "$base/conversation-import-stages/bench-$run/finalize")"
  [ "${seconds%% *}" = 200 ] || { echo "finalize answered ${seconds%% *}: $(cat "$work/answer")" >&2; exit 1; }
  times+=("${seconds#* }")
  echo "run $run: finalising $nodes nodes took ${seconds#* } s"
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "median: %.3f s over %d runs\n", a[int((NR + 1) / 2)], NR }'
exec 3>&-
