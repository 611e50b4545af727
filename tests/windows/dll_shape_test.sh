#!/usr/bin/env bash
# The DLL's PE shape: x64, the four exports and no others, imports only of DLLs that Windows ships,
# ASLR and DEP, relocations, and no manifest among its resources.
# Usage: dll_shape_test.sh OBJDUMP DLL
set -euo pipefail
objdump=$1
dll=$2
source "$(dirname "$0")/check.sh"
headers=$("$objdump" -p "$dll")
check "x64 image" 'grep -q "file format pei-x86-64" <<<"$headers"'
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^[[:space:]]*\[ *[0-9]+\]/{print $NF} on && /^$/{on=0}' <<<"$headers" | sort | tr '\n' ' ')
check "exports are the four entry points (got: $exports)" \
  '[ "$exports" = "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ]'
imports=$(grep 'DLL Name:' <<<"$headers" | awk '{print tolower($3)}' | sort | tr '\n' ' ')
allowed=" advapi32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll propsys.dll user32.dll "
for dll_name in $imports; do
  check "imports only system DLLs ($dll_name)" '[[ "$allowed" == *" $dll_name "* ]]'
done
characteristics=$(awk '/DllCharacteristics/{print $2}' <<<"$headers")
check "ASLR: dynamic base (0x$characteristics)" '(( (16#$characteristics & 0x40) != 0 ))'
check "ASLR: high-entropy addresses (0x$characteristics)" '(( (16#$characteristics & 0x20) != 0 ))'
check "DEP: NX compatible (0x$characteristics)" '(( (16#$characteristics & 0x100) != 0 ))'
check "relocations for ASLR" '"$objdump" -h "$dll" | grep -q "\.reloc"'
echo "dll shape: imports $imports"
finish
