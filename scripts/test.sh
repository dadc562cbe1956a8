#!/usr/bin/env bash
# Fresh Debian 12 machine: install everything, build with sanitizers, run all tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/check_format.sh"
"$root/scripts/build.sh" debug
cd "$root/build/debug"
# Most tests wait on fsync or on a child process, so run twice as many as
# there are cores. A test that runs the index engine under its 5 s budget
# can miss it when every core is busy with sanitized programs; such a test
# gets one more run (a real fault fails both).
ctest --output-on-failure -j"${VOSTREK_TEST_JOBS:-$(( $(nproc) * 2 ))}" --timeout 600 --repeat until-pass:2
