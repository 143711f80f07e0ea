// The fetch helper mode alone, for tests that use HttpFetch without the whole agent.
#include "common/http_fetch.h"

int main(int argc, char** argv) {
  if (IsFetchChild(argc, argv)) return RunFetchChild(argc, argv);
  return 2;
}
