// A batch in its JSON form, as a local client uploads it: a batch the reader accepts is written
// and read back to the same batch.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "grpc/transfer.h"
#include "http/upload_decode.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietAgentLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = ParseTransferRequestJson(text);
  if (!req) return 0;
  std::string json = TransferRequestToJson(*req, true);
  auto back = ParseTransferRequestJson(json);
  if (!back) {
    std::fprintf(stderr, "written: %s\nread: %s\n", json.c_str(), back.error().text.c_str());
  }
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(TransferRequestToJson(*back, true) == json);
  return 0;
}
