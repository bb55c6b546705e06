# Sourced by scripts/kernel-tests: Debian 12's own kernel, which the kernel
# tests boot under qemu. It is the package apt offers
# (linux-image-6.1.0-<abi>-amd64, the newest of them), fetched as a package
# file and unpacked into a cache outside the checkout, so that a fresh clone
# finds it there and a second run downloads nothing. It is never installed
# as this machine's kernel.

# The cache: one folder per package and version, each holding the unpacked
# package and, once it is whole, a file named "ready".
debian_kernel_cache() {
  if [ -n "${YORV_KERNEL_CACHE:-}" ]; then
    echo "$YORV_KERNEL_CACHE"
  elif [ "$(id -u)" -eq 0 ] || [ -d /var/cache/yorv-kernel ]; then
    echo /var/cache/yorv-kernel
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/yorv-kernel"
  fi
}

# The newest whole kernel in a cache folder, as its folder; nothing when
# none is. The caller holds the cache's lock.
newest_cached_debian_kernel() {
  local entry
  for entry in "$1"/linux-image-6.1.0-*-amd64_*; do
    if [ -f "$entry/ready" ]; then echo "$entry"; fi
  done | sort -V | tail -n 1
}

# The newest whole kernel in the cache, read under the cache's lock shared,
# so that a setup fetching a newer one beside it never deletes the folder
# while it is read; nothing when none is. A caller that goes on to read the
# kernel's files holds the lock itself (lock_debian_kernel_cache).
cached_debian_kernel() {
  local cache
  cache="$(debian_kernel_cache)"
  [ -d "$cache" ] || return 0
  if [ -f "$cache/.lock" ]; then
    { flock -s 9 && newest_cached_debian_kernel "$cache"; } 9<"$cache/.lock"
  else
    newest_cached_debian_kernel "$cache"
  fi
}

# Takes the cache's lock shared until the caller closes the descriptor it
# names in debian_kernel_cache_lock: the kernels in the cache stay while it
# is held.
lock_debian_kernel_cache() {
  local cache
  cache="$(debian_kernel_cache)"
  install -d -m 0755 "$cache"
  exec {debian_kernel_cache_lock}>>"$cache/.lock"
  flock -s "$debian_kernel_cache_lock"
}

# The newest linux-image-6.1.0-<abi>-amd64 in apt's package lists, with the
# version apt would take, as "<package>_<version>"; nothing when the lists
# hold none.
newest_debian_kernel_package() {
  local package version
  package="$(apt-cache pkgnames linux-image-6.1.0- 2>/dev/null |
    grep -E '^linux-image-6\.1\.0-[0-9]+-amd64$' | sort -V | tail -n 1 || true)"
  [ -n "$package" ] || return 0
  version="$(apt-cache policy "$package" 2>/dev/null | sed -n 's/^ *Candidate: //p')"
  if [ -n "$version" ] && [ "$version" != "(none)" ]; then echo "${package}_${version}"; fi
}

# Fetches the package "<package>_<version>" into a folder.
download_debian_kernel() {
  (cd "$1" && apt-get download -qq "${2%%_*}=${2#*_}" >/dev/null 2>&1)
}

# Makes sure the cache holds the newest kernel apt offers (as root: it may
# refresh apt's lists). Where apt cannot give it (no network), a kernel
# already in the cache does. Prints one line when it fetched or fell back;
# fails, saying nothing, only when no kernel is there at all.
fetch_debian_kernel() {
  local cache wanted package scratch entry
  cache="$(debian_kernel_cache)"
  install -d -m 0755 "$cache"
  # Runs beside each other fetch one copy.
  exec 9>>"$cache/.lock"
  flock 9
  wanted="$(newest_debian_kernel_package)"
  if [ -z "$wanted" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    wanted="$(newest_debian_kernel_package)"
  fi
  if [ -n "$wanted" ] && [ ! -f "$cache/$wanted/ready" ]; then
    scratch="$(mktemp -d "$cache/.fetch.XXXXXX")"
    # apt fetches as its own unprivileged user where that user may write.
    if id -u _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then chown _apt "$scratch"; fi
    # Lists older than the mirror name a file it no longer has: once
    # refreshed, they may name a newer kernel as well.
    if ! download_debian_kernel "$scratch" "$wanted" && [ "$(id -u)" -eq 0 ] && apt-get update -qq >/dev/null 2>&1; then
      wanted="$(newest_debian_kernel_package)"
      [ -n "$wanted" ] && download_debian_kernel "$scratch" "$wanted" || true
    fi
    package="${wanted%%_*}"
    local deb
    deb="$(find "$scratch" -maxdepth 1 -name "${package}_*.deb" -print -quit)"
    if [ -n "$deb" ] && dpkg-deb -x "$deb" "$scratch/unpacked" && [ -n "$(ls "$scratch"/unpacked/boot/vmlinuz-* 2>/dev/null)" ]; then
      rm -rf "${cache:?}/$wanted"
      mv "$scratch/unpacked" "$cache/$wanted"
      touch "$cache/$wanted/ready"
      echo "Debian 12's kernel $wanted fetched into $cache"
      # Older kernels are not booted again.
      for entry in "$cache"/linux-image-6.1.0-*-amd64_*; do
        [ "$entry" = "$cache/$wanted" ] || rm -rf "$entry"
      done
    fi
    rm -rf "$scratch"
  fi
  if [ -n "$wanted" ] && [ -f "$cache/$wanted/ready" ]; then
    exec 9>&-
    return 0
  fi
  entry="$(newest_cached_debian_kernel "$cache")"
  exec 9>&-
  if [ -n "$entry" ]; then
    echo "apt could not give Debian 12's newest kernel; the cached ${entry##*/} is booted"
    return 0
  fi
  return 1
}
