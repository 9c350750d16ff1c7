#!/usr/bin/env bash
# A staged suite checked and resolved under Wine prefixes that report
# Windows 2000, XP and 7: the module starts the agent by that version's
# path and the agent answers; modhost --diagnose names the path.
# The prefixes are copies of the build tree's own, made once per build tree
# (in parallel) and kept beside it.
# Usage: old_windows_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
. "$src/scripts/wine-env.sh"
tmp=$(mktemp -d)
pids=()
cleanup() {
  for version in win2k winxp win7; do
    WINEPREFIX="$build/wineprefix-$version" wineserver -k 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# The build tree's prefix first: the copies start from it.
corvid_wine_env "$build"
corvid_wine_prefix || { echo "FAIL: the build tree's Wine prefix" >&2; exit 1; }

# One prefix per version, made under a lock so that parallel runs wait.
make_prefix() {  # VERSION
  local prefix="$build/wineprefix-$1"
  [ -f "$prefix/.corvid-ready" ] && return 0
  (
    flock 9
    [ -f "$prefix/.corvid-ready" ] && exit 0
    rm -rf "$prefix"
    # Other tests may be using the source meanwhile: a temporary file that
    # goes away during the copy is no loss, the registry must be there.
    cp -a "$build/wineprefix" "$prefix" 2>/dev/null
    [ -f "$prefix/system.reg" ] && [ -f "$prefix/user.reg" ] || exit 1
    rm -f "$prefix/.corvid-ready"
    WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all winecfg -v "$1" >/dev/null 2>&1 || exit 1
    WINEPREFIX="$prefix" wineserver -w 2>/dev/null
    touch "$prefix/.corvid-ready"
  ) 9>"$prefix.lock"
}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_in() {  # TEXT NEEDLE WHAT
  case "$1" in *"$2"*) ;; *) fail "$3: no '$2' in: $1" ;; esac
}
expect_not_in() {  # TEXT NEEDLE WHAT
  case "$1" in *"$2"*) fail "$3: '$2' in: $1" ;; *) ;; esac
}

# One version: its own server, a suite on a channel of its own, a check,
# a resolve and the diagnosis. Output of each step in $tmp/VERSION.*.
run_version() {  # VERSION
  local version=$1
  export WINEPREFIX="$build/wineprefix-$version"
  wineserver -p
  wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
  local suite="$tmp/suite-$version"
  bash "$src/scripts/stage-suite.sh" "$build" "$suite" >/dev/null
  sed -i "s/^ServiceChannelName=.*/ServiceChannelName=CorvidOld${version}$$/" "$suite/install.cfg"
  sed -i 's/"DurationMs": [0-9]*/"DurationMs": 300/' "$suite/Vigilo.scenario.json"
  cd "$suite" || return 1
  # The resolve follows the check in the same instance, as the suite runs them.
  timeout 120 wine modhost.exe 'modules\CorvidRemote\CorvidRemoteModule.dll' --check --resolve </dev/null \
    >"$tmp/$version.run" 2>/dev/null
  timeout 120 wine modhost.exe --diagnose </dev/null >"$tmp/$version.diagnose" 2>/dev/null
  wineserver -k 2>/dev/null || true
}

for version in win2k winxp win7; do
  make_prefix "$version" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || fail "a Wine prefix could not be made"
done
[ $failures -eq 0 ] || exit 1

pids=()
for version in win2k winxp win7; do
  (run_version "$version") &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid"
done

for version in win2k winxp win7; do
  run=$(tr -d '\r' <"$tmp/$version.run" 2>/dev/null)
  check=${run%%Running resolve...*}
  resolve=${run#"$check"}
  expect_in "$resolve" "Running resolve..." "$version run"
  diagnose=$(tr -d '\r' <"$tmp/$version.diagnose" 2>/dev/null)
  expect_in "$check" "Answered by the agent" "$version check"
  # The result is printed once, after the resolve; the agent's log shows
  # that both requests reached it.
  requests=$(cat "$tmp/suite-$version/Vigilo.requests.log" 2>/dev/null)
  expect_in "$requests" '"ModuleRequest":1' "$version agent's log"
  expect_in "$requests" '"ModuleRequest":2' "$version agent's log"
  expect_in "$resolve" "Answered by the agent" "$version resolve"
  expect_in "$resolve" "Result text:    All problems resolved" "$version resolve"
  expect_in "$diagnose" "Everything the module needs holds." "$version diagnosis"
  case $version in
    win7)
      expect_in "$diagnose" "platform 500 version 6: the scheduled task" "$version start path"
      expect_in "$diagnose" 'with the "runas" verb' "$version start path"
      ;;
    *)
      expect_in "$diagnose" "platform 500 version 5: the Run-key entry" "$version start path"
      expect_not_in "$diagnose" "runas" "$version start path"
      ;;
  esac
done
echo "old Windows: $failures failures"
[ $failures -eq 0 ]
