#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "cmd/vintrel-agent/app.h"

namespace vintrel::cmd {
namespace {

// The watch's function, and how many calls of it are running. Windows calls the
// handler routine on a thread of its own for each interrupt.
std::mutex mu;
std::condition_variable idle;
std::function<void()>* current = nullptr;
int running = 0;

BOOL WINAPI onControl(DWORD type) {
  // Closing the window, logging off and shutting down keep Windows' own handling.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::function<void()>* fn = nullptr;
  {
    std::lock_guard lock(mu);
    fn = current;
    if (fn != nullptr) ++running;
  }
  if (fn != nullptr) {
    (*fn)();
    {
      std::lock_guard lock(mu);
      --running;
    }
    idle.notify_all();
  }
  return TRUE;
}

class ConsoleWatch final : public InterruptWatch {
 public:
  explicit ConsoleWatch(std::function<void()> fn) : fn_(std::move(fn)) {
    {
      std::lock_guard lock(mu);
      current = &fn_;
    }
    ::SetConsoleCtrlHandler(onControl, TRUE);
  }
  ~ConsoleWatch() override {
    ::SetConsoleCtrlHandler(onControl, FALSE);
    std::unique_lock lock(mu);
    current = nullptr;
    // A call already running may use what the function refers to.
    idle.wait(lock, [] { return running == 0; });
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

std::unique_ptr<InterruptWatch> watchConsoleInterrupts(std::function<void()> onInterrupt) {
  return std::make_unique<ConsoleWatch>(std::move(onInterrupt));
}

}  // namespace vintrel::cmd
