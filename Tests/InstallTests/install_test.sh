#!/usr/bin/env bash
# Installs the build into a scratch prefix whose path needs quoting and checks
# the desktop entry, the shell's link and the bundle's own links.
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
echo "installed and validated under $prefix"
