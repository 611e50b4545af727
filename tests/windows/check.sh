# The counted checks of the DLL's image tests, sourced by them: `check WHAT CONDITION` evaluates the
# condition and reports WHAT when it fails; `finish` prints the counts and fails when any check did.
passed=0
failed=0
check() {
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
