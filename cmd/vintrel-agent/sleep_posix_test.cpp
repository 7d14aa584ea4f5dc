// The sleep watch against a stand-in logind on a private bus: a dbus-daemon of the test's
// own, named as the system bus for this process, with this test serving
// org.freedesktop.login1's Inhibit and sending PrepareForSleep.
#include "cmd/vintrel-agent/sleep.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env.h"

namespace vintrel::cmd {
namespace {

using namespace std::chrono_literals;

// dbus-daemon with the session bus's rules on a socket of its own.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string socket = testing::TempDir() + "vintrel-bus-" + std::to_string(::getpid());
    ::unlink(socket.c_str());
    address_ = "unix:path=" + socket;
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               ("--address=" + address_).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && ::access(socket.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    up_ = ::access(socket.c_str(), F_OK) == 0;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// A stand-in for logind: its Inhibit hands out the write end of a pipe and keeps the
// read end, so the test sees when the inhibitor is let go.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", kVtable, this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeLogind() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    for (int fd : held_) ::close(fd);
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

  void prepareForSleep(bool sleeping) {
    std::lock_guard lock(mu_);
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                       "PrepareForSleep", "b", static_cast<int>(sleeping));
    sd_bus_flush(bus_);
  }
  // The Inhibit calls so far, each as "what who why mode".
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Whether the latest inhibitor is still held by the watch.
  bool held() {
    std::lock_guard lock(mu_);
    if (held_.empty()) return false;
    pollfd p{held_.back(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // a closed write end shows as POLLHUP
  }

 private:
  static int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* l = static_cast<FakeLogind*>(self);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(l->mu_);
      l->calls_.push_back(std::string(what) + " " + who + " " + why + " " + mode);
      l->held_.push_back(fds[0]);
    }
    int r = sd_bus_reply_method_return(m, "h", fds[1]);
    ::close(fds[1]);
    return r;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
      SD_BUS_VTABLE_END,
  };
  void serve() {
    while (!stop_) {
      int r;
      {
        std::lock_guard lock(mu_);
        r = sd_bus_process(bus_, nullptr);
      }
      if (r < 0) return;
      if (r == 0) sd_bus_wait(bus_, 20000);  // 20 ms
    }
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::recursive_mutex mu_;  // the handlers run inside sd_bus_process, under it
  std::vector<std::string> calls_;
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return f();
}

TEST(SleepWatchPosix, SleepingReportBeforeTheMachineSleepsThenWake) {
  PrivateBus bus;
  if (!bus.up()) GTEST_SKIP() << "no dbus-daemon here";
  test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ok());

  std::atomic<int> sleeps{0};
  std::atomic<int> wakes{0};
  auto watch = watchSleep(SleepEvents{
      .onSleep = [&] { ++sleeps; },
      .onWake = [&] { ++wakes; },
      .hold = 300ms,
  });
  ASSERT_NE(watch, nullptr);
  const std::vector<std::string> one = {
      "sleep Vintrel agent Tells the dashboard the PC is going to sleep delay"};
  EXPECT_EQ(logind.calls(), one);
  EXPECT_TRUE(logind.held());

  logind.prepareForSleep(true);
  ASSERT_TRUE(eventually([&] { return sleeps == 1; }));
  // Held while the sleeping report goes out, then let go so the machine can sleep.
  EXPECT_TRUE(logind.held());
  ASSERT_TRUE(eventually([&] { return !logind.held(); }));
  EXPECT_EQ(wakes, 0);

  logind.prepareForSleep(false);
  ASSERT_TRUE(eventually([&] { return wakes == 1; }));
  // A new inhibitor for the next sleep.
  ASSERT_TRUE(eventually([&] { return logind.calls().size() == 2; }));
  EXPECT_TRUE(eventually([&] { return logind.held(); }));
  EXPECT_EQ(sleeps, 1);

  watch.reset();
  EXPECT_TRUE(eventually([&] { return !logind.held(); })) << "let go when the watch ends";
}

TEST(SleepWatchPosix, NoLogindNoWatch) {
  PrivateBus bus;
  if (!bus.up()) GTEST_SKIP() << "no dbus-daemon here";
  test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  EXPECT_EQ(watchSleep(SleepEvents{}), nullptr);
  test::ScopedEnv gone("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_EQ(watchSleep(SleepEvents{}), nullptr);
}

}  // namespace
}  // namespace vintrel::cmd
