#include "toolkits/sys/mounts.h"

#include <re2/re2.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/file/file.h"
#include "common/format.h"
#include "toolkits/sys/fields.h"

std::shared_ptr<const RE2> RegexpCache::Get(const std::string& pattern) {
  {
    std::shared_lock l(mu_);
    auto it = cache_.find(pattern);
    if (it != cache_.end()) return it->second;
  }
  std::unique_lock l(mu_);
  auto it = cache_.find(pattern);
  if (it != cache_.end()) return it->second;
  if (cache_.size() >= capacity_) cache_.clear();  // holders keep theirs alive
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  return cache_.emplace(pattern, std::move(re)).first->second;
}

size_t RegexpCache::size() const {
  std::shared_lock l(mu_);
  return cache_.size();
}

namespace {

RegexpCache& Patterns() {
  static RegexpCache* c = new RegexpCache();
  return *c;
}

}  // namespace

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns,
                     bool whitelist) {
  for (const auto& p : patterns) {
    std::shared_ptr<const RE2> re = Patterns().Get(p);
    if (re->ok() && RE2::PartialMatch(text, *re)) return whitelist;
  }
  return !whitelist;
}

std::vector<MountEntry> ParseMounts(std::string_view text, const MountFilters& flt) {
  std::vector<MountEntry> out;
  std::string_view f[4];
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (SplitFieldsInto(line, f, 4) < 4) continue;
    std::string_view device = f[0], point = f[1], type = f[2], options = f[3];
    if (!CheckRegexpList(device, flt.device_white, true) &&
        !CheckRegexpList(point, flt.point_white, true) &&
        !CheckRegexpList(type, flt.fs_white, true)) {
      continue;
    }
    if (!CheckRegexpList(device, flt.device_black, false) ||
        !CheckRegexpList(point, flt.point_black, false) ||
        !CheckRegexpList(type, flt.fs_black, false)) {
      continue;
    }
    const char* ro = options.substr(0, 3) == "ro," ? "1" : "0";
    if (device.substr(0, 4) == "/dev") {
      bool seen = false;
      for (auto& e : out) {
        if (e.Device == device) {
          if (point.size() < e.MountPoint.size()) e.MountPoint = std::string(point);
          seen = true;
          break;
        }
      }
      if (seen) continue;
    }
    out.push_back(MountEntry{std::string(device), std::string(point), ro});
  }
  return out;
}

Result<std::vector<MountEntry>> ListMountPoint(const HostPaths& host, const MountFilters& filters) {
  auto text = ToString(host.proc + "/mounts");
  if (!text) return text.error();
  return ParseMounts(*text, filters);
}

DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& mount_point,
                               const std::string& read_only, uint64_t b, uint64_t f, uint64_t a,
                               uint64_t s, uint64_t i, uint64_t fi) {
  DeviceUsage u;
  u.MountDevice = device;
  u.MountPoint = mount_point;
  u.BlocksAll = b * s;
  u.BlocksUsed = (b - f) * s;
  u.BlocksFree = a * s;
  if (b == 0) {
    u.BlocksUsedPercent = 100;
  } else if (b - f + a == 0) {
    u.BlocksUsedPercent = 0;  // nothing used and nothing available: 0/0
  } else {
    u.BlocksUsedPercent = 100 * static_cast<double>(b - f) / static_cast<double>(b - f + a);
  }
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = i;
  u.InodesFree = fi;
  u.InodesUsed = i - fi;
  if (i == 0) {
    u.InodesUsedPercent = 100;
  } else {
    u.InodesUsedPercent = 100 * static_cast<double>(i - fi) / static_cast<double>(i);
  }
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  u.ReadOnly = read_only == "1" ? 1 : 0;
  return u;
}

Result<DeviceUsage> BuildDeviceUsage(const HostPaths& host, const std::string& device,
                                     const std::string& mount_point,
                                     const std::string& read_only) {
  struct statfs st;
  const std::string path = host.root + (mount_point.empty() ? std::string("/") : mount_point);
  if (::statfs(path.c_str(), &st) != 0) {
    return Error(Errc::kIo, Sprintf("statfs %s: %s", path, std::strerror(errno)));
  }
  return ComputeDeviceUsage(device, mount_point, read_only, st.f_blocks, st.f_bfree, st.f_bavail,
                            static_cast<uint64_t>(st.f_frsize), st.f_files, st.f_ffree);
}
