// Session ids of the requests the agent originates.
#pragma once

#include <string>

// A random UUID version 4 in canonical lower-case text (36 characters, 8-4-4-4-12).
std::string NewSessionId();
