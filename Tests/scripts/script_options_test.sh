#!/usr/bin/env bash
# The options of scripts/setup, scripts/test and scripts/run: --help prints
# what the script does and runs nothing, an option or argument it does not
# take is refused with its name and runs nothing, and every option it takes
# goes on to the script's work. Each command the scripts could start first
# (the package tools, the build, the cleanup's getent and find) is a stub on the PATH
# that notes its call and fails, so that no row installs, builds or removes
# anything.
#
#   bash script_options_test.sh <checkout>
set -uo pipefail
checkout="${1:?usage: script_options_test.sh <checkout>}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
stubs="$scratch/stubs"
mkdir -p "$stubs"
for tool in apt-get apt-cache dpkg-query cmake ctest ninja find useradd userdel setpriv setsid getent; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$scratch" >"$stubs/$tool"
  chmod 0755 "$stubs/$tool"
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# script | arguments | exit code | what it must print (stdout for 0, stderr otherwise)
refusing=(
  "setup|--help|0|usage: bash scripts/setup [--tests]"
  "setup|-h|0|usage: bash scripts/setup [--tests]"
  "setup|--bogus|2|setup: unknown option: --bogus"
  "setup|--tests extra|2|setup: unexpected argument: extra"
  "setup|--help --bogus|2|setup: unknown option: --bogus"
  "test|--help|0|usage: bash scripts/test"
  "test|--tests|2|test: unknown option: --tests"
  "test|all|2|test: unexpected argument: all"
  "run|--help|0|usage: bash scripts/run [--skip-first-run] [-- SHELL-ARGUMENTS...]"
  "run|--skip-first-run --frobnicate|2|run: unknown option: --frobnicate"
  "run|--uninstall|2|run: unknown option: --uninstall (arguments for the shell go after --"
)
for row in "${refusing[@]}"; do
  IFS='|' read -r script arguments code expected <<<"$row"
  rm -f "$scratch/calls"
  status=0
  # shellcheck disable=SC2086 # the arguments are words
  env PATH="$stubs:$PATH" bash "$checkout/scripts/$script" $arguments >"$scratch/out" 2>"$scratch/err" || status=$?
  what="scripts/$script $arguments"
  [ "$status" -eq "$code" ] || fail "$what exited $status, not $code:"$'\n'"$(cat "$scratch/out" "$scratch/err")"
  if [ "$code" -eq 0 ]; then
    head -n 1 "$scratch/out" | grep -qxF "$expected" || fail "$what did not begin with its usage:"$'\n'"$(cat "$scratch/out")"
    [ -s "$scratch/err" ] && fail "$what wrote to stderr: $(cat "$scratch/err")"
  else
    grep -qF "$expected" "$scratch/err" || fail "$what did not say \"$expected\":"$'\n'"$(cat "$scratch/err")"
  fi
  [ -e "$scratch/calls" ] && fail "$what ran something: $(head -n 3 "$scratch/calls")"
done
# Each usage names the options the script takes.
env PATH="$stubs:$PATH" bash "$checkout/scripts/run" --help | grep -qF -- "--skip-first-run" ||
  fail "scripts/run --help does not name --skip-first-run"
test_usage="$(env PATH="$stubs:$PATH" bash "$checkout/scripts/test" --help)"
for variable in YORV_TEST_BUILD_DIR YORV_FUZZ_SECONDS; do
  grep -qF "$variable" <<<"$test_usage" || fail "scripts/test --help does not name $variable"
done

# script | environment | arguments | the first call it must make
accepted=(
  "setup||--tests|dpkg-query -W"
  "test|||getent passwd "
  "run||--skip-first-run|dpkg-query -W"
  "run||--skip-first-run -- --export-library /nowhere|dpkg-query -W"
  "run|YORV_RUN_SKIP_SETUP=1|--skip-first-run|cmake -S ."
)
for row in "${accepted[@]}"; do
  IFS='|' read -r script environment arguments expected <<<"$row"
  rm -f "$scratch/calls"
  # shellcheck disable=SC2086
  env PATH="$stubs:$PATH" $environment bash "$checkout/scripts/$script" $arguments >"$scratch/out" 2>&1
  what="${environment:+$environment }scripts/$script $arguments"
  if [ ! -e "$scratch/calls" ]; then
    fail "$what did not go on to its work:"$'\n'"$(cat "$scratch/out")"
  elif ! head -n 1 "$scratch/calls" | grep -q "^$expected"; then
    fail "$what began with \"$(head -n 1 "$scratch/calls")\", not \"$expected\""
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "the scripts' --help ran nothing, unknown options were refused by name, their own options went on"
