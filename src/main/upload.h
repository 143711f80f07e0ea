// Upload mode: posts the -d text to the running agent's /api/update and reports the answer.
#pragma once

#include <cstdint>
#include <string>

// Prints "invalid input <data>", "error: ..." or "success" on standard output; returns the
// exit status (0 on HTTP 200, else 1).
int RunUpload(int64_t port, const std::string& data);
