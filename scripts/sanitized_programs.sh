#!/usr/bin/env bash
# The process tests over the sanitized programs a Debug build links, where
# the rest of the suite starts the Release programs: ASan, UBSan and LSan
# then watch both programs' start-up, shutdown, HTTP edge and hand-offs
# between threads under real runs. Each fixture fails its test when a
# program wrote a sanitizer report (testing/clean_end.h); run.sh, over the
# same build, fails when a program did not end with status 0. Run by ctest.
# Usage: sanitized_programs.sh <app_server_tests> <graph_server_tests>
#        <vostrek-app-server> <vostrek-graph-server> [<build folder for run.sh>]
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
app_tests="$1"
graph_tests="$2"
export VOSTREK_TEST_APP_SERVER="$3"
export VOSTREK_TEST_GRAPH_SERVER="$4"
demo_build="${5:-}"

# The app server's start-up and shutdown, the run road's process tests, the
# table of the ways a run settles, and one child world.
app_subset='CommandLine.*:Startup.*:Shutdown.*:Opening.*'
app_subset+=':RunRoadProcess.*:RunFailureProcess.*'
app_subset+=':ChildLaunchProcess.AParentLaunchesItsChildReadsItsResultAndTheChildIsSettled'
# The graph server's start-up tests, its shutdown among them.
graph_subset='CommandLine.*:TokenLine.*:StartUp.*:Shutdown.*:StorageQualification.*'
graph_subset+=':CapabilityOnStandardInput.*:RouteTableWalk.*'

failed=0
run() {
  local tests="$1" subset="$2" names pattern patterns name found
  # A pattern that no longer matches a test (one renamed, say) fails too.
  names="$("$tests" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')"
  IFS=: read -ra patterns <<<"$subset"
  for pattern in "${patterns[@]}"; do
    found=0
    while read -r name; do
      # Unquoted: the pattern is a glob, as gtest's are.
      if [[ "$name" == $pattern ]]; then
        found=1
        break
      fi
    done <<<"$names"
    if [ "$found" = 0 ]; then
      echo "no test of $(basename "$tests") matches $pattern" >&2
      failed=1
    fi
  done
  echo "== $(basename "$tests") over $VOSTREK_TEST_APP_SERVER and $VOSTREK_TEST_GRAPH_SERVER"
  "$tests" --gtest_filter="$subset" --gtest_brief=1 || failed=1
}
run "$graph_tests" "$graph_subset"
run "$app_tests" "$app_subset"
if [ -n "$demo_build" ]; then
  echo "== run.sh over $demo_build"
  if ! out="$(bash "$root/scripts/run_demo_check.sh" "$demo_build" 2>&1)"; then
    printf '%s\n' "$out"
    failed=1
  fi
fi
exit "$failed"
