#!/usr/bin/env bash
# Interaction creation at 64 connections while the graph server is killed
# with SIGKILL, ROUNDS times (default 5) over one database on disk: after
# each kill every creation the server answered must be in the file with its
# completion state and contract, and the integrity and foreign-key checks
# must come back clean. The answered ids are taken from the load
# generator's answers (--record). Exits non-zero on the first loss.
#
#   SERVER_CPUS=0,1 LOAD_CPUS=2-5 bench/creation_kill_check.sh
#   SERVER_BUILD=build/debug bench/creation_kill_check.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
# The server may come from another build (a Debug one checks the same).
server_build="${SERVER_BUILD:-$build}"
rounds="${ROUNDS:-5}"
connections="${CONNECTIONS:-64}"
server_pin=()
load_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && load_pin=(taskset -c "$LOAD_CPUS")
work="$(mktemp -d "${TMPDIR:-/var/tmp}/creation-kill.XXXXXX")"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
token="$(openssl rand -hex 32)"
database="$work/graph.sqlite3"
: >"$work/answered"

for round in $(seq "$rounds"); do
  rm -f "$work/stdin" "$work/ready"
  mkfifo "$work/stdin"
  "${server_pin[@]}" "$server_build/graph-server/vostrek-graph-server" --database "$database" \
    <"$work/stdin" >"$work/ready" &
  server=$!
  exec 4>"$work/stdin"
  printf '%s\n' "$token" >&4
  for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
  port="$(sed -E 's/.*:([0-9]+)".*/\1/' "$work/ready")"
  "${load_pin[@]}" "$build/bench/http_load" --connections "$connections" --seconds 30 --warmup 0 \
    --port "$port" --method POST --target /api/control/interactions --record "$work/round-$round" \
    --header "Authorization: Bearer $token" --header "Content-Type: application/json" \
    --body '{"threadId":'"$round"',"text":"kill round","mintCapability":false}' >/dev/null 2>&1 &
  load=$!
  # A different depth of the load each round.
  sleep "$(awk -v r="$round" 'BEGIN { print 0.5 + 0.3 * r }')"
  kill -9 "$server"
  wait "$server" 2>/dev/null || true
  exec 4>&-
  wait "$load" 2>/dev/null || true
  sed -nE 's/.*"node":\{"id":([0-9]+).*/\1/p' "$work/round-$round" >>"$work/answered"
  answered="$(sort -u "$work/answered" | wc -l)"
  sqlite3 "$database" "CREATE TEMP TABLE answered(id INTEGER PRIMARY KEY);" \
    ".import $work/answered answered" \
    "SELECT 'checked', count(*) FROM answered;" \
    "SELECT 'lost', count(*) FROM answered a WHERE NOT EXISTS (SELECT 1 FROM nodes n WHERE n.id=a.id)
       OR NOT EXISTS (SELECT 1 FROM completion_states s WHERE s.interaction_node_id=a.id)
       OR NOT EXISTS (SELECT 1 FROM completion_contracts c WHERE c.interaction_node_id=a.id);" \
    "PRAGMA integrity_check;" "SELECT 'foreign key', count(*) FROM pragma_foreign_key_check;" >"$work/check" 2>&1 || true
  echo "round $round: answered so far $answered; $(tr '\n' ' ' <"$work/check")"
  grep -qx "checked|$answered" "$work/check" && grep -qx 'lost|0' "$work/check" && grep -qx 'ok' "$work/check" &&
    grep -qx 'foreign key|0' "$work/check" ||
    { echo "round $round failed" >&2; exit 1; }
done
echo "all $rounds rounds clean"
