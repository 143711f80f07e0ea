/*
 * Supplies production defaults for a pipeline: DefaultSender wraps the transfer client's two
 * calls, and WithDefaults fills only the sender members and the clock that a caller left empty.
 */
#include "cache/sender.h"

#include <ctime>

#include "grpc/transfer.h"

Sender DefaultSender() {
  return Sender{
      [](const std::vector<MetricValue>& batch, int retry) { return Update(batch, retry); },
      [](const std::vector<MetricValue>& batch) { return UpdateGary(batch); },
  };
}

PipelineOptions WithDefaults(PipelineOptions opts) {
  // A test may set one member and keep the other real.
  if (!opts.sender.Update || !opts.sender.UpdateGary) {
    Sender d = DefaultSender();
    if (!opts.sender.Update) opts.sender.Update = std::move(d.Update);
    if (!opts.sender.UpdateGary) opts.sender.UpdateGary = std::move(d.UpdateGary);
  }
  if (!opts.now) opts.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  return opts;
}
