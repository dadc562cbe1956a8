#!/usr/bin/env bash
# Fresh Debian 12 machine: install everything, build with sanitizers, run all tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" debug
cd "$root/build/debug"
ctest --output-on-failure -j"${VOSTREK_JOBS:-$(nproc)}" --timeout 600
