#include "http/request_memory.h"

#include <algorithm>

namespace http {

bool MemoryBudget::Take(size_t n, std::chrono::milliseconds wait) {
  if (n == 0) return true;
  if (n > limit_) return false;
  std::unique_lock<std::mutex> lock(mu_);
  if (!freed_.wait_for(lock, wait, [&] { return held_ + n <= limit_; })) return false;
  held_ += n;
  return true;
}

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

RequestMemory::~RequestMemory() { budget_->Give(body_ + decoded_); }

bool RequestMemory::TakeBody(size_t n, std::chrono::milliseconds wait) {
  if (!budget_->Take(n, wait)) {
    refusal_ = Refusal::kBusy;
    return false;
  }
  body_ += n;
  return true;
}

bool RequestMemory::Decoded(int64_t delta) {
  if (delta <= 0) {
    size_t back = std::min(decoded_, static_cast<size_t>(-delta));
    decoded_ -= back;
    budget_->Give(back);
    return true;
  }
  size_t n = static_cast<size_t>(delta);
  if (decoded_ + n > max_decoded_) {
    refusal_ = Refusal::kTooLarge;
    return false;
  }
  if (!budget_->Take(n, std::chrono::milliseconds(0))) {
    refusal_ = Refusal::kBusy;
    return false;
  }
  decoded_ += n;
  return true;
}

}  // namespace http
