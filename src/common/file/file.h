// Small file readers shared by every module. Files under /proc report a size of 0 or 4096,
// so readers read to the end and never trust st_size.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// An owned file descriptor, closed when it goes (-1: none).
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// True when the path exists (any kind of file).
bool IsExist(const std::string& path);
// The whole file. Errc::kNotFound when it does not exist.
Result<std::string> ToString(const std::string& path);
// The whole file with blanks, tabs and line feeds trimmed from both ends.
Result<std::string> ToTrimString(const std::string& path);
// The file's lines without their line feeds (a carriage return before one is dropped).
Result<std::vector<std::string>> ReadLine(const std::string& path);
// The same as ReadLine (both names are used by the collectors).
inline Result<std::vector<std::string>> ReadLineNew(const std::string& path) {
  return ReadLine(path);
}
// Writes data to path through a temporary file renamed over it: readers see the old or the new
// content, never a part. With sync the data reaches the disk before the rename (a power loss
// then cannot leave an empty file either); without, a process crash still cannot tear it.
Status WriteFileAtomic(const std::string& path, const std::string& data, bool sync = true);
// path made absolute, with the symbolic links of its existing part resolved and ".", ".."
// and repeated "/" of the rest removed: "/tmp/..", "/." and "//" all give "/". A trailing "/"
// is dropped (except for the root).
std::string CanonicalPath(const std::string& path);
// base + "/" + name (one "/" between them). An empty base is refused: a path built from an
// unset directory setting would otherwise land at the file-system root or in the working
// directory.
Result<std::string> JoinPath(std::string_view base, std::string_view name);
