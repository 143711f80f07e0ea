// libcurl, loaded on first use. The daemon itself never needs an HTTP client in its steady
// state; loading libcurl (and the thirty libraries it pulls in) only when a command or a
// download needs it keeps several megabytes out of the agent's resident memory.
#pragma once

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "common/error.h"

struct CurlApi {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library's functions, or the reason it cannot be loaded.
Result<const CurlApi*> LoadCurl();
