#!/usr/bin/env bash
# Builds the `asan` preset (AddressSanitizer and UBSan over the project's own code) into build-asan/ and
# runs the chosen tests there; arguments go to ctest, e.g. `tools/asan.sh -L integration -j2` or
# `tools/asan.sh -R SessionEnd`. Every AddressSanitizer report, also one from an agent a test started,
# is written to build-asan/sanitizer-reports/ (UBSan's: see below); the script fails when there is one,
# even if the tests passed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
reports="$root/build-asan/sanitizer-reports"

cmake --preset asan >/dev/null
cmake --build --preset asan -- -j3

rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error: a report ends the process, so a test sees it as a failure rather than a line in a log.
# fast_unwind_on_malloc=0: GLib and GStreamer have no frame pointers, and without the full stack of an
# allocation the suppressions below could not tell their leaks from ours.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:log_path=$reports/asan:log_exe_name=1"
export LSAN_OPTIONS="suppressions=$root/tools/asan/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/tools/asan/ubsan.supp:log_path=$reports/ubsan:log_exe_name=1"

status=0
ctest --test-dir build-asan --output-on-failure "$@" || status=$?

# UBSan, built in together with ASan, writes to standard error whatever log_path says; its reports end
# the process (halt_on_error), and what the tests printed of them is in ctest's full log.
grep -n "runtime error:" build-asan/Testing/Temporary/LastTest.log >"$reports/ubsan-in-test-output" ||
  rm -f "$reports/ubsan-in-test-output"

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports in $reports:"
  for f in "$reports"/*; do
    echo "== $f"
    head -n 40 "$f"
  done
  status=1
fi
exit "$status"
