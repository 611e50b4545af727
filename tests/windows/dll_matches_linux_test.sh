#!/usr/bin/env bash
# The DLL's output against the Linux build's for the same inputs and settings (-100 dB).
# Usage: dll_matches_linux_test.sh "WINE-RUN;PREFIX" LINUX_TWIN WINDOWS_TWIN DLL FILE
set -euo pipefail
IFS=';' read -r -a run <<<"$1"
linux_twin=$2
windows_twin=$3
dll=$4
file=$5
if [ ! -x "$linux_twin" ]; then
  echo "FAILED: no Linux twin at $linux_twin (build the release preset first)"
  exit 1
fi
rm -f "$file"
"$linux_twin" --write "$file"
"${run[@]}" "$windows_twin" --check "Z:${file//\//\\}" --dll "Z:${dll//\//\\}"
