/*
 * Turns the command line into Options and derives the default configuration path from the program
 * path. DefaultConfigPath feeds both ParseOptions, which starts from it for -c, and Usage, which
 * prints it in the help text. Arguments are scanned left to right, and the first error ends the
 * parse.
 */
#include "main/options.h"

#include <filesystem>

namespace {
// The directory part of a path, lexically: "bin/agent" -> "bin", "agent" -> ".", "/agent" -> "/".
std::string DirOf(const std::string& p) {
  // Only '/' counts as a separator, and nothing is looked up on disk, so symbolic links are not
  // followed.
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // Normalizing collapses "." and repeated slashes, so "a/./b//agent" gives "a/b".
  return std::filesystem::path(p.substr(0, slash)).lexically_normal().string();
}
}  // namespace

std::string DefaultConfigPath(const std::string& argv0) {
  std::error_code ec;
  // Goes up two levels: "/opt/agent/bin/agent" -> "/opt/agent/bin" -> "/opt/agent". A bare "agent"
  // gives "." twice, which absolute turns into the working directory.
  auto base = std::filesystem::absolute(DirOf(DirOf(argv0)), ec);
  if (ec) return "etc/cfg.json";
  std::string s = base.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s + (s == "/" ? "" : "/") + "etc/cfg.json";
}

Result<Options> ParseOptions(const std::vector<std::string>& args, const std::string& default_config) {
  Options o;
  o.config = default_config;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") break;
    // A lone "-" or any argument without a leading dash stops the scan, and everything after it
    // stays unparsed, later flags included.
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument ends the options
    // One or two dashes are accepted alike, so "--c" and "-c" name the same flag.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "-d=a=b" gives the name "d" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // A bare boolean flag sets true; with "=" only the listed spellings are accepted, so "-v=yes"
    // is an error.
    auto flag = [&](bool& target) -> Status {
      if (has_value) {
        if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE") target = true;
        else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE") target = false;
        else return Error(Errc::kInvalid, "invalid boolean value \"" + value + "\" for -" + name);
      } else {
        target = true;
      }
      return {};
    };
    // Without "=" the next argument is consumed by advancing i, even when it starts with a dash:
    // "-c -v" sets config to "-v".
    auto text = [&](std::string& target) -> Status {
      if (!has_value) {
        if (i + 1 >= args.size()) return Error(Errc::kInvalid, "flag needs an argument: -" + name);
        value = args[++i];
      }
      target = value;
      return {};
    };
    Status s;
    if (name == "c") s = text(o.config);
    else if (name == "d") s = text(o.data);
    else if (name == "v") s = flag(o.version);
    else if (name == "u") s = flag(o.upload);
    else if (name == "t") s = flag(o.check);
    else if (name == "T") s = flag(o.test_run);
    else if (name == "h" || name == "help") o.help = true;
    else return Error(Errc::kInvalid, "flag provided but not defined: -" + name);
    // The first bad flag returns its error, and the Options filled so far are discarded.
    if (!s) return s.error();
  }
  return o;
}

std::string Usage(const std::string& program, const std::string& default_config) {
  std::string u = "Usage of " + program + ":\n";
  u += "  -T\trun every collector once, print the samples and exit\n";
  u += "  -c string\n    \tconfiguration file, json format (default \"" + default_config + "\")\n";
  u += "  -d string\n    \tpost data\n";
  u += "  -t\tcheck the configuration and exit\n";
  u += "  -u\tupload data\n";
  u += "  -v\tshow version\n";
  return u;
}
