// The memory that request bodies and their decoded forms may hold: one budget shared by every
// HTTP worker of the process, and each request's share of it. A request takes its body's bytes
// before reading it (waiting a little when the budget is spent) and charges what its decoding
// keeps as it goes (never waiting: it already holds memory); everything is given back when the
// request ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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

// The budget of every listener of the process: 64 MiB.
inline constexpr size_t kRequestMemoryLimit = 64u << 20;
const std::shared_ptr<MemoryBudget>& SharedRequestBudget();

class RequestMemory {
 public:
  enum class Refusal { kNone, kTooLarge, kBusy };

  // max_decoded: the most a decoding may keep beyond the body.
  RequestMemory(std::shared_ptr<MemoryBudget> budget, size_t max_decoded)
      : budget_(std::move(budget)), max_decoded_(max_decoded) {}
  ~RequestMemory();
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  // The body's bytes, before it is read.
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
  size_t body_ = 0;
  size_t decoded_ = 0;
  Refusal refusal_ = Refusal::kNone;
};

}  // namespace http
