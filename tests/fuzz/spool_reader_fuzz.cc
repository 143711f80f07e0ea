// A spool file's content, read back by the replay's reader in chunks; and the input as a spool
// file name.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cache/spool_files.h"
#include "cache/spool_lines.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietAgentLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input becomes an in-memory file so the reader reads from a real descriptor.
  int fd = ::memfd_create("spool", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  size_t off = 0;
  // write may take fewer bytes than asked, so it repeats until all are in.
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    FUZZ_CHECK(n > 0);
    off += static_cast<size_t>(n);
  }
  // Writing left the offset at the end; reading starts at 0.
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  SpoolReader reader(fd);
  std::vector<MetricValue> out;
  size_t total = 0;
  for (;;) {
    out.clear();
    // At most 7 samples per call; any state other than kMore must be kEnd.
    auto st = reader.Fill(out, 7);
    FUZZ_CHECK(out.size() <= 7);
    total += out.size();
    if (st != SpoolReader::State::kMore) {
      FUZZ_CHECK(st == SpoolReader::State::kEnd);
      break;
    }
  }
  // The reader's line count may exceed the samples returned, never fall below it.
  FUZZ_CHECK(reader.stats().lines >= total);
  if (auto t = ParseSpoolName(std::string_view(reinterpret_cast<const char*>(data), size))) {
    FUZZ_CHECK(std::to_string(*t).size() <= size);
  }
  return 0;
}
