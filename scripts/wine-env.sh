# Sourced by the scripts that run Windows programs: one quiet 32-bit Wine
# prefix owned by the build tree, no Mono/Gecko installers, no crash dialog.
# Usage: corvid_wine_env BUILD_DIR
corvid_wine_env() {
  export WINEPREFIX="$1/wineprefix"
  export WINEARCH=win32
  export WINEDEBUG="${CORVID_WINEDEBUG:--all}"
  export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
  unset DISPLAY
}

# Creates the prefix once; parallel test processes wait on the lock.
corvid_wine_prefix() {
  local ready="$WINEPREFIX/.corvid-ready"
  [ -f "$ready" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    [ -f "$ready" ] && exit 0
    WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || exit 1
    # No debugger is attached to a crashing test and no dialog is offered.
    WINEDEBUG=-all wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1
    WINEDEBUG=-all wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    touch "$ready"
  ) 9>"$WINEPREFIX.lock"
}
