#include <sys/stat.h>

#include <cstdlib>

#include "internal/logx/logx.h"

namespace vintrel::logx {

bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  return journalStreamMatches(stream, st.st_dev, st.st_ino);
}

}  // namespace vintrel::logx
