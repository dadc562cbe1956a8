#!/usr/bin/env bash
# The conversation import upload: a file of $IMPORT_MIB MiB (a header and
# 1 MiB user turns) posted to the running app server, against the floor of
# hashing its bytes and reading and validating its lines in process
# (bench/import_upload_file), in the same run. Prints both MiB/s, their
# ratio and whether it holds the 0.5 floor. Needs a Release build with
# benchmarks: scripts/build.sh release -DVOSTREK_BENCH=ON
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
mib="${IMPORT_MIB:-200}"

. "$root/bench/graph_server.sh"
start_graph_server -- --database "$work/graph.sqlite3"
graph_port="$port"

# The harness service: every request answered 404, as the tests' stand-in.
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
mkfifo "$work/app_stdin"
"$build/app-server/vostrek-app-server" --data-dir "$work/data" --web-dir "$work/web" \
  --permission-catalog "$work/permissions.json" --producer-desktop-version bench --producer-build-commit bench \
  --producer-platform linux --producer-architecture x86_64 --graph-url "http://127.0.0.1:$graph_port" \
  --harness-url "http://127.0.0.1:$harness_port" --graph-control-token "$token" \
  --harness-control-token "$(openssl rand -hex 32)" --harness-configurations "$work/harnesses.json" \
  --allow-conversation-import <"$work/app_stdin" >"$work/app_ready" 2>"$work/app_err" &
exec 5>"$work/app_stdin"
printf '%s\n' "$app_token" >&5
for _ in $(seq 300); do [ -s "$work/app_ready" ] && break; sleep 0.1; done
[ -s "$work/app_ready" ] || { cat "$work/app_err" >&2; exit 1; }
app_port="$(sed -E 's/.*:([0-9]+)".*/\1/' "$work/app_ready")"

"$build/bench/import_upload_file" write --path "$work/file.jsonl" --mib "$mib"
bytes="$(stat -c %s "$work/file.jsonl")"
floor="$("$build/bench/import_upload_file" floor --path "$work/file.jsonl")"
read -r status seconds < <(curl -s -o "$work/answer" -w '%{http_code} %{time_total}\n' -X POST -T "$work/file.jsonl" \
  -H "Cookie: vostrek_control=$app_token" "http://127.0.0.1:$app_port/api/internal/conversation-imports")
[ "$status" = 200 ] || { echo "upload answered $status: $(head -c 300 "$work/answer")" >&2; exit 1; }
python3 - "$bytes" "$seconds" "$floor" <<'PY'
import sys
size, seconds, floor = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
upload = size / (1024 * 1024) / seconds
ratio = upload / floor
print(f"upload of {size / 1048576:.1f} MiB: {upload:.1f} MiB/s; in-process floor {floor:.1f} MiB/s; "
      f"ratio {ratio:.2f} ({'holds' if ratio >= 0.5 else 'below'} the 0.5 floor)")
PY
