#include "internal/tray/model.h"

#include <utility>

#include "internal/base/json.h"
#include "internal/base/url.h"
#include "internal/base/utf.h"
#include "internal/release/version.h"

namespace vintrel::tray {

bool running(service::State s) {
  return s == service::State::Running || s == service::State::Starting;
}

Look lookOf(const State& s) {
  const bool r = running(s.Service);
  return Look{r, !s.Update.empty(), r && !s.Trouble.empty()};
}

std::string statusText(const State& s) {
  if (!s.Busy.empty()) return s.Busy;
  switch (s.Service) {
    case service::State::NotInstalled:
      return "Not installed";
    case service::State::Stopped:
      return "Stopped";
    case service::State::Starting:
      return "Starting\u2026";
    case service::State::Running:
      if (!s.Trouble.empty()) return "Running, but reports fail: " + s.Trouble;
      return "Running";
    case service::State::Stopping:
      return "Stopping\u2026";
    default:
      return "State unknown";
  }
}

std::u16string fitted(std::string_view text, std::size_t field) {
  if (field == 0) return {};
  std::u16string out = base::utf8To16(text);
  std::size_t limit = field - 1;
  if (out.size() <= limit) return out;
  // Never end on the first half of a surrogate pair: its second half would be cut off.
  if (limit > 0 && out[limit - 1] >= 0xD800 && out[limit - 1] <= 0xDBFF) --limit;
  out.resize(limit);
  return out;
}

std::string tooltipText(const State& s) {
  std::string tip = "Vintrel agent \u00b7 " + statusText(s);
  if (!s.Update.empty()) tip += " \u00b7 update " + s.Update + " available";
  return tip;
}

std::u16string Tooltip(const State& s) { return fitted(tooltipText(s), kTipField); }

NoticeFields noticeFields(const Notice& n) {
  return NoticeFields{fitted(n.Title, kInfoTitleField), fitted(n.Text, kInfoField)};
}

std::string DashboardPage(std::string_view address) {
  auto u = base::parseURL(address);
  if (!u || u->host.empty() || u->user || (u->scheme != "https" && u->scheme != "http")) {
    return {};
  }
  // The parser decodes a zone's "%25" to "%" and its "%20" to a space, which would no
  // longer parse; the other bytes a host can hold read back as they are.
  std::string host;
  for (char c : u->host) {
    host += c == '%' ? std::string("%25") : c == ' ' ? std::string("%20") : std::string(1, c);
  }
  return u->scheme + "://" + host + "/ai";
}

namespace {

Item line(std::string text, int cmd = kCmdNone, bool disabled = false) {
  return Item{cmd, std::move(text), disabled, false};
}
Item separator() { return Item{kCmdNone, {}, false, true}; }

}  // namespace

std::string menuText(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  while (!text.empty()) {
    const base::Decoded d = base::decodeUTF8(text);
    const std::string_view one = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (++chars == kMenuNameChars && !text.empty()) {
      out += "\u2026";
      break;
    }
    const char32_t r = d.valid ? d.rune : 0xFFFD;
    if (r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0x2028 || r == 0x2029) {
      out += ' ';
    } else if (r == '&') {
      out += "&&";
    } else if (!d.valid) {
      out += "\uFFFD";
    } else {
      out += one;
    }
  }
  return out;
}

std::vector<Item> Menu(const State& s) {
  const bool busy = !s.Busy.empty();
  std::vector<Item> items;
  items.push_back(line("Vintrel agent " + s.Version + " \u00b7 " + statusText(s), kCmdNone, true));
  if (auto u = base::parseURL(s.Info.Dashboard); u && !u->host.empty() && !s.Info.Name.empty()) {
    items.push_back(
        line("Reports to " + menuText(u->host) + " as " + menuText(s.Info.Name), kCmdNone, true));
  }
  items.push_back(separator());
  if (running(s.Service)) {
    items.push_back(line("Stop reporting", kCmdStop, busy || !s.CanControl));
  } else {
    items.push_back(line("Start reporting", kCmdStart, busy || !s.CanControl));
  }
  if (!s.CanControl && s.Service != service::State::Unknown) {
    items.push_back(line("Only an administrator can stop or start it here", kCmdNone, true));
  }
  if (!DashboardPage(s.Info.Dashboard).empty()) {
    items.push_back(line("Open the dashboard", kCmdOpenDashboard));
  }
  items.push_back(separator());
  if (s.Update.empty()) {
    items.push_back(line("Check for updates", kCmdCheck));
  } else {
    items.push_back(line("Install update " + s.Update + "\u2026", kCmdInstallUpdate, busy));
  }
  items.push_back(separator());
  items.push_back(line("Stop reporting and exit", kCmdExit, busy));
  return items;
}

ControlAction controlAction(int cmd) {
  if (cmd == kCmdStop) return ControlAction{true, "stop", kStopping};
  return ControlAction{false, "start", kStarting};
}

std::string controlFailedTitle(std::string_view verb) {
  return "Couldn't " + std::string(verb) + " reporting";
}

bool mergePoll(State& s, const Polled& p) {
  const bool changed = s.Service != p.Query.state || s.CanControl != p.Query.canControl ||
                       s.Info != p.Info || s.Trouble != p.Trouble;
  if (s.Busy.empty()) {
    s.Service = p.Query.state;
    s.CanControl = p.Query.canControl;
  }
  s.Info = p.Info;
  s.Trouble = p.Trouble;
  return changed;
}

namespace {

// Of the service's published health, the one member the tray shows.
struct Published {
  std::optional<std::string> trouble;
  static void jsonFields(auto& self, auto&& field) { field("trouble", self.trouble); }
};

}  // namespace

std::string troubleOf(const std::optional<std::string>& healthText) {
  Published published;
  if (!healthText || !base::json::decode(*healthText, published) || !published.trouble) return {};
  std::string t = std::move(*published.trouble);
  constexpr std::size_t kLimit = 200;
  if (t.size() > kLimit) {
    std::size_t end = kLimit - 3;
    while (end > 0 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) --end;
    t.resize(end);
    t += "\u2026";
  }
  return t;
}

bool replaced(std::optional<std::chrono::system_clock::time_point> current,
              std::chrono::system_clock::time_point started,
              std::chrono::system_clock::time_point now) {
  return current && *current != started && now - *current > kReplacedAge;
}

bool installOnNoticeClick(const State& s) { return !s.Update.empty() && s.Busy.empty(); }

int iconSizeFor(int metric) { return metric >= 16 && metric <= 64 ? metric : 16; }

Checked checked(std::string_view current, const base::Result<std::string>& latest, bool asked,
                const std::function<std::string()>& toldAbout) {
  Checked out;
  if (!latest) {
    if (asked) out.Notify = tray::Notice{"Couldn't check for updates", latest.error().text()};
    return out;
  }
  const std::string& version = *latest;
  if (release::Newer(current, version)) {
    out.Update = version;
    if (asked || toldAbout() != version) {
      out.Notify = tray::Notice{"Vintrel agent " + version + " is available",
                                "Click here to install it. Windows will ask for an administrator."};
      out.Remember = version;
    }
    return out;
  }
  out.Update = std::string();
  if (asked) {
    out.Notify = tray::Notice{"Vintrel agent is up to date",
                              "This is the latest version, " + std::string(current) + "."};
  }
  return out;
}

}  // namespace vintrel::tray
