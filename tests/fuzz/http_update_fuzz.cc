// Fuzz target: the /api/update body decoder (first JSON value, numeric or text values, the
// mismatch rule). Every input must decode or fail cleanly, and a decoded list must hold only
// the value kind it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/push_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string_view first = http::FirstJsonValue(body);
  if (first.size() > body.size() || first.data() != body.data()) std::abort();
  http::UpdateDecode d = http::DecodeUpdateBody(body);
  if (d.failure != http::UpdateDecodeFailure::kNone) {
    if (!d.body.numeric.empty() || !d.body.text.empty()) std::abort();
    return 0;
  }
  if (d.body.text_values ? !d.body.numeric.empty() : !d.body.text.empty()) std::abort();
  return 0;
}
