// Platform halves of the console logger's tests: setting the time zone of this
// process.
#pragma once

namespace vintrel::logx {

// Sets TZ for this process and makes the C library read it again.
void setTimeZone(const char* tz);
// Puts back the TZ the process started with.
void restoreTimeZone();

}  // namespace vintrel::logx
