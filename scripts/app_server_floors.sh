#!/usr/bin/env bash
# Prints every include of the app server that runs up a floor, or across
# floor 1, or reaches the run road's statements (storage/sqlite/runs/, for
# storage/, product/ and runs/ alone), as "file:line: include"; prints
# nothing when the floors hold.
# Usage: app_server_floors.sh <app-server/src/app_server>
set -uo pipefail
app="$1"
grep -rnE --include='*.h' --include='*.cpp' '^\s*#\s*include "app_server/' "$app" 2>/dev/null |
  awk -v app="$app/" '
    function floor(folder) {
      if (folder == "records" || folder == "conversation_export") return 0
      if (folder == "storage" || folder == "runtime" || folder == "environment") return 1
      if (folder == "product" || folder == "conversation_import") return 2
      if (folder == "runs") return 3
      if (folder == "state") return 4
      if (folder == "api") return 5
      if (folder == "routes") return 6
      if (folder == "startup") return 7
      return -1
    }
    {
      file = $0; sub(/:.*/, "", file)
      source = substr(file, length(app) + 1); sub(/\/.*/, "", source)
      match($0, /"app_server\/[a-z_]+\//)
      target = substr($0, RSTART + 12, RLENGTH - 13)
      from = floor(source); to = floor(target)
      if (from < 0) { print $0 " (folder " source "/ has no floor)"; next }
      if (to < 0) { print $0 " (folder " target "/ has no floor)"; next }
      if (to > from || (to == 1 && from == 1 && source != target)) { print $0; next }
      if ($0 ~ /"app_server\/storage\/sqlite\/runs\// && source != "storage" && source != "product" && source != "runs")
        print $0 " (storage/sqlite/runs/ is for storage/, product/ and runs/)"
    }'
