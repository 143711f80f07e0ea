// Fuzzes the bare-metal listener's request decoders and checks with arbitrary bodies: the batch
// of /upload and its sample checks, the alive request of /heartbeat, the agent-heartbeat record
// of /process. None may crash, hang or read out of bounds; a decoded batch must survive its
// checks and its JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "grpc/transfer.h"
#include "http/baremetal.h"
#include "http/upload.h"
#include "http/upload_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto batch = ParseTransferRequestJson(body); batch.ok()) {
    auto bad = http::CheckSamples(batch->MetricValues, http::kMiniHostRules);
    if (bad && bad->index >= batch->MetricValues.size()) __builtin_trap();
    (void)TransferRequestToJson(*batch, false);
  }
  (void)DecodeMiniHeartbeat(body);
  (void)DecodeMiniAgentHeartbeat(body);
  return 0;
}
