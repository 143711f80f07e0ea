// The data of a service instance's ZooKeeper node (a NameNodeContent record).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "utils/nameservice/name_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = ParseNameNodeContent(text);
  if (rec) {
    FUZZ_CHECK(rec->has_ip() && rec->has_port());
    // A decoded record encodes and decodes to the same record.
    std::string again = rec->SerializeAsString();
    auto back = ParseNameNodeContent(again);
    FUZZ_CHECK(back && back->ip() == rec->ip() && back->port() == rec->port());
  }
  return 0;
}
