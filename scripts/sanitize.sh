#!/usr/bin/env bash
# Builds the project out of tree with g++ and a sanitizer and runs the whole test suite.
#   scripts/sanitize.sh [address|thread]
# address (default): ASan + LeakSanitizer + UBSan, build directory build-asan;
# thread: TSan, build directory build-tsan.
# Reports of every process are collected, the agent and tools/upstream-sim started by the tests
# included: each sanitizer writes its reports to <build>/sanitizer-reports. The script exits
# non-zero when a test fails or any report was written. Suppressions live in tests/sanitizers/,
# one reason per entry, and cover code outside src/ only.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
mode="${1:-address}"
case "$mode" in
  address)
    build="${SANITIZE_BUILD_DIR:-build-asan}"
    flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
    ;;
  thread)
    build="${SANITIZE_BUILD_DIR:-build-tsan}"
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    ;;
  *)
    echo "usage: $0 [address|thread]" >&2
    exit 2
    ;;
esac

scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# gRPC links dynamically here (AGENT_STATIC_GRPC=OFF): the sanitizer runtimes must see the
# libraries' own allocations and threads, and suppressions name the shared libraries.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "${launcher[@]}" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DAGENT_STATIC_GRPC=OFF -DAGENT_BUILD_BENCH=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}"

reports="$root/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
supp="$root/tests/sanitizers"
common="log_path=$reports/report:log_exe_name=1:print_stacktrace=1"
export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="$common:halt_on_error=0:suppressions=$supp/ubsan.supp:print_suppressions=0"
export TSAN_OPTIONS="$common:halt_on_error=0:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"

status=0
(cd "$build" && ctest --output-on-failure -j 2 --timeout 900) || status=$?

shopt -s nullglob
found=("$reports"/report*)
if [ "${#found[@]}" -gt 0 ]; then
  echo "sanitize ($mode): ${#found[@]} report file(s) in $reports" >&2
  for f in "${found[@]}"; do
    echo "=== $f" >&2
    head -n 60 "$f" >&2
  done
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "sanitize ($mode): all tests passed, no report"
fi
exit "$status"
