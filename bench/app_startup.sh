#!/usr/bin/env bash
# The app server's start with the runtime options on a product database of
# THREADS threads (default 10,000) and INTERACTIONS settled interactions
# (default 50,000): milliseconds from exec to the ready line, against the
# floor of opening and validating that same database alone (pool, guard,
# migrations, schema and row checks: bench/app_startup_db floor, timed from
# exec to its one line the same way). The real graph server answers the
# runtime client; the harness URL names a closed port, which start-up never
# calls. Starts and floors alternate, RUNS of each (default 11) after one of
# each to warm up (the first start publishes the personal presentation
# versions); the medians and their ratio are printed.
# Needs a Release build with benchmarks: scripts/build.sh release -DVOSTREK_BENCH=ON
#
# SERVER_CPUS pins both programs and the floor (taskset list, e.g. 0-3).
# TMPDIR chooses the disk.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
runs="${RUNS:-11}"
threads="${THREADS:-10000}"
interactions="${INTERACTIONS:-50000}"
pin=()
[ -n "${SERVER_CPUS:-}" ] && pin=(taskset -c "$SERVER_CPUS")
# shellcheck source=bench/graph_server.sh
source "$root/bench/graph_server.sh"
desktop_token="$(openssl rand -hex 32)"
harness_token="$(openssl rand -hex 32)"

mkdir -p "$work/web" "$work/graph"
echo '<!doctype html>' >"$work/web/index.html"
cat >"$work/permissions.json" <<'JSON'
{"schemaVersion":1,"profiles":[{"id":"ask","label":"Ask","authority":"bounded","reviewer":"user"},
{"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic"},
{"id":"full","label":"Full","authority":"unrestricted","reviewer":"none"}],
"enabledProfiles":["ask","auto","full"],"defaultProfile":"ask"}
JSON
cat >"$work/harness.json" <<'JSON'
{"schemaVersion":1,"configurations":[{"configuration":{"schemaVersion":1,"name":"codex-basic",
"implementation":"codex","implementationVersion":1,"permissionBindings":{"ask":{},"full":{}},"settings":{}},
"digest":"sha256:codex-basic"}],"unavailableConfigurations":[]}
JSON

start_graph_server "${pin[@]}" -- --database "$work/graph/graph.sqlite3"
[ -n "${port:-}" ] || { echo "the graph server printed no ready line" >&2; exit 1; }

mkdir -m 700 "$work/data"
"$build/bench/app_startup_db" author --database "$work/data/product.sqlite3" --threads "$threads" \
  --interactions "$interactions" | sed 's/^/  /'

app_args=(--data-dir "$work/data" --web-dir "$work/web" --permission-catalog "$work/permissions.json"
  --producer-desktop-version bench --producer-build-commit bench --producer-platform linux
  --producer-architecture x86_64
  --graph-url "http://127.0.0.1:$port" --graph-control-token "$token"
  --harness-url "http://127.0.0.1:9" --harness-control-token "$harness_token"
  --harness-configurations "$work/harness.json")

now_us() { echo "${EPOCHREALTIME/./}"; }

# Microseconds from exec of the command to its first line of output; the
# command's standard input stays open until then and is closed after.
time_to_first_line() {
  rm -f "$work/in" "$work/out"
  mkfifo "$work/in" "$work/out"
  local begin end pid
  begin="$(now_us)"
  "$@" <"$work/in" >"$work/out" &
  pid=$!
  exec 5>"$work/in" 6<"$work/out"
  printf '%s\n' "$desktop_token" >&5
  if ! read -r _ <&6; then
    echo "no first line from $1" >&2
    exit 1
  fi
  end="$(now_us)"
  exec 5>&- 6<&-
  wait "$pid"
  echo $((end - begin))
}

start() { time_to_first_line "${pin[@]}" "$build/app-server/vostrek-app-server" "${app_args[@]}"; }
floor() { time_to_first_line "${pin[@]}" "$build/bench/app_startup_db" floor --database "$work/data/product.sqlite3"; }

start >/dev/null
floor >/dev/null
for _ in $(seq "$runs"); do
  start >>"$work/starts"
  floor >>"$work/floors"
done

median_ms() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1000 }'; }
range_ms() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "min %.1f, max %.1f", v[1] / 1000, v[NR] / 1000 }'; }
s="$(median_ms "$work/starts")"
f="$(median_ms "$work/floors")"
echo "app server exec to ready line, runtime options, $threads threads, $interactions settled interactions," \
  "median of $runs: $s ms ($(range_ms "$work/starts"))"
echo "floor: open and validate the same database alone, median of $runs: $f ms ($(range_ms "$work/floors"))"
awk -v s="$s" -v f="$f" 'BEGIN { printf "ratio start to floor: %.2f (target at most 1.5)\n", s / f }'
