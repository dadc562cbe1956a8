#!/usr/bin/env bash
# Fresh Debian 12 machine: install everything, build the programs (Release)
# and start both the way the desktop host does. vostrek-graph-server comes
# first, with a fresh control token on its standard input; its URL and token
# become the app server's runtime options when a harness service is named:
#
#   VOSTREK_HARNESS_URL             http://127.0.0.1:PORT of the harness service
#   VOSTREK_HARNESS_TOKEN           its control token (not the graph server's)
#   VOSTREK_HARNESS_CONFIGURATIONS  its harness configuration catalog file
#   VOSTREK_DEFAULT_HARNESS         default configuration (codex-basic)
#
# Without VOSTREK_HARNESS_URL the app server starts without the runtime
# options (no agent runs) and the script says so. vostrek-app-server gets a
# fresh desktop token on its standard input and prints its ready line; the
# script then prints the session cookie and a curl example. Ctrl-C stops
# both. VOSTREK_DATA (default ./data) holds the databases and the token
# files; VOSTREK_GRAPH_PORT and VOSTREK_APP_PORT (default 0: any free port)
# pick the ports; VOSTREK_WEB_DIR and VOSTREK_PERMISSION_CATALOG replace the
# placeholder web folder and the catalog written into the data folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
harness_args=()
if [ -n "${VOSTREK_HARNESS_URL:-}" ]; then
  : "${VOSTREK_HARNESS_TOKEN:?VOSTREK_HARNESS_URL is set: VOSTREK_HARNESS_TOKEN must name its control token}"
  : "${VOSTREK_HARNESS_CONFIGURATIONS:?VOSTREK_HARNESS_URL is set: VOSTREK_HARNESS_CONFIGURATIONS must name its catalog}"
fi

"$root/scripts/setup.sh"
"$root/scripts/build.sh" release -DVOSTREK_TESTS=OFF

graph_bin="$root/build/release/graph-server/vostrek-graph-server"
app_bin="$root/build/release/app-server/vostrek-app-server"
data="${VOSTREK_DATA:-$root/data}"
umask 077
mkdir -p "$data"
data="$(cd "$data" && pwd)"
run="$data/run"
rm -rf "$run"
mkdir -p "$run"

say() { echo "run.sh: $*" >&2; }

# A token file readable only by this user.
new_token() {
  local token
  token="$(openssl rand -hex 32)"
  printf '%s\n' "$token" >"$1"
  chmod 600 "$1"
  printf '%s' "$token"
}

graph_token="$(new_token "$data/control-token")"
desktop_token="$(new_token "$data/desktop-token")"

web="${VOSTREK_WEB_DIR:-$data/web}"
if [ -z "${VOSTREK_WEB_DIR:-}" ] && [ ! -e "$web/index.html" ]; then
  mkdir -p "$web"
  printf '%s\n' '<!doctype html><title>Vostrek</title><p>The desktop interface is not part of this repository.' \
    >"$web/index.html"
fi
catalog="${VOSTREK_PERMISSION_CATALOG:-$data/permission-catalog.json}"
if [ -z "${VOSTREK_PERMISSION_CATALOG:-}" ] && [ ! -e "$catalog" ]; then
  cat >"$catalog" <<'EOF'
{"schemaVersion":1,"profiles":[
 {"id":"ask","label":"Ask","authority":"bounded","reviewer":"user"},
 {"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic"},
 {"id":"full","label":"Full access","authority":"unrestricted","reviewer":"none"}],
 "enabledProfiles":["ask","auto","full"],"defaultProfile":"ask"}
EOF
fi

graph_pid=""
app_pid=""
# Each program stops when its standard input ends; closing the write end of
# its FIFO is the desktop host's stop request.
stop_all() {
  trap - INT TERM EXIT
  exec 3>&- 4>&-
  for pid in $app_pid $graph_pid; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  say "stopped"
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

# Waits for the first line of a program's standard output; fails when the
# program ends before it.
ready_line() {
  local file="$1" pid="$2" name="$3"
  for _ in $(seq 1200); do
    if [ -s "$file" ] && line="$(head -n 1 "$file")" && [ -n "$line" ]; then
      printf '%s' "$line"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || { say "$name ended before its ready line"; return 1; }
    sleep 0.1
  done
  say "$name printed no ready line within 120 s"
  return 1
}

mkfifo "$run/graph.in" "$run/app.in"

"$graph_bin" --database "$data/graph.sqlite3" --port "${VOSTREK_GRAPH_PORT:-0}" \
  <"$run/graph.in" >"$run/graph.out" &
graph_pid=$!
exec 3>"$run/graph.in"
printf '%s\n' "$graph_token" >&3
graph_ready="$(ready_line "$run/graph.out" "$graph_pid" vostrek-graph-server)"
graph_url="$(printf '%s' "$graph_ready" | sed -n 's/.*"url":"\([^"]*\)".*/\1/p')"
say "graph server: $graph_ready (control token in $data/control-token)"

if [ -n "${VOSTREK_HARNESS_URL:-}" ]; then
  harness_args=(--graph-url "$graph_url" --graph-control-token "$graph_token"
    --harness-url "$VOSTREK_HARNESS_URL" --harness-control-token "$VOSTREK_HARNESS_TOKEN"
    --harness-configurations "$VOSTREK_HARNESS_CONFIGURATIONS"
    --default-harness-configuration "${VOSTREK_DEFAULT_HARNESS:-codex-basic}")
  say "harness service: $VOSTREK_HARNESS_URL"
else
  say "no harness service named (VOSTREK_HARNESS_URL is unset): the app server starts without the runtime options and runs no agent work"
fi

"$app_bin" --port "${VOSTREK_APP_PORT:-0}" --data-dir "$data/app" --web-dir "$web" --permission-catalog "$catalog" \
  --producer-desktop-version "${VOSTREK_DESKTOP_VERSION:-dev}" \
  --producer-build-commit "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
  --producer-platform "$(uname -s | tr '[:upper:]' '[:lower:]')" --producer-architecture "$(uname -m)" \
  "${harness_args[@]}" <"$run/app.in" >"$run/app.out" &
app_pid=$!
exec 4>"$run/app.in"
printf '%s\n' "$desktop_token" >&4
app_ready="$(ready_line "$run/app.out" "$app_pid" vostrek-app-server)"
origin="$(printf '%s' "$app_ready" | sed -n 's/.*"origin":"\([^"]*\)".*/\1/p')"

echo "$app_ready"
cat <<EOF

Session cookie (also in $data/desktop-token):
  vostrek_control=$desktop_token

Create a project for this folder, then read the application state:
  curl -s -X POST $origin/api/projects -H "Cookie: vostrek_control=\$(cat $data/desktop-token)" \\
    -H "Origin: $origin" -H 'Content-Type: application/json' -d '{"path":"$PWD"}'
  curl -s $origin/api/state -H "Cookie: vostrek_control=\$(cat $data/desktop-token)"

Stop both with Ctrl-C.
EOF

# Until Ctrl-C, or until either program ends by itself.
while kill -0 "$graph_pid" 2>/dev/null && kill -0 "$app_pid" 2>/dev/null; do sleep 0.5; done
say "a program ended by itself"
