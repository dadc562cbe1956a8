#!/usr/bin/env bash
# Fresh Debian 12 machine: install everything, build with sanitizers, run all tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/check_format.sh"
"$root/scripts/build.sh" debug
exec "$root/scripts/run_tests.sh"
