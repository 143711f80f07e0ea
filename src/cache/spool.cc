/*
 * Holds the per-directory state of the disk spool and its byte bookkeeping. Each SpoolDir is made
 * on first use and kept for the Spool's life. Every change to a directory's byte total is made
 * under that directory's mutex and moves the process-wide sum by the same delta, so the sum tracks
 * the directories that have been counted.
 */
#include "cache/spool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/task.h"
#include "log/log.h"

std::atomic<int64_t> SpoolLostNum{0};
std::atomic<int64_t> SpoolDroppedNum{0};
std::atomic<int64_t> SpoolExpiredNum{0};

namespace {
// The sum of the byte totals of every directory of every Spool (changed by their deltas).
std::atomic<int64_t> spool_bytes_total{0};
}  // namespace

int64_t GetSpoolLostNum() { return SpoolLostNum.load(std::memory_order_relaxed); }
int64_t GetSpoolDroppedNum() { return SpoolDroppedNum.load(std::memory_order_relaxed); }
int64_t GetSpoolExpiredNum() { return SpoolExpiredNum.load(std::memory_order_relaxed); }
int64_t GetSpoolBytes() { return spool_bytes_total.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Spool

Spool::Spool(PipelineOptions opts)
    : FileStateMap([now = opts.now] { return now ? now() : static_cast<int64_t>(::time(nullptr)); }),
      opts_(WithDefaults(std::move(opts))),
      main_gate_(opts_.pause_unit),
      gray_gate_(opts_.pause_unit) {}

// Takes each counted directory's bytes back out of the process-wide sum. A directory still at -1
// was never counted and takes nothing out.
Spool::~Spool() {
  // The process-wide total counts the directories of running spools only.
  std::lock_guard lock(dirs_mu_);
  for (auto& [dir, state] : dirs_) {
    std::lock_guard l(state->mu);
    if (state->bytes > 0) spool_bytes_total.fetch_sub(state->bytes, std::memory_order_relaxed);
  }
}

int64_t Spool::SpoolBytes(const std::string& dir) {
  SpoolDir& state = Dir(dir);
  std::lock_guard l(state.mu);
  return state.bytes;
}

// An uncounted total (-1) is treated as 0 and the result is clamped at 0, so the global sum moves
// by exactly this directory's change: bytes 100 with delta -150 becomes 0 and takes 100 off the
// sum.
void Spool::AddBytesLocked(SpoolDir& state, int64_t delta) {
  int64_t before = std::max<int64_t>(state.bytes, 0);
  int64_t after = std::max<int64_t>(before + delta, 0);
  state.bytes = after;
  spool_bytes_total.fetch_add(after - before, std::memory_order_relaxed);
}

void Spool::CountBytesLocked(SpoolDir& state, const std::string& dir) {
  int64_t sum = 0;
  if (DirExists(dir)) {
    auto names = ListDir(dir);
    if (!names) return;  // keep the running total; the next pass counts again
    for (const auto& n : *names) {
      if (ClassifySpoolEntry(n) == SpoolEntry::kSpool) sum += EntrySize(dir, n);
    }
  }
  // The fresh count replaces the running total, and the global sum moves by the difference, with
  // -1 taken as 0.
  int64_t before = std::max<int64_t>(state.bytes, 0);
  state.bytes = sum;
  spool_bytes_total.fetch_add(sum - before, std::memory_order_relaxed);
}

bool Spool::RemoveLocked(SpoolDir& state, const std::string& dir, const std::string& name,
                         const char* where) {
  const std::string path = dir + "/" + name;
  int64_t size = EntrySize(dir, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ERRORF("[cache][%s]  remove file err: %v\n", where, PathError("remove", path, errno));
    return false;
  }
  // An uncounted directory stays at -1, and its first full count includes the removal.
  if (state.bytes >= 0) AddBytesLocked(state, -size);
  RemoveIfPresent(path + kProgressSuffix);
  // Spool file names are the decimal creation second, so comparing the name with the claimed
  // number's text finds the file the replay is reading.
  if (state.replaying != 0 && name == std::to_string(state.replaying)) {
    state.replay_abandoned = true;
  }
  return true;
}

SpoolDir& Spool::Dir(const std::string& dir) {
  std::lock_guard lock(dirs_mu_);
  auto& d = dirs_[dir];
  if (!d) d = std::make_unique<SpoolDir>();
  return *d;
}

std::optional<std::string> Spool::ForeignEntryNote(const std::string& where,
                                                   const std::string& path) {
  auto held = foreign_log_.Allow(where + " " + path);
  if (!held) return std::nullopt;
  return RepeatNote(*held);
}
