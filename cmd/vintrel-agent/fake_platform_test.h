// A platform for the commands' tests: it records what they write, answers from a fixed
// environment, and lets the test press Ctrl+C.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/vintrel-agent/app.h"

namespace vintrel::cmd {

struct FakePlatform {
  std::string out, err;  // read them once the command has returned
  std::map<std::string, std::string> env;
  bool elevated = true;
  std::mutex mu;  // guards out and err while a command runs on another task

  Platform platform() {
    return Platform{
        .out =
            [this](std::string_view s) {
              std::lock_guard lock(mu);
              out += s;
            },
        .err =
            [this](std::string_view s) {
              std::lock_guard lock(mu);
              err += s;
            },
        .getenv = [this](const std::string& k) -> std::optional<std::string> {
          auto it = env.find(k);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .elevated = [this] { return elevated; },
        .interrupts = [this](std::function<void()> fn) -> std::unique_ptr<InterruptWatch> {
          std::lock_guard lock(mu);
          onInterrupt = std::move(fn);
          return std::make_unique<Watch>(*this);
        },
    };
  }

  // Presses Ctrl+C; false when no command watches for it.
  bool interrupt() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = onInterrupt;
    }
    if (!fn) return false;
    fn();
    return true;
  }

 private:
  class Watch final : public InterruptWatch {
   public:
    explicit Watch(FakePlatform& f) : f_(f) {}
    ~Watch() override {
      std::function<void()> gone;
      std::lock_guard lock(f_.mu);
      gone.swap(f_.onInterrupt);
    }

   private:
    FakePlatform& f_;
  };

  std::function<void()> onInterrupt;
};

}  // namespace vintrel::cmd
