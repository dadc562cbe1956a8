#!/usr/bin/env bash
# Times what CI and a new user's first `bash scripts/test.sh` pay, the way a
# fresh CI machine pays it: a fresh clone, an empty compiler cache, a few
# cores. Prints a table:
#   - the cold run: set-up, format check, the Debug build, ctest, in all;
#   - a warm rebuild after touching one route file;
#   - the ten slowest translation units and the ten slowest tests.
#
#   scripts/ci_timing.sh [--cpus 0,1] [--commit REF] [--keep DIR]
#
# The clone is made next to this checkout, so `../shared` resolves as it does
# for the checkout itself; VOSTREK_SHARED is passed on when set.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cpus="0,1"
commit="HEAD"
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --commit) commit="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    *) echo "usage: ci_timing.sh [--cpus LIST] [--commit REF] [--keep DIR]" >&2; exit 2 ;;
  esac
done
ncpu=$(( $(tr ',' '\n' <<<"$cpus" | wc -l) ))

sha="$(git -C "$root" rev-parse --verify "$commit^{commit}")"
clone="${keep:-$(mktemp -d "$(dirname "$root")/ci-timing.XXXXXX")}"
ccache_dir="$(mktemp -d /tmp/ci-timing-ccache.XXXXXX)"
cleanup() {
  rm -rf "$ccache_dir"
  if [ -z "$keep" ]; then rm -rf "$clone"; fi
}
trap cleanup EXIT
rm -rf "$clone"
git clone -q "$root" "$clone"
git -C "$clone" checkout -q "$sha"
export CCACHE_DIR="$ccache_dir"
if [ -z "${VOSTREK_SHARED:-}" ] && [ -d "$root/../shared" ]; then
  export VOSTREK_SHARED="$(cd "$root/../shared" && pwd)"
fi

log="$clone/ci-timing.log"
: >"$log"
pinned() { taskset -c "$cpus" "$@"; }
now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }

# The same steps as scripts/test.sh, each timed; nproc inside the pinned
# commands sees only the pinned cores, as on a small machine.
t0=$(now)
pinned bash "$clone/scripts/setup.sh" >>"$log" 2>&1
t1=$(now)
pinned bash "$clone/scripts/check_format.sh" >>"$log" 2>&1
t2=$(now)
pinned bash "$clone/scripts/build.sh" debug >>"$log" 2>&1
t3=$(now)
set +e
if [ -f "$clone/scripts/run_tests.sh" ]; then
  pinned bash "$clone/scripts/run_tests.sh" >"$clone/ctest.log" 2>&1
else
  # Commits from before the test run had a script of its own ran it in test.sh.
  (cd "$clone/build/debug" && pinned ctest --output-on-failure -j$((ncpu * 2)) --timeout 600 \
    --repeat until-pass:2) >"$clone/ctest.log" 2>&1
fi
tests_status=$?
set -e
t4=$(now)

# The cold build's log, before the warm rebuild adds to it.
cold_log="$clone/cold-ninja.log"
cp "$clone/build/debug/.ninja_log" "$cold_log"
# The Release programs the process tests start are built in a tree of their own.
optimized_log="$clone/build/debug/optimized/.ninja_log"
if [ -f "$optimized_log" ]; then awk 'NR > 1' "$optimized_log" | sed 's|\t\([^\t]*\.o\)\t|\toptimized/\1\t|' >>"$cold_log"; fi

# A warm rebuild: one route's handler changes, the program and the tests relink.
route="$(cd "$clone" && git ls-files 'graph-server/src/graph_server/routes/*/*.cpp' | head -1)"
echo "// touched" >>"$clone/$route"
t5=$(now)
pinned cmake --build "$clone/build/debug" -j"$ncpu" >>"$log" 2>&1
t6=$(now)
git -C "$clone" checkout -q -- "$route"

steps=$(awk 'NR > 1' "$cold_log" | grep -c . || true)
summary="$(grep -E '^[0-9]+% tests passed|tests passed, ' "$clone/ctest.log" | tail -1)"

echo "## CI timing of ${sha:0:9} on ${ncpu} core(s) (cpus ${cpus}), cold compiler cache"
echo
echo "| step | seconds |"
echo "| --- | ---: |"
echo "| set-up (packages present, lbug cache) | $(took "$t0" "$t1") |"
echo "| format check | $(took "$t1" "$t2") |"
echo "| Debug build, ASan+UBSan, and the Release programs (${steps} ninja steps) | $(took "$t2" "$t3") |"
echo "| ctest | $(took "$t3" "$t4") |"
echo "| **cold run in all** | **$(took "$t0" "$t4")** ($(awk -v s="$(took "$t0" "$t4")" 'BEGIN { printf "%.1f", s / 60 }') min) |"
echo "| warm rebuild after touching ${route} | $(took "$t5" "$t6") |"
echo
echo "ctest: ${summary:-no summary} (exit ${tests_status})"
echo
echo "### Ten slowest translation units (cold build, seconds)"
echo
echo "| seconds | output |"
echo "| ---: | --- |"
awk 'NR > 1 { printf "%.1f %s\n", ($2 - $1) / 1000, $4 }' "$cold_log" |
  grep -E '\.o$' | sort -rn | awk 'NR <= 10 { printf "| %s | %s |\n", $1, $2 }'
echo
echo "Sum of the steps' durations (seconds; about their CPU time when no more run than there are cores): $(awk 'NR > 1 { s += ($2 - $1) } END { printf "%.0f", s / 1000 }' "$cold_log")"
echo
echo "### Ten slowest tests (seconds)"
echo
echo "| seconds | test |"
echo "| ---: | --- |"
# awk reads the whole list: a head that left early would end sort with
# SIGPIPE, and the script with 141 under pipefail.
grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$clone/ctest.log" |
  sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' | sort -rn |
  awk 'NR <= 10 { printf "| %s | %s |\n", $1, $2 }'
exit "$tests_status"
