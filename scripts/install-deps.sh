#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine, only when missing.
set -euo pipefail
packages=(cmake ninja-build g++-mingw-w64-i686-win32 gcc-mingw-w64-i686-win32
          wine wine32:i386 googletest osslsigncode openssl rapidjson-dev nlohmann-json3-dev
          fonts-roboto-unhinted
          clang lld llvm)  # the MSVC-mode client test and the SDK's .lib import libraries

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
