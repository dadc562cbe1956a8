#!/usr/bin/env bash
# The conversation import upload: a file of $IMPORT_MIB MiB (a header and
# 1 MiB user turns) posted to the running app server, against the floor of
# hashing its bytes and reading and validating its lines in process
# (bench/import_upload_file), in the same run. Prints both MiB/s, their
# ratio and whether it holds the goal of 0.3 of the floor. APP_BINARIES
# (paths, separated by spaces) compares builds in one run: each gets an app
# server of its own and RUNS uploads of the same file, and the median is
# reported. Needs a Release build with benchmarks: scripts/build.sh release
# -DVOSTREK_BENCH=ON.
# IMPORT_INVOCATIONS=10000 posts the inventory file instead: a 12 MB header
# of that many calls (IMPORT_ARGUMENTS bound arguments each, 3 by default)
# and 1,000 turns of 64 actions, about 26 MB in all.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
mib="${IMPORT_MIB:-200}"
runs="${RUNS:-3}"
read -r -a binaries <<<"${APP_BINARIES:-$build/app-server/vostrek-app-server}"

. "$root/bench/import_world.sh"

if [ -n "${IMPORT_INVOCATIONS:-}" ]; then
  "$build/bench/import_upload_file" write --path "$work/file.jsonl" --invocations "$IMPORT_INVOCATIONS" \
    --arguments "${IMPORT_ARGUMENTS:-3}"
else
  "$build/bench/import_upload_file" write --path "$work/file.jsonl" --mib "$mib"
fi
bytes="$(stat -c %s "$work/file.jsonl")"
floor="$("$build/bench/import_upload_file" floor --path "$work/file.jsonl")"
echo "in-process floor over $((bytes / 1048576)) MiB: $floor MiB/s"
for binary in "${binaries[@]}"; do
  start_import_app "$binary"
  times=()
  for _ in $(seq "$runs"); do
    read -r status seconds < <(upload_import "$work/file.jsonl")
    [ "$status" = 200 ] || { echo "upload answered $status: $(head -c 300 "$work/answer")" >&2; exit 1; }
    times+=("$seconds")
  done
  median="$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')"
  python3 - "$binary" "$bytes" "$median" "$floor" "${times[*]}" <<'PY'
import sys
binary, size, seconds, floor, runs = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
upload = size / (1024 * 1024) / seconds
ratio = upload / floor
print(f"{binary}: upload of {size / 1048576:.1f} MiB in {seconds:.2f} s (runs: {runs}): {upload:.1f} MiB/s; "
      f"ratio {ratio:.2f} to the floor ({'holds' if ratio >= 0.3 else 'below'} 0.3)")
PY
done
