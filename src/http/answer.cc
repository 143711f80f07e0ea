/*
 * Adapts a request -> answer handler to the server's route signature. It gathers the method, peer,
 * memory share and body into an AnswerRequest, calls the handler, and copies its status, content
 * type and body into the response.
 */
#include "http/answer.h"

namespace http {

Handler AnswerRoute(AnswerHandler h) {
  return [h](const Request& req, Response& resp) {
    AnswerRequest ar;
    ar.method = req.method;
    ar.peer = req.remote_addr;
    ar.memory = req.memory.get();
    // body lives until the handler returns, so the views in ar stay valid while h runs.
    std::string body, body_error;
    if (req.method != "GET") {
      auto b = req.ReadBody();
      if (b) {
        body = std::move(*b);
        ar.body = body;
        ar.writable_body = &body;
      } else {
        body_error = b.error().text;
        ar.body_error = body_error;
        if (b.error().text == kBodyTooLarge) resp.close = true;  // the rest is never read
      }
    } else {
      // A GET gets an empty, readable body rather than nullopt.
      ar.body = body;
    }
    HttpAnswer a = h(ar);
    resp.status = a.status;
    resp.content_type = a.content_type;
    resp.body = std::move(a.body);
  };
}

}  // namespace http
