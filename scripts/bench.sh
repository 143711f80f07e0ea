#!/usr/bin/env bash
# Builds the benchmark programs and prints their figures. Figures are printed, never asserted.
# Usage: scripts/bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
bin="$build/bin"

echo "== agent log"
"$bin/log_bench"

echo "== sample JSON (items_per_second = samples/s on one core; targets: write >= 3,000,000, read >= 1,500,000)"
"$bin/json_bench" --benchmark_min_time=0.5

echo "== file-based collectors against the floor of reading their files, and each collector against its own files (target: ratio <= 1.5)"
"$bin/disk_net_bench" 3000

echo "== pure-file collectors (cpu, memory, load, open files) against reading their files (target: ratio <= 1.5)"
"$bin/collect_bench" 2000

echo "== processes, ports, top and self metrics: CPU of one pass with 5 watched processes and 5 ports,"
echo "   agent plus its children (goal: under 10 ms per pass; no child process runs, so children 0)"
"$bin/process_bench" 20

echo "== name service (GetName per call; refused connections fail after about 1 s per address)"
"$bin/zk_bench" --benchmark_min_time=0.2

echo "== upstream transport (items_per_second = samples/s of serial Update calls over loopback; ring pick per heartbeat call)"
"$bin/grpc_bench" --benchmark_min_time=0.5

echo "== data pipeline (targets: pipeline >= 500,000 samples/s and >= 75% of the bare client;"
echo "   spool write >= 50% of dd and >= 1,000,000 samples/s; replay decode >= 1,500,000 lines/s)"
"$bin/cache_bench" "$build"

echo "== plugin run (agent-side CPU of one run of a trivial plugin, the child's own CPU excluded; target < 1 ms)"
"$bin/plugin_bench" 300

echo "== kernel-log watcher (items_per_second = lines/s through parse + match against 50 rules, CPU time;"
echo "   targets: non-kernel lines >= 1,000,000, kernel lines >= 100,000 with the record write; _wall adds the fsync wait)"
"$bin/klog_bench" --benchmark_min_time=0.5

echo "== kernel-log flood (peak RSS of a watcher before and after 200,000 matching lines in one interval;"
echo "   target: within 2 MB of the idle watcher with the per-rule cap)"
"$bin/klog_flood_bench" 200000

echo "== local HTTP API under load (wrk; targets: >= 5x Pushgateway's 1,500-1,800 pushes/s, p99 < 15 ms, no errors)"
scripts/http-load.sh "$build"

echo "== push bodies: the server's peak memory (VmHWM) for the costliest 32 MiB shapes on /api/upload,"
echo "   the bare-metal /upload and /api/update, and eight uploads at once (goal: at most 32 MiB beyond"
echo "   the body each, 256 MB for the eight)"
"$bin/push_memory_bench" 32

echo "== Prometheus exposition (wall time per scrape over 200 scrapes, every gauge family populated;"
echo "   target p50 <= 1 ms; node_exporter here: 3.65 ms p50 for about 240 series)"
"$bin/metrics_bench" 200
