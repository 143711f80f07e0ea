/*
 * Loads libcurl at run time with dlopen and binds the functions that CurlApi holds. LoadCurl does
 * this once per process under call_once, and every later call returns the same table or the same
 * error text.
 */
#include "common/curl_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace {

// F must be a function-pointer type, and dlsym's result is cast straight into it.
template <class F>
bool Bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  static std::once_flag once;
  static CurlApi api;
  static std::string error;
  std::call_once(once, [] {
    // RTLD_LOCAL keeps curl's symbols out of the global namespace; RTLD_NOW resolves everything
    // here, so a missing dependency fails at once.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      error = std::string("load libcurl: ") + (e ? e : "unknown error");
      return;
    }
    // The && chain stops at the first missing symbol and leaves the later fields unset; the handle
    // is never closed, so the bound pointers stay valid.
    bool ok = Bind(lib, "curl_easy_init", api.easy_init) &&
              Bind(lib, "curl_easy_setopt", api.easy_setopt) &&
              Bind(lib, "curl_easy_perform", api.easy_perform) &&
              Bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
              Bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
              Bind(lib, "curl_easy_strerror", api.easy_strerror) &&
              Bind(lib, "curl_slist_append", api.slist_append) &&
              Bind(lib, "curl_slist_free_all", api.slist_free_all);
    if (!ok) error = "load libcurl: a function is missing";
  });
  // error is written only inside call_once, so every caller sees the same outcome; when it is
  // non-empty, api must not be used.
  if (!error.empty()) return Error(Errc::kUnavailable, error);
  return &api;
}
