// A program that makes and reads both readers as the agent does, so the import table of
// an executable holding them can be checked (KnownDLLs only, no user32) before the agent
// itself is wired to them.
#include <cstdio>

#include "internal/collect/readers.h"

int main() {
  auto host = vintrel::collect::NewHost();
  vintrel::collect::GPUChoice gpus = vintrel::collect::OpenGPUs();
  const auto h = host->Read();
  const auto list = gpus.reader->Read();
  gpus.reader->Close();
  std::printf("%s: %zu GPU(s)%s%s\n", h.hostname.c_str(), list.size(), gpus.reason ? "; " : "",
              gpus.reason ? gpus.reason->text().c_str() : "");
  return 0;
}
