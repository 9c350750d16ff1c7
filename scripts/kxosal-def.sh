#!/usr/bin/env bash
# Appends the KxOSAL symbols of the built objects that the module's .def
# does not list yet, at the next free ordinals. Existing entries and their
# ordinals are never touched. Data symbols are marked DATA.
#   scripts/kxosal-def.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
def=$root/src/module/CorvidRemoteModule.def
objects=$(find "$build/src/CMakeFiles/corvid_objects.dir/osal" -name '*.obj' | sort)
[ -n "$objects" ] || { echo "no osal objects under $build; build first" >&2; exit 1; }

# Defined external symbols; i686 C symbols carry a leading underscore.
# Internals of the library (the block pools, namespace detail, the list's
# compiler-generated node members) stay out.
i686-w64-mingw32-nm -g --defined-only $objects |
  awk 'NF == 3 { print $2, $3 }' |
  sed -n 's/^\([A-Za-z]\) _\(_Z.*6KxOSAL.*\)$/\1 \2/p' |
  grep -v -e '17KxStringBlockPool' -e 'KxStringList4Node' -e '6KxOSAL6detail' |
  sort -u -k2,2 >"$build/kxosal-symbols.txt"

next=$(awk '{ for (i = 1; i <= NF; ++i) if ($i ~ /^@[0-9]+$/) { n = substr($i, 2) + 0; if (n > max) max = n } }
            END { print max + 1 }' "$def")
added=0
while read -r type name; do
  if ! awk -v n="$name" '$1 == n { found = 1 } END { exit !found }' "$def"; then
    case $type in
      T|t) echo "$name @$next" >>"$def" ;;
      *)   echo "$name @$next DATA" >>"$def" ;;
    esac
    next=$((next + 1))
    added=$((added + 1))
  fi
done <"$build/kxosal-symbols.txt"
echo "added $added KxOSAL exports to $(basename "$def")"
