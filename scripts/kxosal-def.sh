#!/usr/bin/env bash
# Brings the KxOSAL exports of the module's .def up to date with the public
# headers: MSVC decorated names at the members' ordinals, g++ symbols for
# MinGW clients at the end, new members appended. Existing ordinals never
# move. Needs clang (both binary interfaces are read from the headers).
#   scripts/kxosal-def.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
names=$(mktemp)
trap 'rm -f "$names"' EXIT
"$root/scripts/kxosal-names.py" "$root/include" >"$names"
"$root/scripts/kxosal-def.py" "$root/src/module/CorvidRemoteModule.def" "$names" "$root/src/osal/KxMsvcAbi.cpp"
echo "$(basename "$root/src/module/CorvidRemoteModule.def"): $(grep -c '@' "$root/src/module/CorvidRemoteModule.def") exports"
