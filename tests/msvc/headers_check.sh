#!/usr/bin/env bash
# The public C headers under MSVC's rules (clang in MSVC mode, no platform
# headers but a stub of the few Win32 names) as C89, C99, C++98 and C++17,
# and under GCC's as before. Warnings count as failures.
#   headers_check.sh SOURCE_DIR
set -uo pipefail
src=$1
failures=0
headers=(include/CorvidRemoteModule.h include/RelayIpc.h companions/crashhandler/ExceptionHandler32.h)
for header in "${headers[@]}"; do
  for mode in "c c89" "c c99" "c++ c++98" "c++ c++17"; do
    set -- $mode
    if ! out=$(printf '#include "%s"\n' "$src/$header" |
               clang --target=i686-pc-windows-msvc -ffreestanding -x "$1" -std="$2" -Wall -Wextra -pedantic-errors \
                 -Werror -fsyntax-only -I "$src/include" -I "$src/tests/msvc/stub" - 2>&1); then
      echo "FAIL: $header as $2 under MSVC rules:"; echo "$out"; failures=$((failures + 1))
    fi
  done
  for mode in "c c99" "c++ c++20"; do
    set -- $mode
    if ! out=$(printf '#include "%s"\n' "$src/$header" |
               i686-w64-mingw32-gcc-win32 -x "$1" -std="$2" -Wall -Wextra -Werror -fsyntax-only -I "$src/include" - 2>&1); then
      echo "FAIL: $header as $2 under GCC:"; echo "$out"; failures=$((failures + 1))
    fi
  done
done
# The hostile case for the check itself: a GCC-only spelling must fail it.
if printf 'void __attribute__((stdcall)) f(void); int x = sizeof(_Bool);\n' |
   clang --target=i686-pc-windows-msvc -ffreestanding -x c -std=c89 -pedantic-errors -Werror -fsyntax-only - 2>/dev/null; then
  echo "FAIL: the C89 check accepts _Bool"; failures=$((failures + 1))
fi
[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "headers: all checks passed"
