#!/usr/bin/env bash
# Fresh Debian 12 machine: install everything, build the programs (Release)
# and start vostrek-graph-server the way the desktop host does: a fresh
# control token on its standard input, its ready line on standard output.
# Ctrl-C stops it. VOSTREK_DATA (default ./data) holds the store and the
# token file; VOSTREK_GRAPH_PORT (default 0: any free port) picks the port.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release -DVOSTREK_TESTS=OFF

data="${VOSTREK_DATA:-$root/data}"
umask 077
mkdir -p "$data"
token="$(openssl rand -hex 32)"
printf '%s\n' "$token" >"$data/control-token"
chmod 600 "$data/control-token"
echo "control token saved to $data/control-token (readable only by you)" >&2
echo "stop with Ctrl-C" >&2

# The server stops when its standard input ends, so keep the pipe open
# until Ctrl-C reaches the whole group.
{ printf '%s\n' "$token"; exec sleep infinity; } |
  "$root/build/release/graph-server/vostrek-graph-server" \
    --database "$data/graph.sqlite3" --port "${VOSTREK_GRAPH_PORT:-0}"
