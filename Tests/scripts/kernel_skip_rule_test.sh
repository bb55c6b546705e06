#!/usr/bin/env bash
# The kernel phase's judgement of one run of a test program
# (scripts/kernel-tests --judge): a run passes when it ended with 0, or with
# 77 when each test that skipped is one of the script's root-only tests and
# the run was the unprivileged user's. Any other skip fails it, named with its
# reason, and so does a 77 that names no skipped test.
#
#   bash kernel_skip_rule_test.sh <checkout>
set -uo pipefail
checkout="${1:?usage: kernel_skip_rule_test.sh <checkout>}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# One of the script's root-only tests (it chooses a pid, which needs root).
root_only=PeerCredentials.HandleRefusesANewProcessUnderItsPid
# A test the machine itself could make skip (a file system without ACLs).
other=TrustWalkTest.AnAccessAclsWritersAreJudgedEntryByEntry
gtest_skip() { printf '[  SKIPPED ] %s (0 ms)\n' "$1"; }
own_skip() { printf '[  SKIPPED ] %s (0 ms)\nskipped: %s: %s\n' "$1" "$1" "$2"; }

failures=0
# who | exit code | log | passes | a line the verdict must print ("" for none)
check() {
  local what="$1" who="$2" rc="$3" log="$4" passes="$5" expected="$6" output verdict=0
  printf '%s' "$log" >"$scratch/log"
  output="$(bash "$checkout/scripts/kernel-tests" --judge "$who" "$rc" "$scratch/log" 2>&1)" || verdict=1
  if [ "$passes" = yes ] && [ "$verdict" -ne 0 ]; then
    echo "FAIL: $what: the run was judged failed:"$'\n'"$output"
    failures=$((failures + 1))
  elif [ "$passes" = no ] && [ "$verdict" -eq 0 ]; then
    echo "FAIL: $what: the run was judged passed:"$'\n'"$output"
    failures=$((failures + 1))
  elif [ -n "$expected" ] && ! grep -qxF -- "$expected" <<<"$output"; then
    echo "FAIL: $what: no line \"$expected\" in:"$'\n'"$output"
    failures=$((failures + 1))
  fi
}

check "a clean run" user 0 "[  PASSED  ] 3 tests."$'\n' yes ""
check "a clean run as root" root 0 "[  PASSED  ] 3 tests."$'\n' yes ""
check "a root-only test skipping as the user" user 77 "$(own_skip "$root_only" "choosing the next pid needs root")" yes \
  "kernel-tests: the run: skipped: $root_only (it needs root): choosing the next pid needs root"
check "a root-only test skipping as root" root 77 "$(own_skip "$root_only" "choosing the next pid needs root")" no \
  "kernel-tests: the run: $root_only skipped, which no test may do here as root: choosing the next pid needs root"
check "another test skipping as the user" user 77 "$(own_skip "$other" "the scratch folder's file system keeps no ACLs")" no \
  "kernel-tests: the run: $other skipped, which no test may do here as user: the scratch folder's file system keeps no ACLs"
check "another test skipping beside a root-only one" user 77 \
  "$(own_skip "$root_only" "needs root")"$'\n'"$(own_skip "$other" "no ACLs")" no \
  "kernel-tests: the run: $other skipped, which no test may do here as user: no ACLs"
check "a skip only gtest's own line names" user 77 "$(gtest_skip "$other")" no \
  "kernel-tests: the run: $other skipped, which no test may do here as user: no reason given"
check "a 77 that names no skipped test" user 77 "[  PASSED  ] 3 tests."$'\n' no \
  "kernel-tests: the run ended as skipped (77) but named no test that skipped"
check "a failed run" user 1 "[  FAILED  ] $other"$'\n' no ""
check "a failed run with a root-only skip" user 1 "$(own_skip "$root_only" "needs root")" no ""

[ "$failures" -eq 0 ] || { echo "$failures of the judgements were wrong"; exit 1; }
echo "every judgement held"
