// Open-file collector: allocated file handles against the smaller of the kernel's file-max and
// the global hard nofile limit of /etc/security/limits.conf.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/host_paths.h"
#include "funcs/funcs.h"

// The error returned by getSysOpenFileStat(path, 1) when the limits file holds no line
// "* hard nofile <n>".
const Error& LimitUnable();
bool IsLimitUnable(const Error& e);

// Mode 0: the white-space fields of the first line ("bad mode" for an empty file).
// Mode 1: the four fields of the first line "* hard nofile <n>", else LimitUnable().
// Other modes: "bad mode".
Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

// "sys.host.open.file.used", "...used.percent" (a ratio, not multiplied by 100) and
// "...max", and their gauges; std::nullopt (after one error line) when a step fails.
CollectorResult OpenFileNum(const HostPaths& host);
CollectorResult OpenFileNum();
