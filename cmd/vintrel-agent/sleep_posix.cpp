#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cmd/vintrel-agent/sleep.h"

namespace vintrel::cmd {

const std::size_t kRunEvents = 4;

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

class LogindWatch final : public SleepWatch {
 public:
  LogindWatch(sd_bus* bus, SleepEvents events) : bus_(bus), events_(std::move(events)) {}

  // Takes the first inhibitor and subscribes; false when logind can't be reached.
  bool start() {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return false;
    if (sd_bus_match_signal(bus_, &slot_, kLogin, kPath, kManager, "PrepareForSleep",
                            &LogindWatch::onSignal, this) < 0) {
      return false;
    }
    if (!inhibit()) return false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  ~LogindWatch() override {
    if (thread_.joinable()) {
      const char one = 1;
      (void)!::write(stop_[1], &one, 1);
      thread_.join();
    }
    release();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  // A delay lock on sleep: logind waits for it to be closed (up to its own limit)
  // before the machine sleeps.
  bool inhibit() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kLogin, kPath, kManager, "Inhibit", &error, &reply, "ssss",
                               "sleep", "Vintrel agent",
                               "Tells the dashboard the PC is going to sleep", "delay");
    sd_bus_error_free(&error);
    if (r < 0) return false;
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    if (r >= 0 && fd >= 0) inhibitor_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_message_unref(reply);
    return inhibitor_ >= 0;
  }

  void release() {
    if (inhibitor_ >= 0) ::close(inhibitor_);
    inhibitor_ = -1;
  }

  static int onSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    static_cast<LogindWatch*>(self)->changed(sleeping != 0);
    return 0;
  }

  void changed(bool sleeping) {
    if (sleeping) {
      if (events_.onSleep) events_.onSleep();
      // The loop sends its sleeping report within its own limit; then the machine may go.
      pollStop(events_.hold);
      release();
    } else {
      if (events_.onWake) events_.onWake();
      if (inhibitor_ < 0) (void)inhibit();
    }
  }

  // Waits up to `d` for the stop pipe; true when stopping.
  bool pollStop(std::chrono::milliseconds d) {
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
  }

  void loop() {
    while (!stopping_) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;  // the bus went away: no more sleep events
      if (r > 0) continue;
      pollfd p[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
    }
  }

  sd_bus* bus_;
  SleepEvents events_;
  sd_bus_slot* slot_ = nullptr;
  int inhibitor_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SleepWatch> watchSleep(SleepEvents events) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  auto watch = std::make_unique<LogindWatch>(bus, std::move(events));
  if (!watch->start()) return nullptr;
  return watch;
}

}  // namespace vintrel::cmd
