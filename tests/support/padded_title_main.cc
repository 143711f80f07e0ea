// A process that rewrites its title as nginx does: the title over the start of the argument
// area and NUL bytes over the rest, so that /proc/<pid>/cmdline reads "title\0\0\0...". It then
// sleeps until killed or for the given seconds.
//
// Usage: padded_title <title> <seconds> <filler...>   (the fillers make room for the title)
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string title = argv[1];
  const int seconds = std::atoi(argv[2]);
  // The kernel lays the arguments out back to back, each ended by a NUL.
  char* begin = argv[0];
  char* end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
  const size_t room = static_cast<size_t>(end - begin);
  if (title.size() + 1 > room) return 3;
  std::memset(begin, 0, room);
  std::memcpy(begin, title.data(), title.size());
  ::sleep(static_cast<unsigned>(seconds));
  return 0;
}
