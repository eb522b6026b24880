#!/usr/bin/env bash
# Runs every test: installs what is missing, checks that every C++ source is
# formatted as .clang-format says, runs clang's lock analysis over the
# library, the platform layer and the service, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole CTest suite, then builds the
# protocol library's tests with ThreadSanitizer and runs them once more (its
# protocol thread and the client threads share state), and last builds the
# receive path's fuzz target with clang and runs it for 20 seconds, so that
# it keeps building and a crash it finds fails the run. Fails when any of the
# five fails; all five always run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
status=0

# Formatting: every C++ source and header as .clang-format has it
# (`git ls-files '*.cpp' '*.h' | xargs clang-format -i` puts a change right).
check_format() {
    local files
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
    if ! command -v clang-format >/dev/null; then
        echo "clang-format is missing" >&2
        return 1
    fi
    clang-format --dry-run --Werror "${files[@]}"
}
check_format || status=1

# Clang's thread-safety analysis: every PLAT_REQUIRES(lock) is honoured.
bash scripts/lock-analysis.sh || status=1

build=build/asan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUAY_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure --timeout 600 -j 2 || status=1

tsan=build/tsan
cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAY_TSAN=ON -DQUAY_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target radiolan radiolan_test nodevices_test pppoe_fuzz_replay quayterm
ctest --test-dir "$tsan/tests/radiolan" --output-on-failure --timeout 600 -j 2 || status=1

scripts/fuzz.sh 20 || status=1

exit "$status"
