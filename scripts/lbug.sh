#!/usr/bin/env bash
# Fills the lbug prefix in the cache: keep what is there, else unpack the
# prebuilt archive when its checksum matches, else build from the npm source.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

version=0.14.3
npm_integrity='sha512-4M+PU4VR3h/kvUIaS1RRMWC/72ixkmII0KkROnxJuQX3gc5bxktNnG+8u02t54ozGmCG9hncC1Cv7i+22yvOsw=='
shared="${VOSTREK_SHARED:-$root/../shared}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vostrek"
prefix="${LBUG_PREFIX:-$cache/lbug-$version}"

complete() { [ -f "$1/include/lbug.hpp" ] && [ -f "$1/lib/liblbug.so" ]; }

if complete "$prefix"; then
  echo "lbug $version: $prefix"
  exit 0
fi

mkdir -p "$(dirname "$prefix")"
work="$(mktemp -d "$(dirname "$prefix")/.lbug-work.XXXXXX")"
trap 'rm -rf "$work"' EXIT

archive="$shared/deps/lbug-$version-linux-x86_64.tar.xz"
if [ -f "$archive" ] && [ -f "$archive.sha256" ] \
   && [ "$(sha256sum "$archive" | cut -d' ' -f1)" = "$(cut -d' ' -f1 "$archive.sha256")" ]; then
  tar -xJf "$archive" -C "$work"
  staged="$work/lbug-$version"
else
  echo "lbug $version: no usable prebuilt archive, building from source (this takes long)" >&2
  command -v npm >/dev/null || { echo "npm is needed to fetch the lbug source" >&2; exit 1; }
  (cd "$work" && npm pack "lbug@$version" --silent >/dev/null)
  tgz="$(ls "$work"/lbug-"$version".tgz)"
  got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$got" != "$npm_integrity" ]; then
    echo "lbug $version: npm tarball integrity mismatch ($got)" >&2
    exit 1
  fi
  tar -xzf "$tgz" -C "$work"
  cmake -S "$work/package/lbug-source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHELL=FALSE -DBUILD_SINGLE_FILE_HEADER=TRUE -DBUILD_TESTS=FALSE \
    -DCMAKE_INSTALL_PREFIX="$work/install"
  cmake --build "$work/build" -j"$(nproc)"
  cmake --install "$work/build"
  staged="$work/lbug-$version"
  mkdir -p "$staged/include" "$staged/lib"
  cp "$work/install/include/lbug.hpp" "$work/install/include/lbug.h" "$staged/include/"
  cp "$(find "$work/install" -name 'liblbug.so*' -type f | head -n1)" "$staged/lib/liblbug.so"
  strip --strip-unneeded "$staged/lib/liblbug.so"
  cp "$work/package/lbug-source/LICENSE" "$staged/" 2>/dev/null || true
fi

complete "$staged" || { echo "lbug $version: staged prefix is incomplete" >&2; exit 1; }
rm -rf "$prefix"
mv "$staged" "$prefix"
echo "lbug $version: $prefix"
