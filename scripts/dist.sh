#!/usr/bin/env bash
# Lays out a release from the release build tree:
#   OUT/suite/   the staged suite (as stage-suite.sh lays it out) without the
#                stand-in agent, stripped, rly_ipc32.dll signed
#   OUT/testkit/ the stand-in agent Vigilo.exe and its sample scenario, to be
#                copied into a suite's folder for tests and demonstrations;
#                signed only with the build's test certificate, never with
#                CORVID_SIGN_CERT: a program that answers anything must not
#                carry a release signature
#   OUT/sdk/     include/, lib/ (import libraries), def/, the interface READMEs
#   OUT/debug/   one NAME.debug per program and library (debug link in each)
#   OUT/CorvidRemoteModule-VERSION-{suite,testkit,sdk,debug}.zip
# Usage: dist.sh BUILD_DIR OUT
# Signing: the build's test certificate, unless CORVID_SIGN_CERT (PEM
# certificate, optionally followed by its chain) and CORVID_SIGN_KEY (PEM
# private key) name a real pair; both or neither must be set.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
out=$2
bin="$build/bin"
lib="$build/lib"
objcopy=i686-w64-mingw32-objcopy

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "dist: no project version in $build/CMakeCache.txt" >&2; exit 1; }

if [ -n "${CORVID_SIGN_CERT:-}" ] || [ -n "${CORVID_SIGN_KEY:-}" ]; then
  [ -f "${CORVID_SIGN_CERT:-}" ] && [ -f "${CORVID_SIGN_KEY:-}" ] ||
    { echo "dist: CORVID_SIGN_CERT and CORVID_SIGN_KEY must both name existing files" >&2; exit 1; }
  sign_args=(-certs "$CORVID_SIGN_CERT" -key "$CORVID_SIGN_KEY")
  signer="the certificate in CORVID_SIGN_CERT"
else
  sign_args=()
  signer="the build's test certificate"
fi
certs="$build/fixtures/signing/certs"
test_sign_args=(-certs "$certs/trusted.pem" -key "$certs/trusted.key" -ac "$certs/ca.pem")
[ ${#sign_args[@]} -gt 0 ] || sign_args=("${test_sign_args[@]}")

rm -rf "$out"
mkdir -p "$out"
suite="$out/suite"
bash "$root/scripts/stage-suite.sh" "$build" "$suite" >/dev/null
# The stager copies the signing fixture: ship the library itself, signed below.
cp "$bin/rly_ipc32.dll" "$suite/modules/common/rly_ipc32.dll"
# The stand-in agent is a test tool: its own kit, out of the release suite.
testkit="$out/testkit"
mkdir -p "$testkit"
mv "$suite/Vigilo.exe" "$suite/Vigilo.scenario.json" "$testkit/"

# Debug information and symbols apart, a link to them in each file; signing comes last so
# that nothing changes a signed file.
mkdir -p "$out/debug"
while IFS= read -r -d '' file; do
  name=$(basename "$file")
  "$objcopy" --only-keep-debug "$file" "$out/debug/$name.debug"
  "$objcopy" --strip-all --add-gnu-debuglink="$out/debug/$name.debug" "$file"
done < <(find "$suite" "$testkit" -type f \( -name '*.dll' -o -name '*.exe' \) -print0)

sign() {  # FILE ARGS...
  local file=$1
  shift
  # The build signs Vigilo.exe with the test certificate; it is signed again
  # from a clean copy.
  osslsigncode remove-signature -in "$file" -out "$file.unsigned" >/dev/null 2>&1 || cp "$file" "$file.unsigned"
  osslsigncode sign "$@" -h sha256 -n "$(basename "$file" | sed 's/\.[^.]*$//')" \
    -in "$file.unsigned" -out "$file.signed" >/dev/null
  rm -f "$file.unsigned"
  mv "$file.signed" "$file"
}
sign "$suite/modules/common/rly_ipc32.dll" "${sign_args[@]}"
sign "$testkit/Vigilo.exe" "${test_sign_args[@]}"

bash "$root/scripts/sdk.sh" "$version" "$out/sdk"

base="CorvidRemoteModule-$version"
for part in suite testkit sdk debug; do
  (cd "$out" && cmake -E tar cf "$base-$part.zip" --format=zip "$part")
done
echo "Release $version laid out in $out (rly_ipc32.dll signed with $signer; the test kit's Vigilo.exe with the build's test certificate):"
(cd "$out" && ls -1 ./*.zip)
