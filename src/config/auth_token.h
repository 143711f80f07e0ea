// The secret of the control routes: a bearer token kept in a file that only the agent's user
// can read. The file is made at start when it is missing (random bytes from the kernel, written
// as hex through a temporary file and a rename, mode 0600); an existing one is used only when it
// is a regular file of the agent's user that group and others can neither read nor write.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

// Random bytes behind a token the agent makes (written as twice as many hex digits).
inline constexpr size_t kAuthTokenBytes = 32;

// http.auth_token_file, or "auth_token" beside the configuration file when it is empty.
std::string AuthTokenPath(const GlobalConfig& cfg, const std::string& config_file);

// Checks an existing token file's kind, owner and mode through an open descriptor; Ok when
// the file does not exist (it will be made). Errors name the path and the reason.
Status CheckAuthTokenFile(const std::string& path);

// The token in path, made first when the file does not exist. The token is never part of an
// error text.
Result<std::string> LoadOrCreateAuthToken(const std::string& path);
