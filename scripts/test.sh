#!/usr/bin/env bash
# Checks the formatting of the tracked C++ sources, then builds and runs every
# test: a plain build, then AddressSanitizer+UBSan and ThreadSanitizer builds,
# each in its own folder, then the fuzz harnesses briefly. Exits non-zero on
# the first failure. Set KX507_QUICK=1 to run the plain build only. The
# plain build is followed by the kernel rig (tests/vm/rig.py).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
# ccache keyed on paths relative to the clone: a second clone of the same tree
# (CI's) reuses what an earlier run compiled.
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR="$root" CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
fi

run_suite() { # name dir cmake-options...
    local name=$1 dir=$2; shift 2
    echo "=== $name: build ($dir)"
    scripts/build.sh "$dir" -DKX507_WERROR=ON "$@"
    echo "=== $name: test"
    ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$jobs" | tee "$dir/ctest.log"
    local count
    count=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log" | tail -n 1)
    passed=$((passed + ${count:-0}))
}
passed=0

echo "=== format: clang-format --dry-run over the tracked C++ sources"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

# Release: -O2 also enables the warnings that need optimisation.
run_suite "plain" build-ci -DCMAKE_BUILD_TYPE=Release
# The Debian package, once, from the plain build.
echo "=== package"
scripts/check-package.sh build-ci
# The kernel rig: the serial and USB links through real drivers in a QEMU
# guest, then the package above installed in a guest whose PID 1 is Debian's
# systemd (tests/vm), alone on the machine. Always in CI; KX507_VM=0 leaves it
# out of a run by hand.
if [ "${CI:-}" = "true" ] || [ "${KX507_VM:-1}" != "0" ]; then
    echo "=== kernel rig (tests/vm)"
    python3 tests/vm/rig.py build-ci | tee build-ci/vm-rig.log
    count=$(sed -n 's/^\([0-9]*\) passed, 0 failed$/\1/p' build-ci/vm-rig.log | tail -n 1)
    passed=$((passed + ${count:-0}))
fi
if [ "${KX507_QUICK:-0}" = "1" ]; then
    echo "tests: $passed passed, 0 failed"
    exit 0
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The sanitizer builds skip debug information: it doubles the compile time of
# the Qt code, and the sanitizers symbolise from the symbol table.
run_suite "address+undefined" build-asan -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-O1 -DKX507_SANITIZE=address

# Debian's Qt is not instrumented: its own copies, allocations and frees
# (interceptors called from Qt) are not checked, so its futex-based locking
# cannot give false reports. Every access of the program's own code still is.
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1"
run_suite "thread" build-tsan -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-O1 -DKX507_SANITIZE=thread

if [ -x scripts/fuzz.sh ]; then
    echo "=== fuzz"
    scripts/fuzz.sh "${KX507_FUZZ_SECONDS:-30}"
fi
echo "=== all suites passed"
echo "tests: $passed passed, 0 failed"
