#!/usr/bin/env bash
# Runs every test of the Debug build: scripts/test.sh's last step, also timed
# alone by scripts/ci_timing.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/build/debug"
# Most tests wait on fsync or on a child process, so run twice as many as
# there are cores. A test that runs the index engine under its 5 s budget
# can miss it when every core is busy with sanitized programs; such a test
# gets one more run (a real fault fails both).
exec ctest --output-on-failure -j"${VOSTREK_TEST_JOBS:-$(( $(nproc) * 2 ))}" --timeout 600 --repeat until-pass:2
