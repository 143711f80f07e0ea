/*
 * Keeps the per-process byte budget and each request's account against it. MemoryBudget is a
 * counter under a mutex: Take waits on a condition variable until Give frees enough. RequestMemory
 * takes its body and allowance in TakeBody and grows through Decoded without waiting. Its
 * destructor returns everything it took.
 */
#include "http/request_memory.h"

#include <algorithm>

#include "log/log.h"

namespace http {

bool MemoryBudget::Take(size_t n, std::chrono::milliseconds wait) {
  if (n == 0) return true;
  // A request above the whole limit could never fit, so it fails at once instead of waiting.
  if (n > limit_) return false;
  std::unique_lock<std::mutex> lock(mu_);
  if (!freed_.wait_for(lock, wait, [&] { return held_ + n <= limit_; })) return false;
  held_ += n;
  return true;
}

// All waiters are woken, since requests of different sizes may now fit.
void MemoryBudget::Give(size_t n) {
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= n;
  }
  freed_.notify_all();
}

size_t MemoryBudget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

const std::shared_ptr<MemoryBudget>& SharedRequestBudget() {
  static const auto* budget = new std::shared_ptr<MemoryBudget>(
      std::make_shared<MemoryBudget>(kRequestMemoryLimit));
  return *budget;
}

RequestMemory::~RequestMemory() { budget_->Give(taken_); }

bool RequestMemory::TakeBody(size_t n, std::chrono::milliseconds wait) {
  // Example with max_decoded 33 MiB: a 10 MiB body has an 11 MiB allowance, so 21 MiB is taken. On
  // refusal nothing is taken.
  size_t allowance = Allowance(n, max_decoded_);
  if (!budget_->Take(n + allowance, wait)) {
    refusal_ = Refusal::kBusy;
    return false;
  }
  taken_ += n + allowance;
  allowance_ += allowance;
  return true;
}

bool RequestMemory::Decoded(int64_t delta) {
  // Decreases only lower the count, clamped at zero. The bytes stay taken until the destructor.
  if (delta <= 0) {
    decoded_ -= std::min(decoded_, static_cast<size_t>(-delta));
    return true;
  }
  size_t want = decoded_ + static_cast<size_t>(delta);
  if (want > max_decoded_) {
    refusal_ = Refusal::kTooLarge;
    return false;
  }
  // Example: with allowance 11 MiB, decoded 10 MiB and delta +3 MiB, want is 13 MiB. 2 MiB more is
  // taken at once, and the allowance becomes 13 MiB.
  if (want > allowance_) {
    size_t more = want - allowance_;
    if (!budget_->Take(more, std::chrono::milliseconds(0))) {
      refusal_ = Refusal::kBusy;
      return false;
    }
    taken_ += more;
    allowance_ += more;
  }
  decoded_ = want;
  return true;
}

int OverBudgetStatus(const RequestMemory* memory, std::string_view route) {
  bool busy = memory && memory->refusal() == RequestMemory::Refusal::kBusy;
  WARNF("[http][%s] body refused: %s", route,
        busy ? "the request memory budget is spent" : "its decoding needs more memory than a request may hold");
  return busy ? 503 : 413;
}

}  // namespace http
