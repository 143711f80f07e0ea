// MD5 digests as 32 lowercase hexadecimal digits (libmd: a few kilobytes, no OpenSSL). Used
// to verify downloaded files against the digest a server names; not for security by itself.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

std::string Md5Hex(std::string_view data);
// The digest of everything readable from fd (read from its current offset to the end).
Result<std::string> Md5HexOfFd(int fd);
