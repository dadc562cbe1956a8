#!/usr/bin/env bash
# Fresh Debian 12 machine: install everything and build the programs (Release).
# Running the graph server from here arrives with its start-up.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release -DVOSTREK_TESTS=OFF
echo "built into $root/build/release"
