#!/usr/bin/env bash
# Lays out the SDK: headers, import libraries for both linkers made from the
# .def files, the CMake package, the export lists and the documentation.
#   sdk.sh VERSION OUT
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=$1
sdk=$2
llvm_dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14) ||
  { echo "sdk: llvm-dlltool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

rm -rf "$sdk"
mkdir -p "$sdk/include" "$sdk/lib/cmake/CorvidRemoteModule" "$sdk/def" "$sdk/docs"
cp -r "$root/include/CorvidRemoteModule.h" "$root/include/RelayIpc.h" "$root/include/KxOSAL" "$sdk/include/"
cp "$root/companions/crashhandler/ExceptionHandler32.h" "$sdk/include/"
cp "$root/src/module/CorvidRemoteModule.def" "$root/companions/ipc/rly_ipc32.def" \
   "$root/companions/crashhandler/ExceptionHandler32.def" "$root/companions/logger/ShLogger.def" \
   "$root/companions/styler/ShStyler.def" "$sdk/def/"

# Each stdcall export under its decorated symbol (GetTitleOfModule@12),
# imported by the DLL's undecorated name. The MinGW library leaves out the
# MSVC C++ names, which MinGW's tools would cut at their first '@'.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for dll in CorvidRemoteModule rly_ipc32 ExceptionHandler32; do
  def=$sdk/def/$dll.def
  bash "$root/scripts/import-def.sh" "$def" "$work/$dll.def"
  "$llvm_dlltool" -m i386 -k -d "$work/$dll.def" -D "$dll.dll" -l "$sdk/lib/$dll.lib"
  grep -v '^?' "$work/$dll.def" >"$work/$dll.gnu.def"
  i686-w64-mingw32-dlltool -k -d "$work/$dll.gnu.def" -D "$dll.dll" -l "$sdk/lib/$dll.dll.a"
done

cp "$root/cmake/sdk/CorvidRemoteModuleConfig.cmake" "$sdk/lib/cmake/CorvidRemoteModule/"
sed -e "s/@VERSION@/$version/" -e "s/@MAJOR@/${version%%.*}/" "$root/cmake/sdk/CorvidRemoteModuleConfigVersion.cmake.in" \
  >"$sdk/lib/cmake/CorvidRemoteModule/CorvidRemoteModuleConfigVersion.cmake"

cp "$root/docs/sdk/README.md" "$sdk/docs/README.md"
cp "$root/companions/ipc/README.md" "$sdk/docs/rly_ipc32.md"
cp "$root/companions/crashhandler/README.md" "$sdk/docs/ExceptionHandler32.md"
cp "$root/tools/agent/README.md" "$sdk/docs/Vigilo.md"
