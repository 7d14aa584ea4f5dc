// The tray program's model: what its icon, tooltip, menu and notices show for a state,
// and the decisions of its polling and update checks. Everything here is pure and
// portable; tray_windows.cpp makes the Windows calls and keeps the state behind a lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/service/info.h"
#include "internal/service/state.h"

namespace vintrel::tray {

// ---- State ----

// The busy texts, shown instead of the service's state while an action runs.
inline constexpr std::string_view kStarting = "Starting\u2026";
inline constexpr std::string_view kStopping = "Stopping\u2026";
inline constexpr std::string_view kUpdating = "Updating\u2026";

// What the icon and the menu show.
struct State {
  std::string Version;  // the tray program's own version
  service::State Service = service::State::Unknown;
  bool CanControl = false;  // the signed-in user may start and stop the service
  std::string Busy;         // kStarting, kStopping or kUpdating while an action runs
  service::Info Info;       // the dashboard's address and this PC's name there
  std::string Update;       // the version of a newer release; empty when none is known
  // What the service publishes as the trouble with its reports; empty when they go
  // through (or nothing is known).
  std::string Trouble;
  bool operator==(const State&) const = default;
};

// Running or Starting.
bool running(service::State s);

// The key of the icon cache: three flags, of which six combinations occur.
struct Look {
  bool Running = false;  // Service is Running or Starting
  bool Update = false;   // Update is not empty
  bool Trouble = false;  // running, and Trouble is not empty
  bool operator==(const Look&) const = default;
};
Look lookOf(const State& s);

// A balloon notice.
struct Notice {
  std::string Title;
  std::string Text;
  bool operator==(const Notice&) const = default;
};

// ---- Texts ----

// Busy when it is set; else "Not installed", "Stopped", "Starting…", "Running" (or,
// with a trouble, "Running, but reports fail: " and its text), "Stopping…", or "State
// unknown" for anything else.
std::string statusText(const State& s);

// The sizes of NOTIFYICONDATAW's text fields in UTF-16 units, the terminating zero
// included.
inline constexpr std::size_t kTipField = 128;
inline constexpr std::size_t kInfoTitleField = 64;
inline constexpr std::size_t kInfoField = 256;

// `text` (UTF-8) as UTF-16, cut to at most `field` - 1 units at a character boundary (a
// character of two units is never split), without the terminator. A field of 0 gives
// empty text. Bytes that are no UTF-8 become U+FFFD.
std::u16string fitted(std::string_view text, std::size_t field);

// "Vintrel agent · " + status text, then " · update " + Update + " available" when an
// update is known; as UTF-8, whole.
std::string tooltipText(const State& s);
// tooltipText fitted to kTipField.
std::u16string Tooltip(const State& s);

// A notice's title and text fitted to kInfoTitleField and kInfoField.
struct NoticeFields {
  std::u16string Title;
  std::u16string Text;
  bool operator==(const NoticeFields&) const = default;
};
NoticeFields noticeFields(const Notice& n);

// ---- The menu ----

// Commands of the menu's lines.
inline constexpr int kCmdNone = 0;
inline constexpr int kCmdStart = 1;
inline constexpr int kCmdStop = 2;
inline constexpr int kCmdOpenDashboard = 3;
inline constexpr int kCmdInstallUpdate = 4;
inline constexpr int kCmdCheck = 5;
inline constexpr int kCmdExit = 6;

// One line of the menu. A separator has no text and command 0.
struct Item {
  int Cmd = kCmdNone;
  std::string Text;
  bool Disabled = false;
  bool Separator = false;
  bool operator==(const Item&) const = default;
};

// Outside text (the PC's name, the dashboard's host) as a menu shows it literally: each
// "&" doubled (a single one marks the next letter as the line's shortcut), control
// characters as spaces (a tab would split the line into two columns), and more than
// kMenuNameChars characters cut to that many, the last one "…".
inline constexpr std::size_t kMenuNameChars = 64;
std::string menuText(std::string_view text);

// The menu's lines for a state, top to bottom.
std::vector<Item> Menu(const State& s);

// The dashboard's page for its address: scheme + "://" + host (with its port) + "/ai".
// Empty when the address does not parse, has no host, holds user information, or has
// another scheme than http or https.
std::string DashboardPage(std::string_view address);

// ---- Actions ----

// What the start and stop lines do: command kCmdStop stops, any other starts.
struct ControlAction {
  bool Stop = false;
  std::string_view Verb;  // "stop" or "start"
  std::string_view Busy;  // kStopping or kStarting
};
ControlAction controlAction(int cmd);
// "Couldn't " + verb + " reporting": the title of the notice when starting or stopping
// fails (the text is the error's).
std::string controlFailedTitle(std::string_view verb);

// What poll saw.
struct Polled {
  service::Queried Query;
  service::Info Info;
  std::string Trouble;  // the published trouble's text; empty: none
};
// Merges a poll into the state: it counts as changed when Service, CanControl, Info or
// Trouble differ (Trouble and Info are always taken); Service and CanControl are kept as they are
// while Busy is set (the action that set it writes them when it ends); Info is always taken. Gives
// whether it changed.
bool mergePoll(State& s, const Polled& p);

// The trouble in the text of the service's published health: its "trouble" member, cut
// to 200 bytes at a character boundary; empty when there is none or the text is no such
// document.
std::string troubleOf(const std::optional<std::string>& healthText);

// How often poll looks, and how old a replaced executable must be before the program
// hands over to it (so that an install still writing it is not started half-written).
inline constexpr std::chrono::seconds kPollInterval{3};
inline constexpr std::chrono::seconds kReplacedAge{2};
// Whether the own file was replaced since the start: its time can be read now
// (`current`), differs from the one at the start (`started`; the zero time when it could
// not be read then) and lies more than kReplacedAge before `now`.
bool replaced(std::optional<std::chrono::system_clock::time_point> current,
              std::chrono::system_clock::time_point started,
              std::chrono::system_clock::time_point now);

// The icon side from GetSystemMetrics(SM_CXSMICON): the metric when it is 16 to 64,
// else 16.
int iconSizeFor(int metric);

// ---- Update checks ----

inline constexpr std::chrono::seconds kFirstCheck{30};
inline constexpr std::chrono::hours kCheckInterval{6};
inline constexpr std::chrono::seconds kCheckDeadline{30};

// What one check means for the state. `latest` is the latest release's version or the
// checker's error; `asked` tells a check the user asked for from an automatic one;
// `toldAbout` gives the version the user was last told about (read only when needed).
struct Checked {
  // The new value of Update (empty: none newer); absent: leave Update as it is.
  std::optional<std::string> Update;
  // A notice to show (through notify).
  std::optional<tray::Notice> Notify;
  // A version to store as told about (after the notice).
  std::optional<std::string> Remember;
  bool operator==(const Checked&) const = default;
};
Checked checked(std::string_view current, const base::Result<std::string>& latest, bool asked,
                const std::function<std::string()>& toldAbout);

// Whether a click on a notice installs the update: only when one is known and no action
// runs (a second click while an update runs would start a second one).
bool installOnNoticeClick(const State& s);

// The notices around installing an update.
inline constexpr std::string_view kUpdateStartFailedTitle = "Couldn't start the update";
inline constexpr std::string_view kUpdateFailedTitle = "The update didn't install";
inline constexpr std::string_view kUpdateFailedText =
    "The window it opened says why. The agent kept running the version it had.";
// The agent's command line that installs the newest release with the user's consent.
inline constexpr std::string_view kUpdateParameters = "update --from-tray";

// The first words of the message box when the program can't start.
inline constexpr std::string_view kFatalPrefix = "The Vintrel agent's tray icon couldn't start: ";
inline constexpr std::string_view kCaption = "Vintrel agent";

// ---- The icon cache ----

// The icons drawn so far, one per Look. `Handle` is the platform's icon handle; its
// value-initialised form (null) means no icon. A null handle is handed back but not
// kept, so the next request tries again.
template <typename Handle>
class IconCache {
 public:
  // The kept handle for `look`, else make(look), kept when it is not null.
  template <typename Make>
  Handle get(Look look, Make&& make) {
    auto& slot = slots_[index(look)];
    if (slot != Handle{}) return slot;
    Handle h = make(look);
    if (h != Handle{}) slot = h;
    return h;
  }
  // Every kept handle once, leaving the cache empty (for DestroyIcon at the end).
  std::vector<Handle> take() {
    std::vector<Handle> out;
    for (auto& slot : slots_) {
      if (slot != Handle{}) out.push_back(slot);
      slot = Handle{};
    }
    return out;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& slot : slots_) n += slot != Handle{};
    return n;
  }

 private:
  static std::size_t index(Look l) {
    return (l.Trouble ? 4 : 0) + (l.Running ? 2 : 0) + (l.Update ? 1 : 0);
  }
  std::array<Handle, 8> slots_{};
};

}  // namespace vintrel::tray
