// Fuzz target: the address probe's two parsers. The first byte picks one.
// - An answer (outside input from the probed server), fed in pieces as it arrives: the verdict
//   on the whole must equal the verdict reached piece by piece, and a status is a final one.
// - A URL (from the configuration): a plain target must be safe to put into the request line
//   and the Host header as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http_probe.h"

namespace {

bool Printable(std::string_view s) {
  for (char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode & 1) {
    auto t = ParsePlainHttpUrl(text);
    if (t) {
      if (t->host.empty() || t->path.empty() || t->path[0] != '/') std::abort();
      if (!Printable(t->path) || !Printable(t->authority) || !Printable(t->host)) std::abort();
      int port = std::atoi(t->port.c_str());
      if (port < 1 || port > 65535) std::abort();
    }
    return 0;
  }
  // Pieces of 1 + (mode >> 1) bytes, as the probe appends what each read returns.
  const size_t piece = 1 + (mode >> 1);
  std::string got;
  long status = 0;
  bool failed = false;
  for (size_t at = 0; at < text.size() && status == 0 && !failed; at += piece) {
    got.append(text.substr(at, piece));
    auto r = HttpAnswerStatus(got);
    if (!r) {
      failed = true;
    } else if (*r) {
      status = **r;
    }
  }
  if (status != 0 && (status < 200 || status > 999)) std::abort();
  auto whole = HttpAnswerStatus(text);
  if (failed && whole.ok() && *whole) std::abort();  // an error piecewise must not be an answer whole
  if (status != 0 && (!whole.ok() || !*whole || **whole != status)) std::abort();
  return 0;
}
