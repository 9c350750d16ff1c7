#!/usr/bin/env bash
# Lays out an installed suite from a build tree:
#   DEST/Vigilo.exe modhost.exe ExceptionHandler32.dll install.cfg product.cfg language/Texts.ini
#   DEST/modules/common/rly_ipc32.dll            (the trusted signed copy when the build made one)
#   DEST/modules/CorvidRemote/CorvidRemoteModule.dll
# Usage: stage-suite.sh BUILD_DIR DEST
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
dest=$2
bin="$build/bin"

rm -rf "$dest"
mkdir -p "$dest/language" "$dest/modules/common" "$dest/modules/CorvidRemote"

copy_if_built() {  # SOURCE DEST_FOLDER
  if [ -f "$1" ]; then cp "$1" "$2/"; else echo "stage-suite: $(basename "$1") not built yet, left out" >&2; fi
}

cp "$bin/modhost.exe" "$dest/"
copy_if_built "$bin/Vigilo.exe" "$dest"
copy_if_built "$bin/ExceptionHandler32.dll" "$dest"
cp "$root/tools/demo/install.cfg" "$root/tools/demo/product.cfg" "$dest/"
cp "$root/tools/demo/Texts.ini" "$dest/language/"
# The stand-in agent answers with the sample scenario.
cp "$root/tools/agent/sample.scenario.json" "$dest/Vigilo.scenario.json"

signed="$build/fixtures/signing/trusted/rly_ipc32.dll"
if [ -f "$signed" ]; then
  cp "$signed" "$dest/modules/common/"
else
  copy_if_built "$bin/rly_ipc32.dll" "$dest/modules/common"
fi
cp "$bin/CorvidRemoteModule.dll" "$dest/modules/CorvidRemote/"
for extra in ShLogger.dll ShStyler.dll; do
  [ -f "$bin/$extra" ] && cp "$bin/$extra" "$dest/"
done
echo "Suite staged in $dest"
