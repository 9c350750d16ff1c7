#!/usr/bin/env bash
# Writes the .def an import library is made from: each export under the
# symbol a client's prototype asks for. A stdcall C export is listed with
# its @n decoration (the library strips it again to find the DLL's name);
# C++ names and undecorated exports stay as they are.
#   scripts/import-def.sh dll.def out.def
set -euo pipefail
awk '
  /^[ \t]*;/ || /^[ \t]*$/ { next }
  /^(LIBRARY|NAME)/ { print; next }
  /^EXPORTS/ { print; exports = 1; next }
  !exports { next }
  {
    sub(/;.*/, "")
    name = $1; ordinal = ""; data = ""
    if ($2 == "=" && name !~ /^\?/ && $3 ~ /^[A-Za-z_][A-Za-z0-9_]*@[0-9]+$/)
      name = $3
    for (i = 2; i <= NF; ++i) {
      if ($i ~ /^@[0-9]+$/) ordinal = " " $i
      if ($i == "DATA" || $i == "NONAME") data = data " " $i
    }
    print name ordinal data
  }' "$1" >"$2"
