#!/usr/bin/env bash
# Fresh Debian 12 machine: install everything, build with sanitizers, run all tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/check_format.sh"
"$root/scripts/build.sh" debug
cd "$root/build/debug"
# Most tests wait on fsync or on a child process, so run twice as many as
# there are cores.
ctest --output-on-failure -j"${VOSTREK_TEST_JOBS:-$(( $(nproc) * 2 ))}" --timeout 600
