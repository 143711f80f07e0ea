#include "main/upload.h"

#include <iostream>

#include "common/curl_lib.h"

namespace {
size_t Collect(char* p, size_t size, size_t n, void* out) {
  // curl may call this several times per response. Appending keeps the chunks in order, and
  // returning size*n tells curl that every byte was taken.
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
}  // namespace

int RunUpload(int64_t port, const std::string& data) {
  // Input shorter than 32 bytes is refused before any network work, and the input is echoed back.
  if (data.size() < 32) {
    std::cout << "invalid input " << data << std::endl;
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  auto lib = LoadCurl();
  if (!lib) {
    std::cout << "error: " << lib.error().text << std::endl;
    return 1;
  }
  const CurlApi& c = **lib;
  CURL* curl = c.easy_init();
  if (!curl) {
    std::cout << "error: curl init failed" << std::endl;
    return 1;
  }
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = c.slist_append(nullptr, "Content-Type: application/json");
  c.easy_setopt(curl, CURLOPT_URL, url.c_str());
  c.easy_setopt(curl, CURLOPT_POST, 1L);
  // curl reads the body from data without copying it, so data must outlive easy_perform. The
  // explicit size also lets the body hold NUL bytes.
  c.easy_setopt(curl, CURLOPT_POSTFIELDS, data.data());
  c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1");  // the local API is never proxied
  c.easy_setopt(curl, CURLOPT_TIMEOUT, 30L);  // a hung agent must not hang the caller
  CURLcode rc = c.easy_perform(curl);
  long status = 0;
  // The status is read only after a completed transfer. On failure it stays 0, and the curl error
  // is printed instead.
  if (rc == CURLE_OK) c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  c.slist_free_all(headers);
  c.easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // errbuf holds curl's detailed message when curl wrote one; otherwise the generic text for rc
    // is printed.
    std::cout << "error: Post \"" << url << "\": " << (errbuf[0] ? errbuf : c.easy_strerror(rc))
              << std::endl;
    return 1;
  }
  if (status == 200) {
    std::cout << "success" << std::endl;
    return 0;
  }
  std::cout << "error: " << body << std::endl;
  return 1;
}
