#!/usr/bin/env bash
# The layout check passes on the tree and fails once a forbidden include is
# added: each case copies the sources it reads into a scratch folder, adds
# one include and expects the check to refuse it. Run by ctest.
set -uo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
copy_tree() {
  rm -rf "$scratch/tree" && mkdir -p "$scratch/tree/scripts"
  cp "$root"/scripts/check_layout.sh "$root"/scripts/app_server_floors.sh "$scratch/tree/scripts/"
  for d in support graph-core graph-server telemetry-capability app-server; do
    (cd "$root" && find "$d" -path '*/src/*' \( -name '*.h' -o -name '*.cpp' \) -print0 -o -path 'support/*' \( -name '*.h' -o -name '*.cpp' \) -print0) |
      (cd "$root" && xargs -0 cp --parents -t "$scratch/tree")
  done
}
expect() {
  local want="$1" name="$2"
  bash "$scratch/tree/scripts/check_layout.sh" "$scratch/tree" >"$scratch/out" 2>&1
  local got=$?
  if { [ "$want" = pass ] && [ $got -ne 0 ]; } || { [ "$want" = fail ] && [ $got -eq 0 ]; }; then
    echo "case '$name': expected the check to $want"; cat "$scratch/out"; failures=$((failures + 1))
  fi
}
app=app-server/src/app_server
copy_tree; expect pass "the tree as it is"
# file that gains the include | the include
cases=(
  "$app/records/ids.h|app_server/storage/sqlite/store.h"
  "$app/storage/storage_error.h|app_server/product/service.h"
  "$app/storage/storage_error.h|app_server/runtime/runtime_error.h"
  "$app/runtime/runtime_error.h|app_server/storage/storage_error.h"
  "$app/environment/work_context.h|app_server/product/product_error.h"
  "$app/environment/environment_error.h|app_server/storage/storage_error.h"
  "$app/product/product_error.h|app_server/state/api_state.h"
  "$app/state/api_state.h|app_server/api/error.h"
  "$app/api/error.h|app_server/routes/projects/project_routes.h"
  "$app/records/catalog/catalog_ids.h|app_server/records/ids.h"
  "$app/conversation_import/stager.h|app_server/state/api_state.h"
  "$app/storage/storage_error.h|app_server/conversation_import/stager.h"
  "$app/records/ids.h|graph/storage/sqlite/store.h"
  "$app/conversation_import/stager.h|app_server/storage/sqlite/runs/interaction_moves.h"
  "$app/state/api_state.h|app_server/storage/sqlite/runs/run_moves.h"
)
for c in "${cases[@]}"; do
  file="${c%%|*}" include="${c#*|}"
  copy_tree
  [ -f "$scratch/tree/$file" ] || { echo "case $file: no such file"; failures=$((failures + 1)); continue; }
  printf '#include "%s"\n' "$include" >>"$scratch/tree/$file"
  expect fail "$file includes $include"
done
if ((failures > 0)); then exit 1; fi
echo "layout check test passed"
