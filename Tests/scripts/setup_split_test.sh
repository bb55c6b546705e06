#!/usr/bin/env bash
# The app's own setup never waits on the tests' kernel, neither setup needs
# apt once the packages are here, and the kernel phase stops before booting
# with one sentence when it lacks what it needs. As
# root, on a machine offline for apt: an apt-get on the PATH that fails as
# one without a network does (apt-cache still reads the lists already here),
# and a kernel cache of the test's own, empty. Nothing is installed or
# removed: the packages are all there once scripts/test's setup ran.
#
#   bash setup_split_test.sh <checkout> <build>
set -uo pipefail
name=ScriptsTest.TheAppsSetupNeedsNoKernelAndTheKernelPhaseSaysWhatItLacks
checkout="${1:?usage: setup_split_test.sh <checkout> <build>}"
build="${2:?usage: setup_split_test.sh <checkout> <build>}"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: $name: the kernel phase runs as root only; this case is not covered in this run"
  exit 77
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/offline" "$scratch/cache"
cat >"$scratch/offline/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"${0%/*}/calls"
echo "E: Failed to fetch: Temporary failure resolving 'deb.debian.org'" >&2
exit 100
STUB
chmod 0755 "$scratch/offline/apt-get"
offline=(env PATH="$scratch/offline:$PATH" YORV_KERNEL_CACHE="$scratch/cache")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What scripts/run runs first, and what scripts/test does: with every
# package here, neither asks apt for anything.
for options in "" --tests; do
  if ! output="$("${offline[@]}" bash "$checkout/scripts/setup" $options 2>&1)"; then
    fail "scripts/setup $options failed offline:"$'\n'"$output"
  fi
  [ -e "$scratch/offline/calls" ] && fail "scripts/setup $options called apt-get: $(cat "$scratch/offline/calls")"
  rm -f "$scratch/offline/calls"
done

# The kernel phase: each row a build it is given and the one line it must
# print, alone, before it boots anything.
fake="$scratch/fake-build"
mkdir -p "$fake/Tests" "$fake/Ombrel Viraro.app/Contents/MacOS"
for program in Tests/PlatformTests Tests/VeskYorvShellTests "Ombrel Viraro.app/Contents/MacOS/VeskYorvShell"; do
  printf '#!/bin/sh\nexit 1\n' >"$fake/$program"
  chmod 0755 "$fake/$program"
done
# A build made from a checkout the machine cannot show: /proc is its own.
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=/proc/self\n' >"$fake/CMakeCache.txt"
rows=(
  "$build|kernel-tests: no Debian 12 kernel (linux-image-6.1.0-*-amd64) is in $scratch/cache and apt could not fetch one; run this again as root where apt reaches Debian 12's package mirror, and it fetches it"
  "$fake|kernel-tests: /proc/self cannot be shown inside the machine, whose /proc is its own; move it out of /proc"
)
for row in "${rows[@]}"; do
  given="${row%%|*}" expected="${row#*|}" status=0
  output="$("${offline[@]}" bash "$checkout/scripts/kernel-tests" "$given" 2>&1)" || status=$?
  if [ "$status" -eq 0 ]; then
    fail "the kernel phase passed with $given:"$'\n'"$output"
  elif [ "$output" != "$expected" ]; then
    fail "the kernel phase with $given did not say only"$'\n'"  $expected"$'\n'"but:"$'\n'"$output"
  fi
done
[ -z "$(ls -A "$scratch/cache" | grep -v '^\.lock$')" ] || fail "something was put in the kernel cache: $(ls -A "$scratch/cache")"

[ "$failures" -eq 0 ] || exit 1
echo "the app's setup ran offline without the kernel; the kernel phase stopped with its sentence"
