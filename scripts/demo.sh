#!/usr/bin/env bash
# Stages a suite under BUILD_DIR/suite and drives the module with modhost.exe.
# Usage: demo.sh BUILD_DIR [modhost arguments after the module path]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$1; shift
suite="$build/suite"
bash "$here/stage-suite.sh" "$build" "$suite"

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(--check)
cd "$suite"
echo "> modhost.exe modules\\CorvidRemote\\CorvidRemoteModule.dll ${args[*]}"
"$here/wine-run" "$build" modhost.exe 'modules\CorvidRemote\CorvidRemoteModule.dll' "${args[@]}"
