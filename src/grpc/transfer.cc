#include "grpc/transfer.h"

Status Update(const std::vector<MetricValue>& batch, int retry) {
  (void)batch;
  (void)retry;
  return Error(Errc::kUnavailable, "not ready");
}
Status UpdateGary(const std::vector<MetricValue>& batch) {
  (void)batch;
  return Error(Errc::kUnavailable, "not ready");
}
