#include "internal/collect/gpus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vintrel::collect {
namespace {

// A reader that records what was asked of it.
struct Log {
  std::vector<std::string> calls;
};

// Read returns as many default GPUs as asked; chooseGPUs only looks at whether the list is empty.
// The log is borrowed and must outlive the stub.
class stubGPUs final : public GPUs {
 public:
  stubGPUs(Log* log, std::string name, int gpus) : log_(log), name_(std::move(name)), gpus_(gpus) {}
  void Close() override { log_->calls.push_back(name_ + ".Close"); }
  std::vector<report::GPU> Read() override {
    log_->calls.push_back(name_ + ".Read");
    return std::vector<report::GPU>(gpus_);
  }

 private:
  Log* log_;
  std::string name_;
  int gpus_;
};

struct Case {
  const char* what;
  int nvmlGPUs;                          // GPUs the NVML reader's first Read gives
  std::optional<std::string> nvmlError;  // openNVML's error
  bool wddmOpens;
  std::optional<std::string> wantReason;
  std::string wantReader;  // the chosen reader's name
  std::vector<std::string> wantCalls;
};

TEST(ChooseGPUs, OrderAndReasons) {
  // With an nvmlError the reader is closed without being read, so nvml.Read is missing from those
  // lists. In each fallback nvml.Close comes before openWDDM: NVML is shut down before WDDM is
  // tried.
  const Case cases[] = {
      {"NVML finds a GPU", 1, std::nullopt, true, std::nullopt, "nvml", {"nvml.Read"}},
      {"NVML finds none, WDDM opens",
       0,
       std::nullopt,
       true,
       std::nullopt,
       "wddm",
       {"nvml.Read", "nvml.Close", "openWDDM"}},
      {"NVML didn't start, WDDM opens",
       0,
       "NVML didn't start (error 9)",
       true,
       std::nullopt,
       "wddm",
       {"nvml.Close", "openWDDM"}},
      {"no driver, no WDDM",
       0,
       "no NVIDIA driver (nvml.dll not found)",
       false,
       "NVIDIA: no NVIDIA driver (nvml.dll not found); Windows: Windows lists no GPU with its "
       "own memory",
       "none",
       {"nvml.Close", "openWDDM"}},
      {"NVML didn't start, no WDDM",
       0,
       "NVML didn't start (error 9)",
       false,
       "NVIDIA: NVML didn't start (error 9); Windows: Windows lists no GPU with its own memory",
       "none",
       {"nvml.Close", "openWDDM"}},
      {"NVML finds none, no WDDM",
       0,
       std::nullopt,
       false,
       "NVIDIA: NVML found no NVIDIA GPU; Windows: Windows lists no GPU with its own memory",
       "none",
       {"nvml.Read", "nvml.Close", "openWDDM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before got, so it is destroyed after the readers that point to it.
    Log log;
    GPUChoice got = chooseGPUs(
        [&]() -> GPUChoice {
          std::optional<base::Error> err;
          if (c.nvmlError) err = base::Error(*c.nvmlError);
          return {std::make_unique<stubGPUs>(&log, "nvml", c.nvmlGPUs), err};
        },
        [&]() -> base::Result<std::unique_ptr<GPUs>> {
          log.calls.push_back("openWDDM");
          if (!c.wddmOpens) return base::fail("Windows lists no GPU with its own memory");
          return std::make_unique<stubGPUs>(&log, "wddm", 1);
        });
    ASSERT_NE(got.reader, nullptr);
    EXPECT_EQ(got.reason ? std::optional(got.reason->text()) : std::nullopt, c.wantReason);
    EXPECT_EQ(log.calls, c.wantCalls);
    // Cleared so that the next Read alone names the chosen reader; a noGPUs writes nothing and is
    // known by its type.
    log.calls.clear();
    got.reader->Read();
    if (c.wantReader == "none") {
      EXPECT_NE(dynamic_cast<noGPUs*>(got.reader.get()), nullptr);
      EXPECT_TRUE(log.calls.empty());
    } else {
      EXPECT_EQ(log.calls, std::vector<std::string>{c.wantReader + ".Read"});
    }
  }
}

}  // namespace
}  // namespace vintrel::collect
