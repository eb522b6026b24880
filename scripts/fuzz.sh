#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the PPPoE receive-path target.
#   scripts/fuzz.sh [seconds]      (default 600)
#   scripts/fuzz.sh merge          the work corpus into tests/radiolan/fuzz/corpus
# New inputs that reach new code are added to a work corpus under build/fuzz;
# crashes are written to build/fuzz/crash-*. The merge keeps the smallest set
# of inputs that covers what the repository corpus and the work corpus cover.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAY_SANITIZE=ON -DQUAY_FUZZ=ON \
    -DQUAY_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target pppoe_receive_fuzz
fuzzer="$build/bin/pppoe_receive_fuzz"  # every program lands in bin/
mkdir -p "$build/corpus"
if [[ "${1:-}" == merge ]]; then
    mkdir -p "$build/merged"
    rm -f "$build/merged"/*
    "$fuzzer" -merge=1 -max_len=4096 "$build/merged" tests/radiolan/fuzz/corpus "$build/corpus"
    rm -f tests/radiolan/fuzz/corpus/*
    cp "$build/merged"/* tests/radiolan/fuzz/corpus/
    echo "fuzz: $(ls tests/radiolan/fuzz/corpus | wc -l) inputs in tests/radiolan/fuzz/corpus"
    exit 0
fi
cp -n tests/radiolan/fuzz/corpus/* "$build/corpus/" 2>/dev/null || true
"$fuzzer" "$build/corpus" -max_total_time="${1:-600}" -max_len=4096 -artifact_prefix="$build/" -print_final_stats=1
