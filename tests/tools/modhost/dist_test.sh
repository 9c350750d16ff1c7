#!/usr/bin/env bash
# ./run dist into a temporary folder; the zipped suite, unzipped elsewhere,
# diagnosed and driven with its own modhost.exe under Wine.
# Usage: dist_test.sh SOURCE_DIR TEST_BUILD_DIR
set -uo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_in() {  # TEXT NEEDLE WHAT
  case "$1" in *"$2"*) ;; *) fail "$3: no '$2' in: $1" ;; esac
}

version=$(sed -n 's/^project(CorvidRemoteModule VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version in the top CMakeLists.txt"

out="$tmp/dist"
if ! "$src/run" dist "$out" >"$tmp/dist.log" 2>&1; then
  cat "$tmp/dist.log" >&2
  echo "FAIL: ./run dist" >&2
  exit 1
fi

# One archive of each part, named with the project's version.
for part in suite testkit sdk debug; do
  zip="$out/CorvidRemoteModule-$version-$part.zip"
  [ -f "$zip" ] || { fail "missing $zip"; continue; }
  (cd "$out" && cmake -E tar tf "$zip") >"$tmp/$part.list" || fail "$zip does not list"
done
grep -qx "suite/Vigilo.exe" "$tmp/suite.list" && fail "the release suite holds the stand-in agent"
for entry in testkit/Vigilo.exe testkit/Vigilo.scenario.json; do
  grep -qx "$entry" "$tmp/testkit.list" || fail "testkit zip lacks $entry"
done
for entry in suite/modhost.exe suite/ExceptionHandler32.dll suite/ShLogger.dll suite/ShStyler.dll \
  suite/install.cfg suite/product.cfg suite/language/Texts.ini suite/modules/common/rly_ipc32.dll \
  suite/modules/CorvidRemote/CorvidRemoteModule.dll; do
  grep -qx "$entry" "$tmp/suite.list" || fail "suite zip lacks $entry"
done
for entry in sdk/include/CorvidRemoteModule.h sdk/include/RelayIpc.h sdk/include/ExceptionHandler32.h \
  sdk/include/KxOSAL/KxString.h sdk/include/KxOSAL/KxOSAL.h sdk/include/KxOSAL/KxOSALConfig.h \
  sdk/lib/CorvidRemoteModule.dll.a sdk/lib/rly_ipc32.dll.a sdk/lib/ExceptionHandler32.dll.a \
  sdk/lib/CorvidRemoteModule.lib sdk/lib/rly_ipc32.lib sdk/lib/ExceptionHandler32.lib \
  sdk/lib/cmake/CorvidRemoteModule/CorvidRemoteModuleConfig.cmake \
  sdk/lib/cmake/CorvidRemoteModule/CorvidRemoteModuleConfigVersion.cmake \
  sdk/def/CorvidRemoteModule.def sdk/def/rly_ipc32.def \
  sdk/def/ExceptionHandler32.def sdk/docs/README.md sdk/docs/rly_ipc32.md; do
  grep -qx "$entry" "$tmp/sdk.list" || fail "sdk zip lacks $entry"
done
# The SDK's documentation stands alone: nothing points into the source tree.
sdk_docs=$(cat "$out/sdk/docs/README.md")
for needle in "783" "block the calling thread" '`parameter`' "elevated" "0xC0000135" "| 5 | local check running |"; do
  expect_in "$sdk_docs" "$needle" "the SDK's README"
done
case "$sdk_docs" in *src/*|*scripts/*|*tools/demo*|*Troubleshooting*) fail "the SDK's README points outside the SDK" ;; esac
for name in CorvidRemoteModule.dll rly_ipc32.dll ExceptionHandler32.dll ShLogger.dll ShStyler.dll Vigilo.exe modhost.exe; do
  grep -qx "debug/$name.debug" "$tmp/debug.list" || fail "debug zip lacks $name.debug"
done

unzipped="$tmp/unzipped"
mkdir -p "$unzipped"
for part in suite testkit sdk debug; do
  (cd "$unzipped" && cmake -E tar xf "$out/CorvidRemoteModule-$version-$part.zip") || fail "unzip $part"
done
suite="$unzipped/suite"
# The test kit's agent goes into the suite's folder, as its README says.
cp "$unzipped/testkit/Vigilo.exe" "$unzipped/testkit/Vigilo.scenario.json" "$suite/"
module="$suite/modules/CorvidRemote/CorvidRemoteModule.dll"

# Shipped files carry no debug information, only the link to theirs, and
# the split-off file resolves an address of the module to its source.
headers=$(i686-w64-mingw32-objdump -h "$module")
case "$headers" in *.debug_info*) fail "the shipped module still holds its debug information" ;; esac
expect_in "$headers" ".gnu_debuglink" "the module's sections"
i686-w64-mingw32-objcopy --dump-section .gnu_debuglink="$tmp/link" "$module" "$tmp/module-copy" ||
  fail "no debug link to dump"
expect_in "$(tr -d '\0' <"$tmp/link" | head -c 28)" "CorvidRemoteModule.dll.debug" "the debug link"
address=$(i686-w64-mingw32-nm "$unzipped/debug/CorvidRemoteModule.dll.debug" | awk '$3 == "_CreateInstanceOfModule@0" {print $1}')
[ -n "$address" ] || fail "no CreateInstanceOfModule in the module's debug file"
expect_in "$(i686-w64-mingw32-addr2line -e "$unzipped/debug/CorvidRemoteModule.dll.debug" "0x$address")" \
  "Exports.cpp" "the crash address lookup"
# Stripped whole: no symbol table left in what ships.
for file in "$module" "$suite/modhost.exe" "$suite/ExceptionHandler32.dll"; do
  [ -z "$(i686-w64-mingw32-nm "$file" 2>/dev/null)" ] || fail "$(basename "$file") still holds its symbols"
done
# The README's example crash address lies inside the shipped module.
readme_address=$(sed -n 's/.*addr2line -e debug\/CorvidRemoteModule.dll.debug -f -C \(0x[0-9a-f]*\).*/\1/p' "$src/README.md")
base=$(i686-w64-mingw32-objdump -p "$module" | awk '$1 == "ImageBase" {print $2}')
span=$(i686-w64-mingw32-objdump -p "$module" | awk '$1 == "SizeOfImage" {print $2}')
if [ -z "$readme_address" ] || [ -z "$base" ] || [ -z "$span" ]; then
  fail "no example address in the README or no image range of the module"
elif [ $((readme_address)) -lt $((0x$base)) ] || [ $((readme_address)) -ge $((0x$base + 0x$span)) ]; then
  fail "the README's example address $readme_address is outside the module (0x$base + 0x$span)"
fi

# Signed with the release tree's test certificate by default.
ca="$src/build-release/fixtures/signing/certs/ca.pem"
for file in "$suite/modules/common/rly_ipc32.dll" "$suite/Vigilo.exe"; do
  expect_in "$(osslsigncode verify -CAfile "$ca" -in "$file" 2>&1)" "Succeeded" "signature of $(basename "$file")"
done
expect_in "$(osslsigncode verify -CAfile "$ca" -in "$suite/Vigilo.exe" 2>&1)" "Fixture TREVAMO" "the test kit's signer"
for file in "$module" "$suite/modhost.exe"; do
  expect_in "$(osslsigncode verify -CAfile "$ca" -in "$file" 2>&1)" "No signature found" "$(basename "$file")"
done

# The suite as unzipped, judged and driven under Wine by its own host.
cd "$suite"
report=$("$src/scripts/wine-run" "$build" modhost.exe --diagnose --json 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "modhost --diagnose ended with $rc: $report"
expect_in "$report" '"ok":true' "the diagnosis"
expect_in "$report" '{"check":"IPC library","verdict":"ok"' "the diagnosis"
expect_in "$report" '{"check":"agent","verdict":"ok","detail":' "the diagnosis"
expect_in "$report" '{"check":"check","verdict":"ok","detail":"answered in' "the diagnosis"

result=$("$src/scripts/wine-run" "$build" modhost.exe 'modules\CorvidRemote\CorvidRemoteModule.dll' --check --json 2>/dev/null)
rc=$?
[ $rc -eq 0 ] || fail "modhost --check ended with $rc: $result"
for expected in '"title":"Remote maintenance check"' '"resultText":"2 problems found"' '"state":0' '"cancelled":false'; do
  expect_in "$result" "$expected" "the zipped module's check"
done
cd "$tmp"

# A MinGW C host built against the unzipped SDK through its CMake package,
# linked to all three DLLs by import, run from the installed layout.
consumer="$tmp/sdk-consumer"
if cmake -S "$src/tests/tools/modhost/sdk-consumer" -B "$consumer" -G Ninja \
     -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake" -DCMAKE_PREFIX_PATH="$unzipped/sdk" \
     >"$tmp/consumer.log" 2>&1 && cmake --build "$consumer" >>"$tmp/consumer.log" 2>&1; then
  host_dir="$suite/modules/CorvidRemote"
  cp "$consumer/sdk_host.exe" "$host_dir/"
  cd "$host_dir"
  # Beside the module but without the suite's folders on the search path the
  # loader refuses the host (0xC0000135: a DLL not found), as the SDK says.
  WINEPATH= "$src/scripts/wine-run" "$build" sdk_host.exe >"$tmp/host.out" 2>&1
  rc=$?
  [ $rc -eq 53 ] || fail "the host without the suite on the path ended with $rc, not 0xC0000135's 53: $(cat "$tmp/host.out")"
  winpath="Z:$(echo "$suite" | tr / '\\');Z:$(echo "$suite/modules/common" | tr / '\\')"
  host_out=$(WINEPATH="$winpath" "$src/scripts/wine-run" "$build" sdk_host.exe 2>&1)
  rc=$?
  [ $rc -eq 0 ] || fail "the SDK host ended with $rc: $host_out"
  expect_in "$host_out" "sdk host: all checks passed" "the SDK host"
  cd "$tmp"
else
  fail "the SDK consumer did not configure and build: $(tail -20 "$tmp/consumer.log")"
fi

# A real certificate comes from the two variables, never half of them.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/real.key" -out "$tmp/real.pem" -days 2 \
  -subj "/O=Trevamo Release/CN=Trevamo Release Signing" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
CORVID_SIGN_CERT="$tmp/real.pem" bash "$src/scripts/dist.sh" "$src/build-release" "$tmp/half" >/dev/null 2>&1 &&
  fail "dist.sh signed with a certificate and no key"
CORVID_SIGN_CERT="$tmp/real.pem" CORVID_SIGN_KEY="$tmp/real.key" \
  bash "$src/scripts/dist.sh" "$src/build-release" "$tmp/real" >/dev/null 2>&1 || fail "dist.sh with a real certificate"
expect_in "$(osslsigncode verify -CAfile "$tmp/real.pem" -in "$tmp/real/suite/modules/common/rly_ipc32.dll" 2>&1)" \
  "Trevamo Release Signing" "the library signed with the real certificate"
# The stand-in agent never carries the release signature.
[ -f "$tmp/real/suite/Vigilo.exe" ] && fail "the stand-in agent is in the really signed suite"
real_agent=$(osslsigncode verify -CAfile "$ca" -in "$tmp/real/testkit/Vigilo.exe" 2>&1)
expect_in "$real_agent" "Fixture TREVAMO" "the test kit's agent beside a real certificate"
case "$real_agent" in *"Trevamo Release Signing"*) fail "the stand-in agent carries the release signature" ;; esac

[ $failures -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "dist: all checks passed"
