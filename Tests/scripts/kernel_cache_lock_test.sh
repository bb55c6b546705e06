#!/usr/bin/env bash
# The cache of Debian 12's kernel is read under the lock a root setup holds
# while it swaps a newer kernel in and deletes the older one: a reader that
# comes while the lock is held waits for it, then names the kernel that is
# there, never the one deleted under it. Whether the reader waits is read
# from the kernel's list of locks (/proc/locks shows a blocked request with
# "->"), so the outcome hangs on no timing.
#
#   bash kernel_cache_lock_test.sh <checkout>
set -euo pipefail
checkout="${1:?usage: kernel_cache_lock_test.sh <checkout>}"
scratch="$(mktemp -d)"
reader=""
cleanup() {
  if [ -n "$reader" ]; then kill "$reader" 2>/dev/null || true; wait "$reader" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
export YORV_KERNEL_CACHE="$scratch/cache"
older="$YORV_KERNEL_CACHE/linux-image-6.1.0-1-amd64_6.1.1-1"
newer="$YORV_KERNEL_CACHE/linux-image-6.1.0-2-amd64_6.1.2-1"
mkdir -p "$older"
touch "$older/ready" "$YORV_KERNEL_CACHE/.lock"

# The setup's side: the lock held as fetch_debian_kernel holds it.
exec 7>>"$YORV_KERNEL_CACHE/.lock"
flock 7
# The reader holds none of the setup's descriptors.
(exec 7>&-; . "$checkout/scripts/lib/debian-kernel.sh" && cached_debian_kernel >"$scratch/answer") &
reader=$!
inode="$(stat -c %i "$YORV_KERNEL_CACHE/.lock")"
while ! grep -qE "^[0-9]+: -> FLOCK +ADVISORY +READ +[0-9]+ [0-9a-f]+:[0-9a-f]+:$inode " /proc/locks; do
  if ! kill -0 "$reader" 2>/dev/null; then
    wait "$reader" || true
    reader=""
    echo "FAIL: the reader did not wait for the lock; it answered \"$(cat "$scratch/answer")\" while the setup held it"
    exit 1
  fi
  sleep 0.05
done
# The newer kernel in, the older one gone, the lock released.
mkdir -p "$newer"
touch "$newer/ready"
rm -rf "$older"
exec 7>&-
wait "$reader"
reader=""
answer="$(cat "$scratch/answer")"
if [ "$answer" != "$newer" ]; then
  echo "FAIL: the reader answered \"$answer\", not the kernel in the cache once the lock was released ($newer)"
  exit 1
fi
echo "the reader waited for the lock and named $newer"
