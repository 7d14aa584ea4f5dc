#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/collect/gpu_windows.h"
#include "internal/collect/readers.h"

namespace vintrel::collect {
namespace {

// Wine has no NVIDIA driver and its gdi32 no D3DKMTEnumAdapters2, so both reasons show.
TEST(GPUsOnWine, NoReaderWithBothReasons) {
  GPUChoice c = OpenGPUs();
  ASSERT_NE(c.reader, nullptr);
  ASSERT_TRUE(c.reason);
  EXPECT_EQ(c.reason->text(),
            "NVIDIA: no NVIDIA driver (nvml.dll not found); Windows: Windows lists no GPU "
            "(couldn't find D3DKMTEnumAdapters2: " +
                base::systemMessage(ERROR_PROC_NOT_FOUND) + ")");
  EXPECT_NE(dynamic_cast<noGPUs*>(c.reader.get()), nullptr);
  EXPECT_TRUE(c.reader->Read().empty());
}

TEST(GPUsOnWine, MissingEnumAdapters2IsAnErrorValue) {
  wddmSystem sys = systemWDDM();
  EXPECT_EQ(sys.kmt.enumAdapters2, nullptr);
  ASSERT_TRUE(sys.kmt.enumAdapters2Missing);
  ASSERT_NE(sys.kmt.enumAdapters2Missing->as<base::Win32Code>(), nullptr);
  EXPECT_EQ(sys.kmt.enumAdapters2Missing->as<base::Win32Code>()->code, ERROR_PROC_NOT_FOUND);
  auto r = openWDDM();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<base::Win32Code>(), nullptr);
  EXPECT_EQ(r.error().as<base::Win32Code>()->code, ERROR_PROC_NOT_FOUND);
}

// pdh.dll loads, but Wine has neither GPU counter (PdhAddEnglishCounterW: 0xC0000BB9, no
// such object): the query opens and both counters stay missing, so no figure and no
// answer from the engine counter. (Wine's PdhGetFormattedCounterArrayW is a stub that ends
// the process, so samples is tested natively only; it is never reached here, as no
// counter was added.)
TEST(GPUsOnWine, CountersMissing) {
  wddmSystem sys = systemWDDM();
  ASSERT_TRUE(sys.pdh);
  const pdhCalls pdh = *sys.pdh;
  void* q = nullptr;
  ASSERT_EQ(pdh.openQuery(nullptr, 0, &q), pdhSuccess);
  void* counter = nullptr;
  EXPECT_EQ(
      static_cast<std::uint32_t>(pdh.addEnglishCounter(q, u"\\GPU Engine(*)\\Utilization Percentage", 0, &counter)),
      0xC0000BB9u);
  pdh.closeQuery(q);

  wddm w(std::move(sys));
  w.openCounters();
  EXPECT_NE(w.query(), nullptr);
  EXPECT_EQ(w.engine(), nullptr);
  EXPECT_EQ(w.memory(), nullptr);
  counterFigures f = w.counters();
  EXPECT_TRUE(f.load.empty());
  EXPECT_TRUE(f.used.empty());
  EXPECT_FALSE(f.loadOK);
  EXPECT_TRUE(w.Read().empty());
  w.Close();
  EXPECT_EQ(w.query(), nullptr);
}

}  // namespace
}  // namespace vintrel::collect
