#!/usr/bin/env bash
# The layering the include graph must keep, checked by reading the sources:
# the graph store never includes the graph operations above it, graph-core
# never includes graph-server, the records target never includes the store,
# the graph server's and the app server's shared state and route contract
# never include the floors above them, the app server includes only the
# records of graph-core and keeps its own floors (app_server_floors.sh),
# completion never includes the
# authoring writes, and SQL text lives only in storage modules
# (graph/storage/..., app_server/storage/..., the SQLite layer's
# support/sqlite/storage) and the migrations. Run by ctest.
set -uo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root" || exit 2
failures=0

report() {
  local rule="$1" found="$2"
  if [[ -n "$found" ]]; then
    echo "layout check failed: $rule"
    echo "$found"
    failures=$((failures + 1))
  fi
}

# Includes of the project's own headers under the given paths.
includes() { grep -rnE --include='*.h' --include='*.cpp' '^\s*#\s*include "' "$@" 2>/dev/null; }

graph=graph-core/src/graph
# The store includes the records (model, error), itself and support only.
report "graph/storage includes a graph operation" \
  "$(includes $graph/storage | grep -E '"graph/' | grep -vE '"graph/(storage/|model/|error\.h")')"
report "graph-core includes a program" "$(includes graph-core | grep -E '"(graph_server|app_server)/')"
# The records target (model, error) includes only itself and support.
report "the records target includes something beyond the records" \
  "$(includes $graph/model $graph/error.h $graph/error.cpp | grep -vE '"(graph/model/|graph/error\.h"|support/)')"

# Completion works over the interaction handle (graph/interaction_handle.h),
# never over the authoring writes that sit above it.
report "graph/completion includes graph/writer" "$(includes $graph/completion | grep -E '"graph/writer/')"

server=graph-server/src/graph_server
# The server's floors: state at the foot, then api (the route contract),
# then routes and visual_assets, then startup (main and the route table).
report "graph_server/state includes routes/, visual_assets/, startup/ or api/" \
  "$(includes $server/state | grep -E '"graph_server/(routes|visual_assets|startup|api)/')"
report "graph_server/api includes routes/, visual_assets/ or startup/" \
  "$(includes $server/api | grep -E '"graph_server/(routes|visual_assets|startup)/')"

app=app-server/src/app_server
# The app server's floors, from the foot up; an include may reach its own
# floor or one below, never one above, and the folders that share floor 1
# never include each other:
#   0 records/ (product, catalog, approval, annotation, permission records)
#     and conversation_export/ (the export file's records)
#   1 storage/ (the product store), runtime/ (the runtime client),
#     environment/ (git and the working directory)
#   2 product/ (operations over the ProductService handle)
#   3 runs/ (the run road)
#   4 state/  5 api/  6 routes/  7 startup/
# The run road's guarded status statements (storage/sqlite/runs/) are
# included by the store itself, product/ and runs/ alone.
report "an app_server include runs up a floor or across floor 1" "$(bash "$(dirname "${BASH_SOURCE[0]}")/app_server_floors.sh" "$app")"
# Inside the foot, the catalog's and the approval records stand alone.
report "app_server/records/catalog includes anything of the app server but itself" \
  "$(includes $app/records/catalog | grep -E '"app_server/' | grep -vE '"app_server/records/catalog/')"
report "app_server/records/approval includes anything of the app server but itself" \
  "$(includes $app/records/approval | grep -E '"app_server/' | grep -vE '"app_server/records/approval/')"
# The app server links graph-core's records target only: never the graph
# store or the graph operations, nor the graph server.
report "the app server includes graph-core beyond the records, or the graph server" \
  "$(includes app-server | grep -E '"(graph|graph_server)/' | grep -vE '"graph/(model/|error\.h")')"

# SQL statements in string literals (or on a line of their own, as in a
# raw string) outside the storage modules.
sql='\b(SELECT|INSERT (OR [A-Z]+ )?INTO|REPLACE INTO|UPDATE [A-Za-z_]+ SET|DELETE FROM|CREATE (UNIQUE )?(TABLE|INDEX|TRIGGER|VIEW)|DROP (TABLE|INDEX|TRIGGER|VIEW)|ALTER TABLE|PRAGMA)\b'
found="$(grep -rnE --include='*.cpp' --include='*.h' "(\"[^\"]*|^\s*)${sql}" \
  graph-core/src graph-server/src telemetry-capability/src support app-server/src 2>/dev/null |
  grep -vE '^(graph-core/src/graph/storage/|app-server/src/app_server/storage/|support/sqlite/storage/|support/sqlite/migration\.cpp:)' |
  grep -vE '^[^:]+/tests/')"
report "SQL text outside the storage modules" "$found"

if ((failures > 0)); then exit 1; fi
echo "layout check passed"
