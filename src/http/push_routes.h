// The push routes: POST /api/update (a bare sample list, plain-text answers) and
// POST /api/upload (a batch with its own token, JSON answers with a result code: http/upload.h).
// Both forward at once through the transfer client; nothing is queued or spooled. Both are
// request -> answer functions (http/answer.h).
#pragma once

#include "grpc/stats.h"  // ThirdPartFailedNum, ThirdPartGrayFailedNum
#include "http/answer.h"
#include "http/server.h"

namespace http {

HttpAnswer Update(const AnswerRequest& req);
HttpAnswer Upload(const AnswerRequest& req);

// Registers both routes (/api/upload is open: it carries its own token; /api/update is a
// control route: it forwards under the agent's own identity).
void AddPushRoutes(RouteTable& t);

}  // namespace http
