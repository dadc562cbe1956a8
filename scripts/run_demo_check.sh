#!/usr/bin/env bash
# The main job as a newcomer runs it, over programs already built: run.sh
# with the demo harness on a fresh data folder shows a thread's first
# message become an accepted run, then stops every program, each ending
# with status 0 (run.sh fails when one does not).
# Usage: run_demo_check.sh <build folder>
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
out="$(VOSTREK_BUILD_DIR="$1" VOSTREK_DATA="$data" VOSTREK_STOP_AFTER_DEMO=1 bash "$root/scripts/run.sh" 2>&1)" || {
  printf '%s\n' "$out"
  exit 1
}
printf '%s\n' "$out"
grep -q 'run.sh: the first message.s run is "accepted"' <<<"$out"
grep -q 'curl -s -X POST .*/api/threads' <<<"$out"
grep -q 'run.sh: stopped' <<<"$out"
for program in vostrek-app-server vostrek-demo-harness vostrek-graph-server; do
  grep -q "run.sh: $program ended with status 0" <<<"$out"
done
# Every program it started has stopped.
if pgrep -f -- "$data" >/dev/null; then
  echo "a program over $data still runs" >&2
  exit 1
fi
