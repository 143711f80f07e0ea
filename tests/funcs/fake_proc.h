// A small /proc tree written by a test (for sequences where processes come and go between
// passes). Static scenarios live under tests/testdata/host/.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// Builds a small /proc tree in a temporary directory; a test adds and removes process entries
// between passes and points the code under test at root().
class FakeProc {
 public:
  // Writes the system-wide files: one cpu line and a boot time in stat, total memory, and the pid
  // limit.
  FakeProc() {
    Write("proc/stat", "cpu  1 0 1 1 0 0 0 0 0 0\nbtime 1700000000\n");
    Write("proc/meminfo", "MemTotal:        1000000 kB\n");
    Write("proc/sys/kernel/pid_max", "32768\n");
  }
  const std::string& root() const { return dir_.path(); }

  // The defaults give a sleeping child of pid 1 with 256 resident pages, one thread and no open
  // descriptors.
  struct Proc {
    int pid = 0;
    std::string comm = "p";
    std::vector<std::string> argv;
    char state = 'S';
    int ppid = 1;
    unsigned long ticks = 0, start = 100, rss_pages = 256;
    int fds = 0, threads = 1;
  };
  void Add(const Proc& p) {
    const std::string d = "proc/" + std::to_string(p.pid);
    std::string cmd;
    // Each argument is followed by a NUL, so "a","b" becomes "a\0b\0"; an empty argv gives an
    // empty file.
    for (const auto& a : p.argv) cmd += a + '\0';
    Write(d + "/cmdline", cmd);
    // Fields follow /proc/pid/stat order: ticks is field 14 (utime), start is field 22 and
    // rss_pages is field 24.
    Write(d + "/stat", std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " " +
                           std::to_string(p.ppid) + " 1 1 0 -1 0 0 0 0 0 " + std::to_string(p.ticks) +
                           " 0 0 0 20 0 1 0 " + std::to_string(p.start) + " 1000 " +
                           std::to_string(p.rss_pages) + " 0 0 0 0\n");
    Write(d + "/statm", "1000 " + std::to_string(p.rss_pages) + " 10 1 0 100 0\n");
    Write(d + "/status", "Uid:\t0\t0\t0\t0\n");
    std::filesystem::create_directories(dir_ / (d + "/fd"));
    for (int i = 0; i < p.fds; ++i) {
      (void)::symlink("/dev/null", (dir_ / (d + "/fd/" + std::to_string(i))).c_str());
    }
    for (int t = 0; t < p.threads; ++t) {
      // Thread directories are numbered upward from the pid, so pid 100 with 3 threads gets
      // task/100, 101 and 102.
      std::filesystem::create_directories(dir_ / (d + "/task/" + std::to_string(p.pid + t)));
    }
  }
  void Remove(int pid) { std::filesystem::remove_all(dir_ / ("proc/" + std::to_string(pid))); }
  // The parent directories are created first, so any relative path works; existing contents are
  // replaced.
  void Write(const std::string& rel, const std::string& data) {
    const std::filesystem::path p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

 private:
  TempDir dir_;
};
