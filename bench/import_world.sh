# Sourced by the conversation import benchmarks, after they set $build: the
# graph server (bench/graph_server.sh), a harness stand-in answering every
# request 404 as the tests' does, and start_import_app.
. "$root/bench/graph_server.sh"
start_graph_server -- --database "$work/graph.sqlite3"
graph_port="$port"

python3 - >"$work/harness_port" <<'PY' &
import http.server, socketserver, sys
class Stub(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length: self.rfile.read(length)
        self.send_response(404); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"{}")
    do_GET = do_POST = do_PUT = do_DELETE = answer
    def log_message(self, *args): pass
server = socketserver.TCPServer(("127.0.0.1", 0), Stub)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
for _ in $(seq 100); do [ -s "$work/harness_port" ] && break; sleep 0.1; done
harness_port="$(cat "$work/harness_port")"

mkdir -p "$work/web"
echo '<!doctype html>' >"$work/web/index.html"
cat >"$work/permissions.json" <<'JSON'
{"schemaVersion":1,"profiles":[{"id":"ask","label":"Ask","authority":"bounded","reviewer":"user"},
{"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic"},
{"id":"full","label":"Full","authority":"unrestricted","reviewer":"none"}],
"enabledProfiles":["ask","auto","full"],"defaultProfile":"ask"}
JSON
cat >"$work/harnesses.json" <<'JSON'
{"schemaVersion":1,"configurations":[{"configuration":{"schemaVersion":1,"name":"codex-basic",
"implementation":"codex","implementationVersion":1,"permissionBindings":{"ask":{},"full":{}},"settings":{}},
"digest":"sha256:codex-basic"}],"unavailableConfigurations":[]}
JSON
app_token="$(openssl rand -hex 32)"
apps=0

# start_import_app [binary]: an app server with the import flag on a data
# folder of its own, against the graph server; sets $app_port.
start_import_app() {
  local binary="${1:-$build/app-server/vostrek-app-server}"
  apps=$((apps + 1))
  local at="$work/app$apps"
  mkdir -p "$at"
  mkfifo "$at/stdin"
  "$binary" --data-dir "$at/data" --web-dir "$work/web" \
    --permission-catalog "$work/permissions.json" --producer-desktop-version bench --producer-build-commit bench \
    --producer-platform linux --producer-architecture x86_64 --graph-url "http://127.0.0.1:$graph_port" \
    --harness-url "http://127.0.0.1:$harness_port" --graph-control-token "$token" \
    --harness-control-token "$(openssl rand -hex 32)" --harness-configurations "$work/harnesses.json" \
    --allow-conversation-import <"$at/stdin" >"$at/ready" 2>"$at/err" &
  local fd=$((5 + apps))
  eval "exec $fd>\"$at/stdin\""
  printf '%s\n' "$app_token" >&"$fd"
  for _ in $(seq 300); do [ -s "$at/ready" ] && break; sleep 0.1; done
  [ -s "$at/ready" ] || { cat "$at/err" >&2; exit 1; }
  app_port="$(sed -E 's/.*:([0-9]+)".*/\1/' "$at/ready")"
}

# upload_import <file>: posts the file; prints "<status> <seconds>", the
# answer goes to $work/answer.
upload_import() {
  curl -s -o "$work/answer" -w '%{http_code} %{time_total}\n' -X POST -T "$1" \
    -H "Cookie: vostrek_control=$app_token" "http://127.0.0.1:$app_port/api/internal/conversation-imports"
}
