#include "cache/sender.h"

#include <ctime>

#if __has_include("grpc/transfer.h")
#include "grpc/transfer.h"
#define AGENT_HAVE_TRANSFER_CLIENT 1
#endif

Sender DefaultSender() {
#ifdef AGENT_HAVE_TRANSFER_CLIENT
  return Sender{
      [](const std::vector<MetricValue>& batch, int retry) { return Update(batch, retry); },
      [](const std::vector<MetricValue>& batch) { return UpdateGary(batch); },
  };
#else
  auto down = [] { return Status(Error(Errc::kUnavailable, "transfer client not built")); };
  return Sender{
      [down](const std::vector<MetricValue>&, int) { return down(); },
      [down](const std::vector<MetricValue>&) { return down(); },
  };
#endif
}

PipelineOptions WithDefaults(PipelineOptions opts) {
  if (!opts.sender.Update || !opts.sender.UpdateGary) {
    Sender d = DefaultSender();
    if (!opts.sender.Update) opts.sender.Update = std::move(d.Update);
    if (!opts.sender.UpdateGary) opts.sender.UpdateGary = std::move(d.UpdateGary);
  }
  if (!opts.now) opts.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  return opts;
}
