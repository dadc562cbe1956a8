#!/usr/bin/env bash
# The app server's HTTP edge: an authenticated GET /api/capabilities (the
# desktop session cookie) against a bare Beast server answering the same
# bytes, side by side with 64 keep-alive connections on loopback; project
# creation (POST /api/projects, a new plain folder each time) against the
# floor of its store work in bare SQLite (bench/project_insert_floor); and
# the time from exec to the ready line, on an empty data directory and on
# one whose product database is at migration 20 with rows
# (bench/product_store_at_20). Needs a Release build with benchmarks:
# scripts/build.sh release -DVOSTREK_BENCH=ON
#
# SERVER_CPUS pins both servers to the same cores (taskset list, e.g. 0,1;
# the app server runs one worker per core it may use, the bare server as
# many threads) and LOAD_CPUS the load generator to others; the two run
# RUNS times, alternating, and their medians are printed with the ratio.
# STARTS exec-to-ready timings are taken of each kind (median printed).
# FOLDERS plain folders are made for the creations; a run that uses them up
# shows its later answers as >=400.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
seconds="${SECONDS_PER_RUN:-10}"
connections="${CONNECTIONS:-64}"
runs="${RUNS:-1}"
starts="${STARTS:-10}"
folders="${FOLDERS:-200000}"
server_pin=()
load_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && load_pin=(taskset -c "$LOAD_CPUS")
load=("${load_pin[@]}" "$build/bench/http_load" --connections "$connections" --seconds "$seconds")

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
token="$(openssl rand -hex 32)"
mkdir -p "$work/web"
echo '<!doctype html>' >"$work/web/index.html"
cat >"$work/permissions.json" <<'JSON'
{"schemaVersion":1,"profiles":[{"id":"ask","label":"Ask","authority":"bounded","reviewer":"user"},
{"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic"},
{"id":"full","label":"Full","authority":"unrestricted","reviewer":"none"}],
"enabledProfiles":["ask","auto","full"],"defaultProfile":"ask"}
JSON
app_args=(--web-dir "$work/web" --permission-catalog "$work/permissions.json"
  --producer-desktop-version bench --producer-build-commit bench --producer-platform linux
  --producer-architecture x86_64)
cores="${SERVER_CPUS:+$(taskset -c "$SERVER_CPUS" nproc)}"
cores="${cores:-$(nproc)}"

# Exec to ready line, in milliseconds, of one start on data directory $1
# that then stops.
time_start() {
  rm -f "$work/in" "$work/out"
  mkfifo "$work/in" "$work/out"
  local begin end line
  begin="$(date +%s%N)"
  "${server_pin[@]}" "$build/app-server/vostrek-app-server" --data-dir "$1" "${app_args[@]}" <"$work/in" \
    >"$work/out" &
  local pid=$!
  exec 4>"$work/in"
  printf '%s\n' "$token" >&4
  read -r line <"$work/out"
  end="$(date +%s%N)"
  exec 4>&-
  wait "$pid"
  echo $(((end - begin) / 1000000))
}

median() { sort -k2,2n | sed -n "$(((runs + 1) / 2))p"; }

report_starts() {
  sort -n >"$work/starts"
  echo "app server exec to ready line, $1, median of $starts starts:" \
    "$(sed -n "$(((starts + 1) / 2))p" "$work/starts") ms (min $(head -1 "$work/starts"), max $(tail -1 "$work/starts"))"
}

for _ in $(seq "$starts"); do
  rm -rf "$work/fresh"
  time_start "$work/fresh"
done | report_starts "empty data directory"

"$build/bench/product_store_at_20" --database "$work/at20.sqlite3" --projects 20 --threads 10 --interactions 20
for _ in $(seq "$starts"); do
  rm -rf "$work/migrated"
  mkdir -m 700 "$work/migrated"
  cp "$work/at20.sqlite3" "$work/migrated/product.sqlite3"
  time_start "$work/migrated"
done | report_starts "product database at migration 20 (20 projects, 200 threads, 4000 interactions)"

mkfifo "$work/stdin"
"${server_pin[@]}" "$build/app-server/vostrek-app-server" --data-dir "$work/data" "${app_args[@]}" <"$work/stdin" \
  >"$work/ready" &
exec 3>"$work/stdin"
printf '%s\n' "$token" >&3
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
port="$(sed -E 's/.*:([0-9]+)".*/\1/' "$work/ready")"

cookie="Cookie: vostrek_control=$token"
body="$(curl -s -H "$cookie" "http://127.0.0.1:$port/api/capabilities")"
"${server_pin[@]}" "$build/bench/http_baseline_server" "$cores" "$body" >"$work/baseline" &
for _ in $(seq 50); do [ -s "$work/baseline" ] && break; sleep 0.1; done
baseline_port="$(cat "$work/baseline")"

for run in $(seq "$runs"); do
  "${load[@]}" --port "$port" --target /api/capabilities --header "$cookie" | tee -a "$work/app" |
    sed "s/^/app server GET \/api\/capabilities, run $run: /"
  "${load[@]}" --port "$baseline_port" --target /api/capabilities | tee -a "$work/bare" |
    sed "s/^/bare Beast server, same bytes, run $run: /"
done
app="$(median <"$work/app")"
bare="$(median <"$work/bare")"
echo "app server /api/capabilities (median of $runs): $app"
echo "bare Beast server (median of $runs):            $bare"
awk -v a="$(echo "$app" | awk '{print $2}')" -v b="$(echo "$bare" | awk '{print $2}')" \
  'BEGIN { printf "ratio /api/capabilities to bare: %.3f\n", a / b }'

# Each run creates projects in folders of its own.
for run in $(seq "$runs"); do
  mkdir "$work/folders-$run"
  seq 0 $((folders - 1)) | sed "s|^|$work/folders-$run/f|" | xargs mkdir
  "${load[@]}" --port "$port" --method POST --target /api/projects --header "$cookie" \
    --header "Content-Type: application/json" --numbered --body "{\"path\":\"$work/folders-$run/f{n}\"}" |
    tee -a "$work/create" | sed "s/^/app server POST \/api\/projects, run $run: /"
  "${server_pin[@]}" "$build/bench/project_insert_floor" --database "$work/floor-$run.sqlite3" --seconds "$seconds" |
    tee -a "$work/floor" | sed "s/^/bare SQLite BEGIN IMMEDIATE insert + read back, run $run: /"
done
echo "app server POST /api/projects (median of $runs): $(median <"$work/create")"
echo "bare SQLite floor (median of $runs):            $(median <"$work/floor")"
exec 3>&-
