#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS]: builds the libFuzzer harnesses with clang in
# build-fuzz and runs each for SECONDS (default 30), one at a time (each peaks
# near 1 GB). New finds go to build-fuzz/corpus/; the committed seeds in
# fuzz/corpus/ are read only. Where libFuzzer cannot be built, replays the
# committed corpus through plain builds of the harnesses (build-fuzz-replay)
# instead. Exits non-zero on a crash or a failed build.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
# name:corpus:max_len. Inputs stay a few frames long (a reply is at most 114
# bytes, a request 29 here; a Videohub request a few lines, its bounds shrunk to
# fit), so the time goes into many short inputs, and each
# harness gets a dictionary of its frame's tokens (fuzz/CORPUS.dict).
harnesses=(fuzz_receive:receive:192 fuzz_sim_parser:sim_parser:192 fuzz_videohub:videohub:1024)
targets=(fuzz_receive fuzz_sim_parser fuzz_videohub)
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX507_BUILD_FUZZ=ON -DKX507_BUILD_GUI=OFF -DBUILD_TESTING=OFF)

fuzzer_built() {
    command -v clang++ >/dev/null 2>&1 || return 1
    cmake -S . -B build-fuzz "${common[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        >build-fuzz/fuzz-build.log 2>&1 || return 1
    grep -q '^KX507_HAVE_LIBFUZZER:INTERNAL=1' build-fuzz/CMakeCache.txt || return 1
    cmake --build build-fuzz --target "${targets[@]}" >>build-fuzz/fuzz-build.log 2>&1
}

# ASan's default 256 MB quarantine has every short input touch fresh pages;
# 16 MB still holds freed blocks for thousands of inputs. Options set by the
# caller come after it, so they win.
export ASAN_OPTIONS="quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

mkdir -p build-fuzz
if fuzzer_built; then
    rm -f build-fuzz/fuzz-build.log
    for h in "${harnesses[@]}"; do
        IFS=: read -r name corpus max_len <<<"$h"
        echo "=== fuzz: $name for ${seconds}s"
        mkdir -p "build-fuzz/corpus/$corpus" build-fuzz/artifacts
        "build-fuzz/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
            -max_len="$max_len" -dict="fuzz/$corpus.dict" \
            -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$name-" \
            "build-fuzz/corpus/$corpus" "fuzz/corpus/$corpus" 2>&1 | tail -n 12
        rc=${PIPESTATUS[0]}
        if [ "$rc" -ne 0 ]; then
            echo "=== fuzz: $name failed ($rc); crash inputs in build-fuzz/artifacts/" >&2
            exit "$rc"
        fi
    done
else
    if [ -f build-fuzz/fuzz-build.log ]; then
        echo "=== fuzz: libFuzzer not available (see build-fuzz/fuzz-build.log); replaying the corpus"
    fi
    cmake -S . -B build-fuzz-replay "${common[@]}" -DKX507_FUZZ_REPLAY=ON -DKX507_SANITIZE=address >/dev/null
    cmake --build build-fuzz-replay --target "${targets[@]}"
    for h in "${harnesses[@]}"; do
        IFS=: read -r name corpus _ <<<"$h"
        echo "=== fuzz replay: $name"
        "build-fuzz-replay/fuzz/$name" "fuzz/corpus/$corpus"
    done
fi
echo "=== fuzz: no crash"
