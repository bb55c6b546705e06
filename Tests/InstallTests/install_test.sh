#!/usr/bin/env bash
# Installs the build into a scratch prefix whose path needs quoting and checks
# the desktop entry, the shell's link and the bundle's own links; then
# uninstalls that copy, never opened, in a scratch home without a session bus
# and checks that the entry and the link went with the bundle.
set -euo pipefail
build="$1"
id="$2"
name="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/a prefix with \$dollar and \"quote\""
cmake --install "$build" --prefix "$prefix" >/dev/null

entry="$prefix/share/applications/$id.desktop"
desktop-file-validate "$entry"
shell="$prefix/lib/$name.app/Contents/MacOS/VeskYorvShell"
escaped="${shell//\\/\\\\\\\\}"
escaped="${escaped//\"/\\\\\"}"
escaped="${escaped//\$/\\\\\$}"
expected="Exec=env __CFBundleIdentifier=$id \"$escaped\""
grep -qxF "$expected" "$entry" || { echo "unexpected Exec line:"; grep '^Exec=' "$entry"; echo "wanted: $expected"; exit 1; }
grep -qxF "Type=Application" "$entry"
grep -qxF "Name=$name" "$entry"

[ -L "$prefix/bin/VeskYorvShell" ] || { echo "bin/VeskYorvShell is not a link"; exit 1; }
[ "$(readlink -f "$prefix/bin/VeskYorvShell")" = "$(readlink -f "$shell")" ] || { echo "bin link points elsewhere"; exit 1; }
for program in VeskYorvShell vesk-yorv-helper vesk-mcp; do
  [ -x "$prefix/lib/$name.app/Contents/MacOS/$program" ] || { echo "missing $program"; exit 1; }
done
[ -L "$prefix/lib/$name.app/Contents/Resources/payload/certifi-cacert.pem" ] || { echo "certifi link not kept"; exit 1; }
[ -f "$prefix/lib/$name.app/Contents/Resources/payload/mcp_server.py" ]
[ -f "$prefix/lib/$name.app/Contents/Info.plist" ]

# Another program's entry and link beside them stay.
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n' > "$prefix/share/applications/other.desktop"
ln -s "../lib/Other.app/Contents/MacOS/VeskYorvShell" "$prefix/bin/other"
home="$scratch/home"
mkdir -p "$home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
out="$(env -i HOME="$home" XDG_RUNTIME_DIR="$scratch/runtime" PATH=/usr/bin:/bin \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" "$shell" --uninstall --skip-export)" ||
  { echo "the uninstall of the installed copy failed:"; echo "$out"; exit 1; }
[ ! -e "$prefix/lib/$name.app" ] || { echo "the bundle is still there"; exit 1; }
[ ! -e "$entry" ] || { echo "the desktop entry is still there"; exit 1; }
[ ! -L "$prefix/bin/VeskYorvShell" ] || { echo "the bin link is still there"; exit 1; }
grep -qxF "removed      $entry" <<<"$out" || { echo "the uninstall did not say it removed the entry:"; echo "$out"; exit 1; }
[ -f "$prefix/share/applications/other.desktop" ] && [ -L "$prefix/bin/other" ] || { echo "another program's files went"; exit 1; }
echo "installed and validated under $prefix, and uninstalled with its entry and link"
