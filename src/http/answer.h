// The request -> answer form of a route: a handler reads a plain request and returns its answer,
// so that a test calls it as a function, without a server. AnswerRoute serves one on a route
// table of either listener.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/request_memory.h"
#include "http/server.h"

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

struct AnswerRequest {
  std::string_view method;
  std::optional<std::string_view> body;  // nullopt: the body could not be read
  std::string_view body_error;           // why, when body is nullopt
  std::string_view peer;                 // "ip:port" of the caller
  std::string* writable_body = nullptr;  // the body's own bytes, which a decoder may overwrite or free
  http::RequestMemory* memory = nullptr;  // the request's memory share; null: no budget
};

using AnswerHandler = HttpAnswer (*)(const AnswerRequest&);

// Why the body could not be read, for a log line.
inline std::string_view BodyError(const AnswerRequest& req) {
  return req.body_error.empty() ? std::string_view("request body could not be read")
                                : req.body_error;
}

namespace http {

inline HttpAnswer JsonAnswer(int status, std::string json) {
  return {status, std::string(kJsonType), std::move(json)};
}
inline HttpAnswer TextAnswer(int status, std::string text) {
  return {status, std::string(kTextType), std::move(text)};
}

// The route table's handler for h: reads the body (none for GET), calls h and writes its answer.
// A body over the size limit reaches h as unread, with kBodyTooLarge as its error, and the
// connection is closed after the answer (the rest of the body is never read).
Handler AnswerRoute(AnswerHandler h);

}  // namespace http
