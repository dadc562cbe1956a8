#!/usr/bin/env bash
# Publishing a staged conversation import of $IMPORT_TURNS accepted turns
# (PUT /api/internal/conversation-imports on the app server, on the graph
# server binary) against the floor of the same graph requests (begin, one
# per turn, finalize) sent straight to the graph server by the runtime
# client (bench/import_publish_direct). RUNS rounds, each a publication and
# a direct send of a fresh import, taken in turn; prints the medians, their
# ratio and whether it holds the 1.5 bound, and of each the part finalize
# took. Needs a Release build with benchmarks:
# scripts/build.sh release -DVOSTREK_BENCH=ON
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
turns="${IMPORT_TURNS:-300}"
runs="${RUNS:-5}"

. "$root/bench/import_world.sh"
start_import_app

"$build/bench/import_publish_direct" write --path "$work/file.jsonl" --turns "$turns"
publish=()
direct=()
direct_finalize=()
for run in $(seq "$runs"); do
  read -r status _ < <(upload_import "$work/file.jsonl")
  [ "$status" = 200 ] || { echo "upload answered $status: $(head -c 300 "$work/answer")" >&2; exit 1; }
  import_id="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["importId"])' "$work/answer")"
  printf '{"importId":"%s"}' "$import_id" >"$work/identity.json"
  read -r status seconds < <(curl -s -o "$work/answer" -w '%{http_code} %{time_total}\n' -X PUT \
    -H "Cookie: vostrek_control=$app_token" -H 'Content-Type: application/json' --data-binary "@$work/identity.json" \
    "http://127.0.0.1:$app_port/api/internal/conversation-imports")
  [ "$status" = 200 ] || { echo "publish answered $status: $(head -c 300 "$work/answer")" >&2; exit 1; }
  publish+=("$seconds")
  # Thread ids far above the app server's own.
  read -r seconds finalize < <("$build/bench/import_publish_direct" direct --path "$work/file.jsonl" \
    --port "$graph_port" --token "$token" --import-id "direct-$run" --thread-id "$((1000000 + run))")
  direct+=("$seconds")
  direct_finalize+=("$finalize")
  echo "run $run: publish $(printf '%.3f' "${publish[-1]}") s, direct $seconds s (finalize $finalize s)"
done
python3 - "${publish[*]}" "${direct[*]}" "${direct_finalize[*]}" <<'PY'
import statistics, sys
publish, direct, finalize = ([float(v) for v in arg.split()] for arg in sys.argv[1:4])
p, d, f = statistics.median(publish), statistics.median(direct), statistics.median(finalize)
ratio = p / d
print(f"publish median {p:.3f} s, direct requests median {d:.3f} s (finalize {f:.3f} s, "
      f"{f / d:.0%} of them); ratio {ratio:.2f} ({'holds' if ratio <= 1.5 else 'over'} the 1.5 bound)")
PY
