#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "cmd/vintrel-agent/app.h"

namespace vintrel::cmd {
namespace {

// The write end of the watch's pipe. A signal handler may do little more than write a
// byte, and it may run on any thread, so the watch's own thread does the rest.
std::atomic<int> signalPipe{-1};

void onSignal(int) {
  const int fd = signalPipe.load();
  const char one = 1;
  if (fd >= 0) (void)!::write(fd, &one, 1);
}

// SIGINT (Ctrl+C in a terminal) and SIGTERM stand in for the console's interrupts.
class SignalWatch final : public InterruptWatch {
 public:
  explicit SignalWatch(std::function<void()> fn) : fn_(std::move(fn)) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    signalPipe.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    thread_ = std::thread([this] {
      char c = 0;
      while (::read(fds_[0], &c, 1) == 1 && c != 0) fn_();
    });
  }
  ~SignalWatch() override {
    if (fds_[0] < 0) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    signalPipe.store(-1);
    const char zero = 0;  // the watch's own thread ends
    (void)!::write(fds_[1], &zero, 1);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  std::function<void()> fn_;
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InterruptWatch> watchConsoleInterrupts(std::function<void()> onInterrupt) {
  return std::make_unique<SignalWatch>(std::move(onInterrupt));
}

}  // namespace vintrel::cmd
