#!/usr/bin/env bash
# The DLL's real-time sections: code, constants and data each in a section of its own, and the
# real-time path, its thunk, the class's virtual tables, interface map and interface identifier
# and the registration record inside them, as the link's map file places them.
# Usage: dll_realtime_sections_test.sh OBJDUMP DLL MAP
set -euo pipefail
objdump=$1
dll=$2
map=$3
source "$(dirname "$0")/check.sh"

# name size vma flags, for each section of the shipped image
sections=$("$objdump" -h "$dll" | awk '/^ *[0-9]+ /{name=$2; size=$3; vma=$4; getline; print name, size, vma, $0}')
section_field() { awk -v n="$1" -v f="$2" '$1 == n {print $f}' <<<"$sections"; }

declare -A flags=([.rtcode]="READONLY, CODE" [.rtconst]="READONLY, DATA" [.rtdata]="DATA")
for name in .rtcode .rtconst .rtdata; do
  line=$(awk -v n="$name" '$1 == n' <<<"$sections")
  check "$name is in the image" '[ -n "$line" ]'
  check "$name holds ${flags[$name]} ($line)" '[[ "$line" == *"${flags[$name]}"* ]]'
  # The map belongs to this image: it puts the section where the image has it.
  mapped=$(awk -v n="$name" '$1 == n && $2 ~ /^0x/ {print $2; exit}' "$map")
  check "$name: the map's address ($mapped) is the image's" \
    '[ -n "$mapped" ] && (( mapped == 16#$(section_field "$name" 3) ))'
done

# section | symbol as the map names it (demangled), at the start of its line's name
expectations=(
  ".rtcode|CTovanQEL2APO::APOProcess(unsigned int, APO_CONNECTION_PROPERTY**, unsigned int, APO_CONNECTION_PROPERTY**)"
  ".rtcode|non-virtual thunk to CTovanQEL2APO::APOProcess(unsigned int, APO_CONNECTION_PROPERTY**, unsigned int, APO_CONNECTION_PROPERTY**)"
  ".rtcode|CTovanQEL2APO::BufferAndProcess(float*, float const*, unsigned int)"
  ".rtconst|vtable for CTovanQEL2APO"
  ".rtconst|vtable for ATL::CComObject<CTovanQEL2APO>"
  ".rtconst|vtable for ATL::CComContainedObject<CTovanQEL2APO>"
  ".rtconst|vtable for ATL::CComAggObject<CTovanQEL2APO>"
  ".rtconst|CTovanQEL2APO::_GetEntries()::_entries"
  ".rtconst|IID_ITovanQEL2APO"
  ".rtdata|g_RegistrationProperties"
)
for entry in "${expectations[@]}"; do
  name=${entry%%|*}
  symbol=${entry#*|}
  addresses=$(awk -v s="$symbol" '$1 ~ /^0x/ && NF >= 2 {
      rest = $0; sub(/^[ \t]*0x[0-9a-f]+[ \t]+/, "", rest); if (rest == s) print $1 }' "$map")
  count=$(grep -c . <<<"$addresses" || true)
  check "$symbol: one address in the map (found $count)" '[ "$count" -eq 1 ]'
  [ "$count" -eq 1 ] || continue
  start=$((16#$(section_field "$name" 3)))
  end=$((start + 16#$(section_field "$name" 2)))
  check "$symbol lies in $name" '(( addresses >= start && addresses < end ))'
done

echo "dll realtime sections (name, bytes in hex): $(awk '$1 ~ /^\.rt/ {printf "%s %s  ", $1, $2}' <<<"$sections")"
finish
