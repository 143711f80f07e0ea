#include "main/upload.h"

#include <curl/curl.h>

#include <iostream>

namespace {
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
}  // namespace

int RunUpload(int64_t port, const std::string& data) {
  if (data.size() < 32) {
    std::cout << "invalid input " << data << std::endl;
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  CURL* curl = curl_easy_init();
  if (!curl) {
    std::cout << "error: curl init failed" << std::endl;
    return 1;
  }
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1");  // the local API is never proxied
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::cout << "error: Post \"" << url << "\": " << (errbuf[0] ? errbuf : curl_easy_strerror(rc))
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
