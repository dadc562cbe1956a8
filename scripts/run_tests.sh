#!/usr/bin/env bash
# Runs every test of the Debug build: scripts/test.sh's last step, also timed
# alone by scripts/ci_timing.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/build/debug"
# Tests keep their folders in memory (testing/temp_dir.h): in a folder of
# this run's own on /dev/shm when that is a memory file system with room,
# removed at the end with whatever a crashed test left behind.
if [ -z "${VOSTREK_TEST_TMPDIR:-}" ] && [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] &&
  [ "$(df -P -k /dev/shm | awk 'NR == 2 { print $4 }')" -ge $((2 * 1024 * 1024)) ]; then
  VOSTREK_TEST_TMPDIR="$(mktemp -d /dev/shm/vostrek-tests-XXXXXX)"
  export VOSTREK_TEST_TMPDIR
  trap 'rm -rf "$VOSTREK_TEST_TMPDIR"' EXIT
fi
# Most tests wait on a child process, a stand-in service or a time-out, so
# run twice as many as there are cores. A test that runs the index engine under its 5 s budget
# can miss it when every core is busy with sanitized programs; such a test
# gets one more run (a real fault fails both).
# Many tests start both programs under the sanitizers: with more of them at
# once than the memory holds, every start stalls together, so the memory
# bounds the count too (about 1.25 GB a test).
jobs=$(( $(nproc) * 2 ))
by_memory=$(( $(awk '/MemAvailable/ { print $2 }' /proc/meminfo) / (1280 * 1024) ))
[ "$by_memory" -lt "$jobs" ] && jobs="$by_memory"
[ "$jobs" -ge 1 ] || jobs=1
ctest --output-on-failure -j"${VOSTREK_TEST_JOBS:-$jobs}" --timeout 600 --repeat until-pass:2
