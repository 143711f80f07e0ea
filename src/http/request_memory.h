// The memory that request bodies and their decoded forms may hold: one budget shared by every
// HTTP worker of the process, and each request's share of it. Before its body is read a request
// takes the body's bytes and as many again for decoding it (waiting a little when the budget is
// spent); a decoding that keeps more takes the rest as it goes, without waiting (it already
// holds memory), up to a limit per request. Everything is given back when the request ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace http {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes n bytes, waiting up to `wait` for them to be given back; false when they were not.
  // n beyond the whole limit is never granted.
  bool Take(size_t n, std::chrono::milliseconds wait);
  void Give(size_t n);
  size_t held() const;
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t held_ = 0;
};

// The budget of every listener of the process: one largest body (32 MiB) with its largest
// decoding (33 MiB), and 1 MiB for the small ones meanwhile.
inline constexpr size_t kRequestMemoryLimit = 66u << 20;
const std::shared_ptr<MemoryBudget>& SharedRequestBudget();

class RequestMemory {
 public:
  enum class Refusal { kNone, kTooLarge, kBusy };

  // max_decoded: the most a decoding may keep beyond the body.
  RequestMemory(std::shared_ptr<MemoryBudget> budget, size_t max_decoded)
      : budget_(std::move(budget)), max_decoded_(max_decoded) {}
  // What a body of n bytes takes before it is read: n for the body, and n plus 1 MiB (at most
  // max_decoded) for its decoding, which seldom keeps more than the body's texts and a record
  // per sample.
  static size_t Allowance(size_t n, size_t max_decoded) {
    return n == 0 ? 0 : std::min(n + (1u << 20), max_decoded);
  }
  ~RequestMemory();
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  // The body's bytes and its decoding's allowance, before it is read.
  bool TakeBody(size_t n, std::chrono::milliseconds wait);
  // A change of the bytes a decoding keeps (negative: given back). False, with refusal() set,
  // when the request would keep more than max_decoded or the budget is spent.
  bool Decoded(int64_t delta);
  // Decoded as a function, for the decoders.
  std::function<bool(int64_t)> DecodedCharge() {
    return [this](int64_t delta) { return Decoded(delta); };
  }
  Refusal refusal() const { return refusal_; }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  const size_t max_decoded_;
  size_t taken_ = 0;      // from the budget, in all
  size_t allowance_ = 0;  // of taken_, for decoding
  size_t decoded_ = 0;    // kept by decodings now
  Refusal refusal_ = Refusal::kNone;
};

// A decoding stopped by its request's memory share, logged at WARN under route: 503 when the
// agent is busy with other bodies (the budget is spent), 413 when the body alone needs more
// than a request may hold.
int OverBudgetStatus(const RequestMemory* memory, std::string_view route);

}  // namespace http
