/*
 * Checks the bound table against the running system: UI() must succeed, fill its required slots,
 * return the same pointer again and give a function that really works.
 */
#include "internal/tray/win32.h"

#include <gtest/gtest.h>

namespace vintrel::tray {
namespace {

// Every function the tray calls is found, and the table is the same on every call.
TEST(UI, BindsEveryFunctionOnce) {
  // An assertion, not an expectation: the lines below dereference f.
  auto f = UI();
  ASSERT_TRUE(f) << f.error().text();
  // setProcessDpiAwarenessContext is left out, since it may rightly be null. A function added to
  // the table as required needs its own line here, in any order.
  const void* const fns[] = {
      reinterpret_cast<const void*>((*f)->registerClassEx),
      reinterpret_cast<const void*>((*f)->createWindowEx),
      reinterpret_cast<const void*>((*f)->defWindowProc),
      reinterpret_cast<const void*>((*f)->destroyWindow),
      reinterpret_cast<const void*>((*f)->getMessage),
      reinterpret_cast<const void*>((*f)->translateMessage),
      reinterpret_cast<const void*>((*f)->dispatchMessage),
      reinterpret_cast<const void*>((*f)->postMessage),
      reinterpret_cast<const void*>((*f)->postQuitMessage),
      reinterpret_cast<const void*>((*f)->registerWindowMessage),
      reinterpret_cast<const void*>((*f)->createPopupMenu),
      reinterpret_cast<const void*>((*f)->appendMenu),
      reinterpret_cast<const void*>((*f)->trackPopupMenu),
      reinterpret_cast<const void*>((*f)->destroyMenu),
      reinterpret_cast<const void*>((*f)->setForegroundWindow),
      reinterpret_cast<const void*>((*f)->getCursorPos),
      reinterpret_cast<const void*>((*f)->getSystemMetrics),
      reinterpret_cast<const void*>((*f)->createIconFromResourceEx),
      reinterpret_cast<const void*>((*f)->destroyIcon),
      reinterpret_cast<const void*>((*f)->messageBox),
      reinterpret_cast<const void*>((*f)->shellNotifyIcon),
      reinterpret_cast<const void*>((*f)->shellExecuteEx),
      reinterpret_cast<const void*>((*f)->shellExecute),
      reinterpret_cast<const void*>((*f)->coInitializeEx),
  };
  // The trace gives the failing slot's index, counted from 0 in the list above: 20 is
  // shellNotifyIcon, the first one from shell32.
  for (std::size_t i = 0; i < std::size(fns); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(fns[i], nullptr);
  }
  auto again = UI();
  ASSERT_TRUE(again);
  // Compares the pointers, not the contents, so a second binding with equal functions would still
  // fail.
  EXPECT_EQ(*again, *f);
  // The functions work: the same number the system reports.
  EXPECT_EQ((*f)->getSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CXSMICON));
}

}  // namespace
}  // namespace vintrel::tray
