#!/usr/bin/env bash
# Fresh Debian 12 machine: install everything, build the programs (Release)
# and start them the way the desktop host does. vostrek-graph-server comes
# first, with a fresh control token on its standard input; its URL and token
# become the app server's runtime options, beside those of a harness
# service. The real harness service is used when it is named:
#
#   VOSTREK_HARNESS_URL             http://127.0.0.1:PORT of the harness service
#   VOSTREK_HARNESS_TOKEN           its control token (not the graph server's)
#   VOSTREK_HARNESS_CONFIGURATIONS  its harness configuration catalog file
#   VOSTREK_DEFAULT_HARNESS         default configuration (codex-basic)
#
# Without VOSTREK_HARNESS_URL the script starts vostrek-demo-harness, the
# project's own stand-in whose agent answers every message with one node,
# publishes its provider "demo" with one model and a model family "Demo",
# then creates a project and a thread with a first message and reads the
# thread back until its run is "accepted". Each program gets a fresh token
# on its standard input and prints its ready line; the script then prints
# the session cookie and the curl lines it ran. Ctrl-C stops every program
# (VOSTREK_STOP_AFTER_DEMO=1 stops them once the demo is shown) and tells
# each one's exit status; the script then ends with a status other than 0
# when one did not end with 0.
# VOSTREK_BUILD_DIR names a folder of programs already built (build/debug,
# say): set-up and build are skipped.
# VOSTREK_DATA (default ./data) holds the databases and the token files;
# VOSTREK_GRAPH_PORT and VOSTREK_APP_PORT (default 0: any free port) pick the
# ports; VOSTREK_WEB_DIR and VOSTREK_PERMISSION_CATALOG replace the
# placeholder web folder and the catalog written into the data folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ -n "${VOSTREK_HARNESS_URL:-}" ]; then
  : "${VOSTREK_HARNESS_TOKEN:?VOSTREK_HARNESS_URL is set: VOSTREK_HARNESS_TOKEN must name its control token}"
  : "${VOSTREK_HARNESS_CONFIGURATIONS:?VOSTREK_HARNESS_URL is set: VOSTREK_HARNESS_CONFIGURATIONS must name its catalog}"
fi

build="$root/build/release"
if [ -n "${VOSTREK_BUILD_DIR:-}" ]; then
  build="$(cd "$VOSTREK_BUILD_DIR" && pwd)"
else
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh" release -DVOSTREK_TESTS=OFF
fi

graph_bin="$build/graph-server/vostrek-graph-server"
harness_bin="$build/app-server/demo/vostrek-demo-harness"
app_bin="$build/app-server/vostrek-app-server"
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
harness_pid=""
app_pid=""
# Each program stops when its standard input ends; closing the write end of
# its FIFO is the desktop host's stop request, SIGTERM after 10 s the
# second. Each program's exit status is told; the script ends with a status
# other than 0 (its own, else 1) when one did not end with 0.
stop_one() {
  local name="$1" pid="$2" status=0
  [ -n "$pid" ] || return 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    say "$name did not stop within 10 s of its input's end: SIGTERM"
    kill "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || status=$?
  if [ "$status" -gt 128 ]; then
    say "$name ended by signal $((status - 128)) ($(kill -l "$((status - 128))" 2>/dev/null || echo unknown))"
  else
    say "$name ended with status $status"
  fi
  [ "$status" = 0 ]
}
stop_all() {
  local status="${1:-$?}" failed=0
  trap - INT TERM EXIT
  exec 3>&- 4>&- 5>&-
  stop_one vostrek-app-server "$app_pid" || failed=1
  stop_one vostrek-demo-harness "$harness_pid" || failed=1
  stop_one vostrek-graph-server "$graph_pid" || failed=1
  if [ "$failed" = 1 ]; then
    say "stopped; a program did not end with status 0"
    [ "$status" != 0 ] || status=1
  else
    say "stopped"
  fi
  exit "$status"
}
trap 'stop_all 130' INT TERM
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
graph_url="$(printf '%s' "$graph_ready" | jq -r .url)"
say "graph server: $graph_ready (control token in $data/control-token)"

demo=""
if [ -n "${VOSTREK_HARNESS_URL:-}" ]; then
  harness_url="$VOSTREK_HARNESS_URL"
  harness_token="$VOSTREK_HARNESS_TOKEN"
  harness_catalog="$VOSTREK_HARNESS_CONFIGURATIONS"
  default_harness="${VOSTREK_DEFAULT_HARNESS:-codex-basic}"
  say "harness service: $VOSTREK_HARNESS_URL"
else
  demo=1
  harness_token="$(new_token "$data/harness-token")"
  default_harness=demo
  # One configuration: it runs the provider "demo" under the access contract
  # the provider's definition names, with every profile of the catalog.
  harness_catalog="$run/demo-harness-configurations.json"
  configuration='{"schemaVersion":1,"name":"demo","implementation":"demo","implementationVersion":1,'
  configuration+='"permissionBindings":{"ask":{},"auto":{},"full":{}},'
  configuration+='"modelCompatibility":[{"providerId":"demo"}],"executionAccessContracts":["demo@1"],"settings":{}}'
  digest="sha256:$(printf '%s' "$configuration" | sha256sum | cut -d' ' -f1)"
  printf '{"schemaVersion":1,"configurations":[{"configuration":%s,"digest":"%s"}],"unavailableConfigurations":[]}\n' \
    "$configuration" "$digest" >"$harness_catalog"
  mkfifo "$run/harness.in"
  "$harness_bin" <"$run/harness.in" >"$run/harness.out" 2>"$run/harness.err" &
  harness_pid=$!
  exec 5>"$run/harness.in"
  printf '%s\n' "$harness_token" >&5
  harness_ready="$(ready_line "$run/harness.out" "$harness_pid" vostrek-demo-harness)"
  harness_url="$(printf '%s' "$harness_ready" | jq -r .url)"
  say "no harness service named (VOSTREK_HARNESS_URL is unset): the demo harness answers runs at $harness_url"
fi
harness_args=(--graph-url "$graph_url" --graph-control-token "$graph_token"
  --harness-url "$harness_url" --harness-control-token "$harness_token"
  --harness-configurations "$harness_catalog" --default-harness-configuration "$default_harness")

"$app_bin" --port "${VOSTREK_APP_PORT:-0}" --data-dir "$data/app" --web-dir "$web" --permission-catalog "$catalog" \
  --producer-desktop-version "${VOSTREK_DESKTOP_VERSION:-dev}" \
  --producer-build-commit "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
  --producer-platform "$(uname -s | tr '[:upper:]' '[:lower:]')" --producer-architecture "$(uname -m)" \
  "${harness_args[@]}" <"$run/app.in" >"$run/app.out" &
app_pid=$!
exec 4>"$run/app.in"
printf '%s\n' "$desktop_token" >&4
app_ready="$(ready_line "$run/app.out" "$app_pid" vostrek-app-server)"
origin="$(printf '%s' "$app_ready" | jq -r .origin)"
echo "$app_ready"
printf '\nSession cookie (also in %s):\n  vostrek_control=%s\n' "$data/desktop-token" "$desktop_token"

# One request as the desktop host makes it: its answer on standard output,
# a failure when it is no success.
call() {
  local method="$1" path="$2" body="${3:-}" out status
  local args=(-sS -X "$method" "$origin$path" -H "Cookie: vostrek_control=$desktop_token" -H "Origin: $origin"
    -w '\n%{http_code}')
  if [ -n "$body" ]; then args+=(-H 'Content-Type: application/json' -d "$body"); fi
  out="$(curl "${args[@]}")" || { say "$method $path: no answer"; return 1; }
  status="${out##*$'\n'}"
  out="${out%$'\n'*}"
  case "$status" in
    2*) printf '%s' "$out" ;;
    *) say "$method $path answered $status $out"; return 1 ;;
  esac
}
# The catalog publishers' requests carry the token as a bearer.
publish() {
  local path="$1" body="$2" status
  status="$(curl -sS -o "$run/publish.out" -w '%{http_code}' -X PUT "$origin$path" \
    -H "Authorization: Bearer $desktop_token" -H 'Content-Type: application/json' -d "$body")"
  case "$status" in
    2*) ;;
    *) say "PUT $path answered $status $(cat "$run/publish.out")"; return 1 ;;
  esac
}
# The line a reader pastes for the same request.
curl_line() {
  local method="$1" path="$2" body="${3:-}"
  printf '  curl -s -X %s %s%s -H "Cookie: vostrek_control=$(cat %s)" -H "Origin: %s"' \
    "$method" "$origin" "$path" "$data/desktop-token" "$origin"
  if [ -n "$body" ]; then printf " \\\\\n    -H 'Content-Type: application/json' -d '%s'" "$body"; fi
  printf '\n'
}

if [ -n "$demo" ]; then
  # The demo provider: its definition, its catalog of one model, and a
  # family whose orchestrator is that model.
  publish /api/internal/provider-definitions \
    '[{"id":"demo","adapterId":"demo","label":"Demo","accessContract":"demo@1","lifecycleState":"active"}]'
  publish /api/internal/provider-catalog \
    '{"connectionGeneration":1,"providerId":"demo","label":"Demo","connected":true,"models":[{"id":"demo-model","label":"Demo model","order":0,"visible":true,"available":true}]}'
  family="$(call GET /api/model-settings | jq -r '[.families[] | select(.name == "Demo")][0].id // empty')"
  if [ -z "$family" ]; then
    family="$(call POST /api/model-families \
      '{"name":"Demo","members":[{"providerId":"demo","modelId":"demo-model","roles":[{"name":"orchestrator"}]}]}' |
      jq -r .id)"
  fi
  say "provider \"demo\" published with its model \"demo-model\", in the model family $family"

  folder="$data/demo-project"
  mkdir -p "$folder"
  project_body="{\"path\":\"$folder\",\"reuseExisting\":true}"
  project="$(call POST /api/projects "$project_body" | jq -r .id)"
  thread_body="{\"projectId\":$project,\"initialMessage\":\"Show me what this project is about.\","
  thread_body+="\"modelSelection\":{\"familyId\":$family,\"providerId\":\"demo\",\"modelId\":\"demo-model\"}}"
  thread="$(call POST /api/threads "$thread_body" | jq -r .id)"
  say "thread $thread made with its first message"
  status=""
  for _ in $(seq 100); do
    status="$(call GET "/api/threads/$thread" |
      jq -r '[.interactions[] | select(.sequence > 0)][0].completionStatus // empty')"
    case "$status" in accepted | failed | stopped) break ;; esac
    sleep 0.1
  done
  say "the first message's run is \"$status\""
  if [ "$status" != accepted ]; then
    say "the demo harness said: $(cat "$run/harness.err")"
    exit 1
  fi
  printf '\nWhat the script just did, to paste again: a project for a folder, a thread\n'
  printf 'with a first message the demo harness answers, the thread read back:\n'
  curl_line POST /api/projects "$project_body"
  curl_line POST /api/threads "$thread_body"
  curl_line GET "/api/threads/$thread"
else
  printf '\nCreate a project for this folder, then read the application state:\n'
  curl_line POST /api/projects "{\"path\":\"$PWD\"}"
  curl_line GET /api/state
fi
echo
if [ "${VOSTREK_STOP_AFTER_DEMO:-}" = 1 ]; then exit 0; fi
echo "Stop every program with Ctrl-C."

# Until Ctrl-C, or until a program ends by itself.
while kill -0 "$graph_pid" 2>/dev/null && kill -0 "$app_pid" 2>/dev/null &&
  { [ -z "$harness_pid" ] || kill -0 "$harness_pid" 2>/dev/null; }; do
  sleep 0.5
done
say "a program ended by itself"
