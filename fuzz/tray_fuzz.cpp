// The tray's menu, texts and dashboard page from the texts it reads from the registry
// (the dashboard's address and the PC's name, which any administrator can change) and
// any state. The input's first byte picks the service's state and whether the user may
// control it; then NUL-separated: the address, the name, the version, an update's
// version and a busy text. The dashboard page is an address that reads back as itself
// with the same host; the menu holds its fixed lines; every text fits its field whole.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/url.h"
#include "internal/tray/model.h"

using namespace vintrel;

namespace {

void checkUTF16(const std::u16string& s, std::size_t field, const char* what) {
  fuzz::check(field == 0 ? s.empty() : s.size() < field, std::string(what) + " too long");
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      fuzz::check(i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF,
                  std::string(what) + " splits a character");
      ++i;
    } else {
      fuzz::check(c < 0xDC00 || c > 0xDFFF, std::string(what) + " has a lone surrogate");
    }
  }
}

void checkPage(const std::string& address) {
  std::string page = tray::DashboardPage(address);
  if (page.empty()) return;
  auto a = base::parseURL(address);
  auto p = base::parseURL(page);
  fuzz::check(p.has_value(), "the page " + page + " of " + address +
                                 " doesn't parse: " + (p ? "" : p.error().text()));
  fuzz::check(p->scheme == a->scheme && p->hostname() == a->hostname() && p->port() == a->port(),
              "the page " + page + " is not on the host of " + address);
  fuzz::check(!p->user && p->path == "/ai" && p->rawQuery.empty() && p->fragment.empty(),
              "the page " + page + " is not the dashboard's page");
  fuzz::check(tray::DashboardPage(page) == page, "the page of the page " + page + " differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string_view> parts = fuzz::split(fuzz::bytes(data + 1, size - 1), 5);
  parts.resize(5);
  tray::State s;
  s.Service = static_cast<service::State>(data[0] % 7);  // 6: a value beyond the states
  s.CanControl = (data[0] & 0x80) != 0;
  s.Info.Dashboard = std::string(parts[0]);
  s.Info.Name = std::string(parts[1]);
  s.Version = std::string(parts[2]);
  s.Update = std::string(parts[3]);
  s.Busy = std::string(parts[4]);

  checkPage(s.Info.Dashboard);

  std::vector<tray::Item> menu = tray::Menu(s);
  fuzz::check(menu.size() >= 6, "a menu without its fixed lines");
  fuzz::check(menu.front().Text.starts_with("Vintrel agent ") && menu.front().Disabled,
              "the menu's first line is not the title");
  fuzz::check(menu.back().Cmd == tray::kCmdExit, "the menu's last line is not exit");
  int control = 0, open = 0, update = 0;
  for (const tray::Item& i : menu) {
    if (i.Separator)
      fuzz::check(i.Text.empty() && i.Cmd == tray::kCmdNone, "a separator with text");
    fuzz::check(i.Cmd >= tray::kCmdNone && i.Cmd <= tray::kCmdExit, "an unknown command");
    control += i.Cmd == tray::kCmdStart || i.Cmd == tray::kCmdStop;
    open += i.Cmd == tray::kCmdOpenDashboard;
    update += i.Cmd == tray::kCmdInstallUpdate || i.Cmd == tray::kCmdCheck;
    if (i.Cmd == tray::kCmdStart || i.Cmd == tray::kCmdStop) {
      fuzz::check(i.Disabled == (!s.Busy.empty() || !s.CanControl), "start or stop enabled wrong");
    }
  }
  fuzz::check(control == 1 && update == 1, "not one control line and one update line");
  fuzz::check(open == (tray::DashboardPage(s.Info.Dashboard).empty() ? 0 : 1),
              "the dashboard line without a page, or a page without the line");

  checkUTF16(tray::Tooltip(s), tray::kTipField, "the tooltip");
  tray::NoticeFields n = tray::noticeFields({s.Info.Name, s.Info.Dashboard});
  checkUTF16(n.Title, tray::kInfoTitleField, "a notice's title");
  checkUTF16(n.Text, tray::kInfoField, "a notice's text");
  checkUTF16(tray::fitted(s.Version, data[0] % 9), data[0] % 9, "a fitted text");
  return 0;
}
