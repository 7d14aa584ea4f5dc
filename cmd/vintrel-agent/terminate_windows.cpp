// What the agent does with an exception nothing caught: a fault of the program. One line
// on standard error, with the exception's own text where it has one, then the abort the
// standard handler ends with too. The standard handler names the exception's type through
// the demangler, which was 45 KB of the agent.
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  // A second fault while this runs (a what() that throws) ends at once.
  static bool running = false;
  if (running) std::abort();
  running = true;
  const char* what = nullptr;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  std::fputs("vintrel-agent: terminate called", stderr);
  if (what) {
    std::fputs(": ", stderr);
    std::fputs(what, stderr);
  }
  std::fputs("\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace __gnu_cxx
