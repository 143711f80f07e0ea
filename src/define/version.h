// The agent's version and the source revision it was built from.
#pragma once

inline constexpr const char* kVersion = "2.4.8";

// The source revision (40 hexadecimal digits; zeros outside a git checkout), fixed at build time.
const char* BuildCommit();
