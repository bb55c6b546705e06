# The shell's registration against a real systemd --user, with the real
# programs of a bundle copied to stable places in a scratch home. Run by
# scripts/with-user-manager (as standard input of `bash -s`), which provides
# the manager, the home and YORV_STAGED_BUNDLE.
set -euo pipefail

bundle="${YORV_STAGED_BUNDLE:?run me through scripts/with-user-manager with YORV_USER_MANAGER_BUNDLE}"
id="$(sed -n '/<key>CFBundleIdentifier<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$bundle/Contents/Info.plist")"
build="$(sed -n '/<key>CFBundleVersion<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$bundle/Contents/Info.plist")"
log="$HOME/.local/share/$id/logs/shell.log"
helper_log="$HOME/.local/share/$id/logs/helper.log"
run="$HOME/.local/share/$id/run"
units="$HOME/.config/systemd/user"
service="$id.helper.service"
failures=0

fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
expect_contains() { # file text what
  if ! grep -qF -- "$2" "$1" 2>/dev/null; then fail "$3: no \"$2\" in $1"; cat "$1" >&2 2>/dev/null || true; fi
}
set_build() { # bundle build
  sed -i "/<key>CFBundleVersion<\/key>/{n;s/<string>.*<\/string>/<string>$2<\/string>/}" "$1/Contents/Info.plist"
}
count() { local n; n="$(grep -c -- "$1" "$2" 2>/dev/null)" || true; echo "${n:-0}"; } # text file
helper_pid() { systemctl --user show -p MainPID --value "$service"; }

# A quit that reached the helper asks it to stop, and returns before it has:
# it has stopped once the manager no longer calls its unit active.
wait_stopped() {
  local state=active
  for _ in $(seq 1 1200); do
    state="$(systemctl --user is-active "$service" 2>/dev/null || true)"
    case "$state" in inactive | failed) return 0 ;; esac
    sleep 0.1
  done
  fail "the helper the quit asked to stop is still $state"
}

# Starts the shell of a copy, waits until its first connection settled, keeps
# the helper's pid and program in `last_helper` and `last_helper_exe`, quits
# it and, when the quit asked the helper to stop, waits until it stopped (its
# socket starts it again on the next connection).
last_helper=0
last_helper_exe=""
open_shell() { # app
  local settle='initial helper identity: ' before asked
  local helpers="${log%/shell.log}/helper.log"
  before="$(count "$settle" "$log")"
  asked="$(count 'shutdown requested' "$helpers")"
  QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 "$1/Contents/MacOS/VeskYorvShell" >"$HOME/shell.out" 2>&1 &
  local pid=$! i
  for i in $(seq 1 600); do
    [ "$(count "$settle" "$log")" -gt "$before" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  last_helper="$(helper_pid)"
  last_helper_exe="$(readlink "/proc/$last_helper/exe" 2>/dev/null || true)"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "$(count 'shutdown requested' "$helpers")" -gt "$asked" ]; then wait_stopped; fi
}

# Has the manager start the registered helper, as a connection to its socket
# would (nothing when it runs), and waits until it listens; its pid.
start_helper() {
  local pid=0
  systemctl --user start "$service"
  # It reads its build when it starts: it is ready once it listens.
  for _ in $(seq 1 600); do
    pid="$(helper_pid)"
    [ "${pid:-0}" -gt 0 ] && grep -qF "helper[$pid] listening on the socket " "$helper_log" 2>/dev/null && break
    sleep 0.1
  done
  echo "${pid:-0}"
}

mkdir -p "$HOME/Apps" "$HOME/Other"
app="$HOME/Apps/Ombrel Viraro.app"
cp -a "$bundle" "$app"

echo "== 1: nothing registered; the shell registers, the manager starts the helper"
open_shell "$app"
expect_contains "$log" "initial helper identity: authenticated helper build $build answered; registration unchanged" "first launch"
# The window is painted before the first helper call.
shown="$(grep -n 'window shown (visible=.*, before any helper call)' "$log" | head -1 | cut -d: -f1)"
identity="$(grep -n 'initial helper identity: ' "$log" | head -1 | cut -d: -f1)"
[ -n "$shown" ] && [ -n "$identity" ] && [ "$shown" -lt "$identity" ] || fail "window shown after the first connection"
[ -f "$run/.background-item-asked" ] || fail "no asked marker"
[ "$(cat "$run/.background-item-helper" 2>/dev/null)" = "$app/Contents/MacOS/vesk-yorv-helper" ] || fail "helper marker: $(cat "$run/.background-item-helper" 2>/dev/null)"
[ "$(systemctl --user is-enabled "$service" 2>/dev/null)" = enabled ] || fail "service not enabled"
[ "$(stat -c %a "$units/$service")" = 600 ] || fail "unit file mode"
[ "${last_helper:-0}" -gt 0 ] || fail "no helper running"

echo "== 2: the registered copy's build raised under its running helper; the next shell repairs"
# The quit stopped the helper; the manager starts it again, so that it runs
# when the build is raised.
running_helper="$(start_helper)"
[ "${running_helper:-0}" -gt 0 ] || fail "the manager did not start the helper again"
new_build="$((build + 1))"
set_build "$app" "$new_build"
open_shell "$app"
expect_contains "$log" "registration repair allowed: " "repair"
detail="$(grep 'initial helper identity: ' "$log" | tail -1)"
case "$detail" in
  *"authenticated helper is from a different build; attempting registration repair"*"; authenticated matching helper answered") ;;
  *) fail "repair detail: $detail" ;;
esac
[ "$(head -1 "$run/.background-item-repaired" 2>/dev/null)" = "$new_build" ] || fail "repaired marker: $(cat "$run/.background-item-repaired" 2>/dev/null)"
[ "$(sed -n 2p "$run/.background-item-repaired")" = "the running helper came out of this bundle ($app/Contents/MacOS/vesk-yorv-helper)" ] || fail "repaired marker reason"
[ "$last_helper" != "$running_helper" ] || fail "the helper was not replaced"

echo "== 3: a second stable copy of another build may not take the registration"
other="$HOME/Other/Ombrel Viraro.app"
cp -a "$bundle" "$other"
set_build "$other" "$((build + 7))"
printf '\n# another build\n' >>"$other/Contents/MacOS/vesk-yorv-helper"
open_shell "$other"
expect_contains "$log" "registration repair refused: " "second copy"
set +e
"$other/Contents/MacOS/VeskYorvShell" --unregister >"$HOME/unregister.out" 2>"$HOME/unregister.err"
status=$?
set -e
[ "$status" = 3 ] || fail "second copy's --unregister exited $status"
expect_contains "$HOME/unregister.err" "Left the login item alone: " "second copy's --unregister"
grep -qF "ExecStart=\"$app/Contents/MacOS/vesk-yorv-helper\"" "$units/$service" || fail "the units no longer name the first copy"

echo "== 4: the registered bundle renamed under its helper; the next shell restarts it from the new place"
# The quit stopped the helper; it runs again when the bundle is renamed.
[ "$(start_helper)" -gt 0 ] || fail "the manager did not start the helper before the rename"
renamed="$HOME/Apps/Renamed Viraro.app"
mv "$app" "$renamed"
open_shell "$renamed"
expect_contains "$log" "initial helper identity: restarted the helper out of $renamed: authenticated helper build $new_build answered" "rename"
grep -qF "ExecStart=\"$renamed/Contents/MacOS/vesk-yorv-helper\"" "$units/$service" || fail "the units do not follow the renamed bundle"

echo "== 5: --unregister takes the registration and the helper away"
set +e
out="$("$renamed/Contents/MacOS/VeskYorvShell" --unregister)"
status=$?
set -e
[ "$status" = 0 ] || fail "--unregister exited $status"
[ "$out" = "registration: enabled -> not registered" ] || fail "--unregister said: $out"
[ ! -e "$units/$service" ] && [ ! -e "$units/$id.helper.socket" ] || fail "unit files left"
[ "$(systemctl --user is-active "$service" 2>/dev/null || true)" != active ] || fail "helper still running"

echo "== 6: with XDG_DATA_HOME set, the helper the manager starts runs in the shell's app home"
data="$HOME/elsewhere/data"
mkdir -p "$data"
listening_before="$(grep -c 'listening on the socket ' "$HOME/.local/share/$id/logs/helper.log" 2>/dev/null || true)"
export XDG_DATA_HOME="$data"
log="$data/$id/logs/shell.log"
open_shell "$renamed"
expect_contains "$log" "initial helper identity: authenticated helper build $new_build answered; registration unchanged" "first launch under XDG_DATA_HOME"
grep -qF "Environment=\"XDG_DATA_HOME=$data\"" "$units/$service" || fail "the service unit does not carry XDG_DATA_HOME"
expect_contains "$data/$id/logs/helper.log" "listening on the socket " "the helper under the manager"
systemctl --user show -p Environment --value "$service" | grep -qF "XDG_DATA_HOME=$data" \
  || fail "the manager does not give the helper XDG_DATA_HOME"
[ ! -e "$HOME/.local/share/$id/logs/helper.log" ] || [ "$(grep -c 'listening on the socket ' "$HOME/.local/share/$id/logs/helper.log")" = "$listening_before" ] \
  || fail "a helper ran in ~/.local/share"
"$renamed/Contents/MacOS/VeskYorvShell" --unregister >/dev/null || fail "--unregister under XDG_DATA_HOME"

echo "== 7: a copy in a folder whose name holds \$ and a space; the manager starts its helper from there"
dollar="$HOME/Co\$t \$HOME Apps/Ombrel Viraro.app"
mkdir -p "$(dirname "$dollar")"
cp -a "$bundle" "$dollar"
export XDG_DATA_HOME="$HOME/dollar/data"
log="$XDG_DATA_HOME/$id/logs/shell.log"
open_shell "$dollar"
expect_contains "$log" "initial helper identity: authenticated helper build $build answered; registration unchanged" "a copy in a \$ folder"
grep -qxF "ExecStart=\"$dollar/Contents/MacOS/vesk-yorv-helper\"" "$units/$service" || fail "the unit does not name the \$ folder as it is"
[ "$last_helper_exe" = "$dollar/Contents/MacOS/vesk-yorv-helper" ] || fail "the manager ran \"$last_helper_exe\" (pid $last_helper)"
"$dollar/Contents/MacOS/VeskYorvShell" --unregister >/dev/null || fail "--unregister of the copy in a \$ folder"

echo "== 8: a copy whose path holds a quote is not registered; the shell starts its helper itself"
quoted="$HOME/Bob's Apps/Ombrel Viraro.app"
mkdir -p "$(dirname "$quoted")"
cp -a "$bundle" "$quoted"
export XDG_DATA_HOME="$HOME/quoted/data"
log="$XDG_DATA_HOME/$id/logs/shell.log"
QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 "$quoted/Contents/MacOS/VeskYorvShell" >"$HOME/shell.out" 2>&1 &
shell=$!
for _ in $(seq 1 600); do
  [ "$(count 'listening on the socket ' "$XDG_DATA_HOME/$id/logs/helper.log")" -gt 0 ] && break
  kill -0 "$shell" 2>/dev/null || break
  sleep 0.1
done
own="$(sed -n 's/.*started the helper (pid \([0-9]*\)).*/\1/p' "$log" | tail -1)"
[ "$(readlink "/proc/${own:-0}/exe" 2>/dev/null || true)" = "$quoted/Contents/MacOS/vesk-yorv-helper" ] \
  || fail "the shell did not start the helper of the copy whose path holds a quote (pid ${own:-none})"
kill -TERM "$shell" 2>/dev/null || true
wait "$shell" 2>/dev/null || true
expect_contains "$log" "systemd cannot start a helper whose path holds a single quote ('); this shell starts the helper on " "a copy in a ' folder"
[ ! -e "$units/$service" ] && [ ! -e "$units/$id.helper.socket" ] || fail "units written for a path systemd cannot start"
# The quit asked it to stop.
if [ -n "$own" ]; then
  for _ in $(seq 1 1200); do kill -0 "$own" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$own" 2>/dev/null || fail "the helper the shell started (pid $own) did not stop at its quit"
fi
unset XDG_DATA_HOME

if [ "$failures" -gt 0 ]; then
  echo "--- shell log" >&2; cat "$log" >&2 || true
  exit 1
fi
echo "all registration scenarios passed"
