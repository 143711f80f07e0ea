#!/usr/bin/env bash
# Builds the fuzz harnesses (tests/fuzz/*_fuzz.cc) with clang and libFuzzer, instrumented with
# ASan and UBSan, and runs each for SECONDS (default 60) starting from its seed corpus
# (tests/fuzz/corpus/<harness>/), with the harness's own flags from tests/fuzz/<harness>.options
# when there is one. Exits non-zero on a crash, leak, timeout, memory blow-up or
# failed check; the input that did it is kept in <build>/runs/<harness>/.
#   scripts/fuzz.sh [SECONDS]
# FUZZ_SEED (libFuzzer's random seed, default 1: a CI run repeats the run made here; 0 picks a
# new one each run), FUZZ_BUILD_DIR (default build-fuzz), FUZZ_ONLY (a harness name), FUZZ_TIMEOUT (seconds one
# input may take, default 10; raise it for a run at low priority on a busy machine, where a
# starved process looks hung), FUZZ_RUNS (stop a harness after this many executions even before
# SECONDS are up; default no limit) and JOBS adjust it.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
secs="${1:-60}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"

scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" \
  -DAGENT_FUZZ=ON -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF -DAGENT_STATIC_GRPC=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fuzz_harnesses

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1"
status=0
shopt -s nullglob
for bin in "$root/$build"/fuzz/*_fuzz; do
  name="$(basename "$bin")"
  if [ -n "${FUZZ_ONLY:-}" ] && [ "$name" != "$FUZZ_ONLY" ]; then continue; fi
  work="$root/$build/runs/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  seeds="$root/tests/fuzz/corpus/$name"
  mkdir -p "$seeds"
  # Flags of this harness alone, one or more a line, in tests/fuzz/<harness>.options.
  extra=()
  if [ -f "$root/tests/fuzz/$name.options" ]; then
    read -r -a extra < <(grep -v '^#' "$root/tests/fuzz/$name.options" | tr '\n' ' ') || true
  fi
  rc=0
  started=$SECONDS
  (cd "$work" && "$bin" -seed="${FUZZ_SEED:-1}" -max_total_time="$secs" -runs="${FUZZ_RUNS:--1}" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$work/" "${extra[@]}" corpus "$seeds") >"$work/log" 2>&1 || rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $name FAILED (status $rc, ${runs:-?} executions); log: $work/log" >&2
    tail -n 60 "$work/log" >&2
    status=1
  else
    echo "fuzz: $name ok: ${runs:-?} executions in $((SECONDS - started)) s, corpus $(ls "$work/corpus" | wc -l) inputs"
  fi
done
exit "$status"
