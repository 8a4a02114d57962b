#!/usr/bin/env bash
# Builds and runs every test: a plain build, then AddressSanitizer+UBSan and
# ThreadSanitizer builds, each in its own folder, then the fuzz harnesses
# briefly. Exits non-zero on the first failure. Set KX507_QUICK=1 to run the
# plain build only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

run_suite() { # name dir cmake-options...
    local name=$1 dir=$2; shift 2
    echo "=== $name: build ($dir)"
    scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX507_WERROR=ON "$@"
    echo "=== $name: test"
    ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$jobs"
}

run_suite "plain" build-ci
if [ "${KX507_QUICK:-0}" = "1" ]; then
    exit 0
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite "address+undefined" build-asan -DKX507_SANITIZE=address

export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
run_suite "thread" build-tsan -DKX507_SANITIZE=thread

if [ -x scripts/fuzz.sh ]; then
    echo "=== fuzz"
    scripts/fuzz.sh "${KX507_FUZZ_SECONDS:-30}"
fi
echo "=== all suites passed"
