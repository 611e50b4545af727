#!/usr/bin/env bash
# regsvr32 and regsvr32 /u of the DLL under Wine, copied to a path with spaces, a quote, a percent
# sign and letters beyond ASCII; registry_check reads the registry between the steps and the
# plain-C client uses the class as registered. Then a registration that cannot write the APO key,
# and one whose type library cannot be registered.
# Usage: registration_test.sh "WINE-RUN;PREFIX" DLL REGISTRY_CHECK APO_CLIENT WORKDIR
set -euo pipefail
IFS=';' read -r -a run <<<"$1"
dll=$2
check=$3
client=$4
work=$5

dir="$work/O'Brien 100% sûr/Ünïcødé λ"
rm -rf "$work"
mkdir -p "$dir"
cp "$dll" "$dir/"
target="$dir/$(basename "$dll")"
# The Windows form of the path (Wine's Z: drive is the file system's root), as an installer gives it.
wintarget="Z:${target//\//\\}"

failed=0
passed=0
expect() {  # expect 0|fail WHAT COMMAND...
  local want=$1 what=$2
  shift 2
  local rc=0
  "${run[@]}" "$@" || rc=$?
  if { [ "$want" = 0 ] && [ "$rc" -eq 0 ]; } || { [ "$want" = fail ] && [ "$rc" -ne 0 ]; }; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what (exit code $rc)"
  fi
}

echo "== registration from: $wintarget"
expect 0 "a clean registry" "$check" clean
expect 0 "regsvr32" regsvr32 /s "$wintarget"
expect 0 "every entry written" "$check" registered "$wintarget"
expect 0 "a stale subkey under the class key" "$check" add-stale
expect 0 "regsvr32 a second time" regsvr32 /s "$wintarget"
expect 0 "the class key replaced whole" "$check" no-stale
expect 0 "every entry still there" "$check" registered "$wintarget"

echo "== the plain-C client of the registered class"
expect 0 "the C client" "$client"

echo "== regsvr32 /u"
expect 0 "regsvr32 /u" regsvr32 /s /u "$wintarget"
expect 0 "the entries are gone but the AppID ones" "$check" unregistered

echo "== a registration that cannot write the APO key"
expect 0 "a clean registry" "$check" clean
expect 0 "the APO key blocked" "$check" block-apo
expect fail "regsvr32 fails" regsvr32 /s "$wintarget"
expect 0 "nothing written" "$check" nothing
expect 0 "unblocked" "$check" unblock

echo "== a registration whose type library cannot be registered"
expect 0 "the type library key blocked" "$check" block-typelib
expect fail "regsvr32 fails" regsvr32 /s "$wintarget"
expect 0 "the APO entries undone, the scripts' entries left" "$check" after-typelib-failure
expect 0 "unblocked" "$check" unblock
expect 0 "a clean registry" "$check" clean

echo "registration: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
