/*
 * Computes MD5 digests as lowercase hex text with libmd, either of an in-memory buffer or by
 * streaming a descriptor in 16 KiB reads until end of file.
 */
#include "common/md5.h"

#include <md5.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"

std::string Md5Hex(std::string_view data) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // MD5_DIGEST_STRING_LENGTH includes the terminating NUL that MD5End writes after the hex digits.
  char hex[MD5_DIGEST_STRING_LENGTH];
  MD5End(&ctx, hex);
  return hex;
}

Result<std::string> Md5HexOfFd(int fd) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  char buf[16384];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported as an error.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error(Errc::kIo, Sprintf("read: %s", std::strerror(errno)));
    if (r == 0) break;
    MD5Update(&ctx, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(r));
  }
  char hex[MD5_DIGEST_STRING_LENGTH];
  MD5End(&ctx, hex);
  return std::string(hex);
}
