// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX and creates the directory, readable only by its owner.
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    // When mkdtemp fails, path_ holds the template text itself and no directory exists.
    path_ = p ? p : tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};
