#!/usr/bin/env bash
# Installs every dependency on a Debian 12 machine and fills the lbug cache.
# With --fuzz: the fuzz build's instead, clang-16 and its libFuzzer added and
# lbug left out (no fuzz target links the graph server).
set -euo pipefail
fuzz=0
case "${1:-}" in
  "") ;;
  --fuzz) fuzz=1 ;;
  *) echo "usage: setup.sh [--fuzz]" >&2; exit 2 ;;
esac
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git sqlite3 xz-utils ca-certificates clang-format
  curl jq openssl python3
  libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev libcli11-dev libre2-dev libssl-dev
  libfmt-dev libhowardhinnant-date-dev libicu-dev libgumbo-dev libgtest-dev libgmock-dev
  libbenchmark-dev
)
[ "$fuzz" = 1 ] && packages+=(clang-16 libclang-rt-16-dev)

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "$fuzz" = 1 ] || "$here/lbug.sh"
