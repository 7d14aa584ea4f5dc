#include "internal/tray/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/utf.h"

namespace vintrel::tray {
namespace {

using service::State::NotInstalled;
using service::State::Running;
using service::State::Starting;
using service::State::Stopped;
using service::State::Stopping;
using service::State::Unknown;

Item dis(std::string text) { return Item{kCmdNone, std::move(text), true, false}; }
Item cmd(int c, std::string text, bool disabled = false) {
  return Item{c, std::move(text), disabled, false};
}
const Item sep{kCmdNone, "", false, true};

State base(service::State svc, bool canControl) {
  State s;
  s.Version = "0.3.0";
  s.Service = svc;
  s.CanControl = canControl;
  s.Info = {"https://dash.example.com:8443", "Studio PC"};
  return s;
}

std::string texts(const std::vector<Item>& items) {
  std::string out;
  for (const auto& i : items) {
    out += i.Separator ? std::string("---") : i.Text;
    out += " [" + std::to_string(i.Cmd) + (i.Disabled ? " disabled" : "") + "]\n";
  }
  return out;
}

TEST(Menu, EveryStateGivesItsLines) {
  const Item head = dis("Reports to dash.example.com:8443 as Studio PC");
  const Item open = cmd(kCmdOpenDashboard, "Open the dashboard");
  const Item check = cmd(kCmdCheck, "Check for updates");
  const Item exit = cmd(kCmdExit, "Stop reporting and exit");
  const Item onlyAdmin = dis("Only an administrator can stop or start it here");

  struct Case {
    const char* name;
    State state;
    std::vector<Item> want;
  };
  auto with = [](State s, auto change) {
    change(s);
    return s;
  };
  const Case cases[] = {
      {"running",
       base(Running, true),
       {dis("Vintrel agent 0.3.0 \u00b7 Running"), head, sep, cmd(kCmdStop, "Stop reporting"), open,
        sep, check, sep, exit}},
      {"starting counts as running",
       base(Starting, true),
       {dis("Vintrel agent 0.3.0 \u00b7 Starting\u2026"), head, sep,
        cmd(kCmdStop, "Stop reporting"), open, sep, check, sep, exit}},
      {"stopped",
       base(Stopped, true),
       {dis("Vintrel agent 0.3.0 \u00b7 Stopped"), head, sep, cmd(kCmdStart, "Start reporting"),
        open, sep, check, sep, exit}},
      {"stopping offers a start",
       base(Stopping, true),
       {dis("Vintrel agent 0.3.0 \u00b7 Stopping\u2026"), head, sep,
        cmd(kCmdStart, "Start reporting"), open, sep, check, sep, exit}},
      {"not installed",
       base(NotInstalled, true),
       {dis("Vintrel agent 0.3.0 \u00b7 Not installed"), head, sep,
        cmd(kCmdStart, "Start reporting"), open, sep, check, sep, exit}},
      {"unknown state without control: no administrator line",
       base(Unknown, false),
       {dis("Vintrel agent 0.3.0 \u00b7 State unknown"), head, sep,
        cmd(kCmdStart, "Start reporting", true), open, sep, check, sep, exit}},
      {"a state number out of range reads as unknown",
       base(static_cast<service::State>(42), true),
       {dis("Vintrel agent 0.3.0 \u00b7 State unknown"), head, sep,
        cmd(kCmdStart, "Start reporting"), open, sep, check, sep, exit}},
      {"no control right while running",
       base(Running, false),
       {dis("Vintrel agent 0.3.0 \u00b7 Running"), head, sep, cmd(kCmdStop, "Stop reporting", true),
        onlyAdmin, open, sep, check, sep, exit}},
      {"no control right while stopped",
       base(Stopped, false),
       {dis("Vintrel agent 0.3.0 \u00b7 Stopped"), head, sep,
        cmd(kCmdStart, "Start reporting", true), onlyAdmin, open, sep, check, sep, exit}},
      {"no control right, not installed",
       base(NotInstalled, false),
       {dis("Vintrel agent 0.3.0 \u00b7 Not installed"), head, sep,
        cmd(kCmdStart, "Start reporting", true), onlyAdmin, open, sep, check, sep, exit}},
      {"busy stopping: the busy text, and the action lines disabled",
       with(base(Running, true), [](State& s) { s.Busy = std::string(kStopping); }),
       {dis("Vintrel agent 0.3.0 \u00b7 Stopping\u2026"), head, sep,
        cmd(kCmdStop, "Stop reporting", true), open, sep, check, sep,
        cmd(kCmdExit, "Stop reporting and exit", true)}},
      {"busy starting from stopped",
       with(base(Stopped, true), [](State& s) { s.Busy = std::string(kStarting); }),
       {dis("Vintrel agent 0.3.0 \u00b7 Starting\u2026"), head, sep,
        cmd(kCmdStart, "Start reporting", true), open, sep, check, sep,
        cmd(kCmdExit, "Stop reporting and exit", true)}},
      {"update known",
       with(base(Running, true), [](State& s) { s.Update = "0.4.0"; }),
       {dis("Vintrel agent 0.3.0 \u00b7 Running"), head, sep, cmd(kCmdStop, "Stop reporting"), open,
        sep, cmd(kCmdInstallUpdate, "Install update 0.4.0\u2026"), sep, exit}},
      {"updating: install disabled too",
       with(base(Running, true),
            [](State& s) {
              s.Update = "0.4.0";
              s.Busy = std::string(kUpdating);
            }),
       {dis("Vintrel agent 0.3.0 \u00b7 Updating\u2026"), head, sep,
        cmd(kCmdStop, "Stop reporting", true), open, sep,
        cmd(kCmdInstallUpdate, "Install update 0.4.0\u2026", true), sep,
        cmd(kCmdExit, "Stop reporting and exit", true)}},
      {"no registry information",
       with(base(Running, true), [](State& s) { s.Info = {}; }),
       {dis("Vintrel agent 0.3.0 \u00b7 Running"), sep, cmd(kCmdStop, "Stop reporting"), sep, check,
        sep, exit}},
      {"a dashboard but no name: the page, no reports line",
       with(base(Running, true), [](State& s) { s.Info.Name.clear(); }),
       {dis("Vintrel agent 0.3.0 \u00b7 Running"), sep, cmd(kCmdStop, "Stop reporting"), open, sep,
        check, sep, exit}},
      {"user information: the reports line names the host, no page",
       with(base(Running, true),
            [](State& s) { s.Info.Dashboard = "https://ann:secret@dash.example.com:8443/x"; }),
       {dis("Vintrel agent 0.3.0 \u00b7 Running"), head, sep, cmd(kCmdStop, "Stop reporting"), sep,
        check, sep, exit}},
      {"another scheme: the reports line, no page",
       with(base(Running, true),
            [](State& s) { s.Info.Dashboard = "ftp://dash.example.com:8443"; }),
       {dis("Vintrel agent 0.3.0 \u00b7 Running"), head, sep, cmd(kCmdStop, "Stop reporting"), sep,
        check, sep, exit}},
      {"an address that does not parse",
       with(base(Running, true), [](State& s) { s.Info.Dashboard = "http://dash example.com"; }),
       {dis("Vintrel agent 0.3.0 \u00b7 Running"), sep, cmd(kCmdStop, "Stop reporting"), sep, check,
        sep, exit}},
      {"an address without a host",
       with(base(Running, true), [](State& s) { s.Info.Dashboard = "dash.example.com"; }),
       {dis("Vintrel agent 0.3.0 \u00b7 Running"), sep, cmd(kCmdStop, "Stop reporting"), sep, check,
        sep, exit}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(Menu(c.state)), texts(c.want));
    EXPECT_EQ(Menu(c.state), c.want);
  }
}

TEST(Menu, StatusTextPrefersTheBusyText) {
  struct Case {
    service::State svc;
    std::string busy;
    std::string want;
  };
  const Case cases[] = {
      {NotInstalled, "", "Not installed"},
      {Stopped, "", "Stopped"},
      {Starting, "", "Starting\u2026"},
      {Running, "", "Running"},
      {Stopping, "", "Stopping\u2026"},
      {Unknown, "", "State unknown"},
      {static_cast<service::State>(-1), "", "State unknown"},
      {Running, std::string(kUpdating), "Updating\u2026"},
      {Stopped, std::string(kStarting), "Starting\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    State s = base(c.svc, true);
    s.Busy = c.busy;
    EXPECT_EQ(statusText(s), c.want);
  }
}

TEST(DashboardPage, OnlyPlainHTTPAddressesWithAHostGiveAPage) {
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"https://dash.example.com", "https://dash.example.com/ai"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/ai"},
      {"https://dash.example.com:8443/some/path", "https://dash.example.com:8443/ai"},
      {"https://dash.example.com/x/?q=1&r=2#frag", "https://dash.example.com/ai"},
      {"https://dash.example.com/ai", "https://dash.example.com/ai"},
      {"HTTPS://dash.example.com", "https://dash.example.com/ai"},
      {"http://[::1]:8080/", "http://[::1]:8080/ai"},
      // A zone keeps its escaped percent, so the page parses.
      {"http://[fe80::1%25eth0]:3000/x", "http://[fe80::1%25eth0]:3000/ai"},
      {"http://[fe80::1%25Ethernet%202]/", "http://[fe80::1%25Ethernet%202]/ai"},
      {"https://ann@dash.example.com", ""},
      {"https://ann:secret@dash.example.com", ""},
      {"https://:@dash.example.com", ""},
      {"ftp://dash.example.com", ""},
      {"file:///C:/dash", ""},
      {"javascript://dash.example.com/%0aalert(1)", ""},
      {"dash.example.com", ""},
      {"//dash.example.com", ""},
      {"https://", ""},
      {"https:///ai", ""},
      {"", ""},
      {"http://dash example.com", ""},
      {"https://dash.example.com:port", ""},
      {"%zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(DashboardPage(c.address), c.want);
  }
}

bool highSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

TEST(Fitted, CutsAtACharacterBoundary) {
  const std::string face = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  const std::string e = "\xC3\xA9";             // U+00E9, two UTF-8 bytes, one unit
  const std::string euro = "\xE2\x82\xAC";      // U+20AC, three bytes, one unit
  struct Case {
    const char* name;
    std::string text;
    std::size_t field;
    std::size_t wantUnits;
  };
  const Case cases[] = {
      {"fits", "Vintrel agent", kTipField, 13},
      {"exactly the room", std::string(127, 'a'), kTipField, 127},
      {"one over", std::string(128, 'a'), kTipField, 127},
      {"long", std::string(500, 'a'), kTipField, 127},
      {"a pair ending at the last unit fits", std::string(125, 'a') + face, kTipField, 127},
      {"a pair across the end is left out whole", std::string(126, 'a') + face, kTipField, 126},
      {"pairs only, odd room",
       [&] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += face;
         return s;
       }(),
       kInfoTitleField, 62},
      {"pairs only, room for all", face + face, 5, 4},
      {"two-byte characters are one unit each",
       [&] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += e;
         return s;
       }(),
       kInfoField, 255},
      {"three-byte characters", std::string(62, 'x') + euro + euro, kInfoTitleField, 63},
      {"after a multi-byte name, a whole pair", "Z\xC3\xBCrich " + face + face, 10, 9},
      {"after a multi-byte name, a pair cut", "Z\xC3\xBCrich " + face + face, 9, 7},
      {"bytes that are no UTF-8 become one replacement each",
       "ab\xFF\xFE"
       "cd",
       5, 4},
      {"no room at all", "abc", 0, 0},
      {"room for the terminator only", "abc", 1, 0},
      {"room for one unit, a pair is left out", face, 2, 0},
      {"empty", "", kTipField, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string got = fitted(c.text, c.field);
    EXPECT_EQ(got.size(), c.wantUnits);
    if (c.field > 0) {
      EXPECT_LE(got.size(), c.field - 1);
    }
    // A prefix of the whole text, never ending inside a pair.
    const std::u16string whole = base::utf8To16(c.text);
    EXPECT_EQ(whole.substr(0, got.size()), got);
    if (!got.empty()) {
      EXPECT_FALSE(highSurrogate(got.back()));
    }
    EXPECT_TRUE(base::validUTF8(base::utf16To8(got)));
  }
}

TEST(Tooltip, NamesTheStateAndAKnownUpdate) {
  State s = base(Running, true);
  EXPECT_EQ(tooltipText(s), "Vintrel agent \u00b7 Running");
  s.Update = "0.4.0";
  EXPECT_EQ(tooltipText(s), "Vintrel agent \u00b7 Running \u00b7 update 0.4.0 available");
  s.Busy = std::string(kUpdating);
  EXPECT_EQ(tooltipText(s), "Vintrel agent \u00b7 Updating\u2026 \u00b7 update 0.4.0 available");
  EXPECT_EQ(Tooltip(s), base::utf8To16(tooltipText(s)));

  // A long version text (a release server may tag anything newer) is cut to the field.
  s.Update = "1.0.0-x";
  for (int i = 0; i < 100; ++i) s.Update += "\xF0\x9F\x98\x80";
  const std::u16string tip = Tooltip(s);
  // 40 units before the pairs; 43 pairs end at 126, the 44th would pass 127.
  EXPECT_EQ(tip.size(), 126u);
  EXPECT_FALSE(highSurrogate(tip.back()));
  EXPECT_EQ(base::utf8To16(tooltipText(s)).substr(0, tip.size()), tip);
}

TEST(Notice, TitleAndTextAreFittedToTheirFields) {
  Notice n{std::string(100, 'T'), std::string(300, 'x')};
  NoticeFields f = noticeFields(n);
  EXPECT_EQ(f.Title, std::u16string(63, u'T'));
  EXPECT_EQ(f.Text, std::u16string(255, u'x'));

  n = {"Couldn't start reporting", "only an administrator can start or stop it"};
  f = noticeFields(n);
  EXPECT_EQ(f.Title, u"Couldn't start reporting");
  EXPECT_EQ(f.Text, u"only an administrator can start or stop it");
}

TEST(Look, FollowsTheServiceAndTheUpdate) {
  struct Case {
    service::State svc;
    std::string update;
    Look want;
  };
  const Case cases[] = {
      {Running, "", {true, false}},     {Starting, "", {true, false}},
      {Stopping, "", {false, false}},   {Stopped, "0.4.0", {false, true}},
      {Unknown, "", {false, false}},    {NotInstalled, "", {false, false}},
      {Running, "0.4.0", {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(statusText(base(c.svc, true)) + " " + c.update);
    State s = base(c.svc, true);
    s.Update = c.update;
    s.Busy = std::string(kStopping);  // the busy text does not change the look
    EXPECT_EQ(lookOf(s), c.want);
  }
}

struct FakeMakerForTrouble {
  int next = 100;
  int calls = 0;
  int operator()(Look) {
    ++calls;
    return next++;
  }
};

// The trouble the service publishes shows only while it runs, in the look, the status
// text, the tooltip and the menu's first line.
TEST(Look, TroubleWhileRunning) {
  const std::string refused =
      "The dashboard doesn't know this PC's token. Make a new pairing code on the dashboard's "
      "AI machines page, then run vintrel-agent pair again.";
  State s = base(Running, true);
  s.Version = "0.3.0";
  s.Trouble = refused;
  EXPECT_EQ(lookOf(s), (Look{true, false, true}));
  EXPECT_EQ(statusText(s), "Running, but reports fail: " + refused);
  EXPECT_EQ(Menu(s)[0].Text, "Vintrel agent 0.3.0 \u00b7 Running, but reports fail: " + refused);
  EXPECT_TRUE(Menu(s)[0].Disabled);
  EXPECT_EQ(
      Tooltip(s),
      base::utf8To16("Vintrel agent \u00b7 Running, but reports fail: " + refused).substr(0, 127));
  s.Update = "0.4.0";
  EXPECT_EQ(lookOf(s), (Look{true, true, true}));
  s.Busy = std::string(kStopping);
  EXPECT_EQ(statusText(s), "Stopping\u2026");
  s.Busy.clear();
  s.Service = Stopped;
  EXPECT_EQ(lookOf(s), (Look{false, true, false}));
  EXPECT_EQ(statusText(s), "Stopped");
}

TEST(TroubleOf, TakesTheTroubleFromThePublishedHealth) {
  struct Case {
    std::optional<std::string> text;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"{", ""},
      {R"({"trouble":null,"acceptedAt":"2026-12-29T14:02:26Z"})", ""},
      {R"({"intervalSeconds":10,"trouble":"Can't reach the dashboard at https://d: timed out"})",
       "Can't reach the dashboard at https://d: timed out"},
      {R"({"trouble":")" + std::string(300, 'x') + R"("})", std::string(197, 'x') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(troubleOf(c.text), c.want);
  }
}

TEST(IconCache, TroubleLooksHaveSlotsOfTheirOwn) {
  IconCache<int> cache;
  FakeMakerForTrouble make;
  const Look looks[] = {{false, false}, {false, true},       {true, false},
                        {true, true},   {true, false, true}, {true, true, true}};
  for (const Look& l : looks) (void)cache.get(l, std::ref(make));
  EXPECT_EQ(cache.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cache.get(looks[i], std::ref(make)), 100 + i);
  EXPECT_EQ(make.calls, 6);
}

// Handles as the cache sees them: a number, 0 for none.
struct FakeMaker {
  int next = 100;
  int calls = 0;
  bool failing = false;
  std::vector<Look> asked;
  int operator()(Look l) {
    ++calls;
    asked.push_back(l);
    return failing ? 0 : next++;
  }
};

TEST(IconCache, DrawsEachLookOnceAndKeepsFourAtMost) {
  IconCache<int> cache;
  FakeMaker make;
  const Look looks[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  int handles[4];
  for (int i = 0; i < 4; ++i) handles[i] = cache.get(looks[i], std::ref(make));
  EXPECT_EQ(make.calls, 4);
  EXPECT_EQ(cache.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(make.asked[i], looks[i]);  // each look is drawn as itself
    EXPECT_EQ(handles[i], 100 + i);
  }
  // Asked again in another order, every look gets its own handle without drawing.
  for (int round = 0; round < 3; ++round) {
    for (int i = 3; i >= 0; --i) EXPECT_EQ(cache.get(looks[i], std::ref(make)), handles[i]);
  }
  EXPECT_EQ(make.calls, 4);
  EXPECT_EQ(cache.size(), 4u);

  std::vector<int> taken = cache.take();
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<int>{100, 101, 102, 103}));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.take().empty());
}

TEST(IconCache, AFailedDrawingIsNotKept) {
  IconCache<int> cache;
  FakeMaker make;
  make.failing = true;
  EXPECT_EQ(cache.get({true, false}, std::ref(make)), 0);
  EXPECT_EQ(cache.get({true, false}, std::ref(make)), 0);
  EXPECT_EQ(make.calls, 2);
  EXPECT_EQ(cache.size(), 0u);
  make.failing = false;
  EXPECT_EQ(cache.get({true, false}, std::ref(make)), 100);
  EXPECT_EQ(cache.get({true, false}, std::ref(make)), 100);
  EXPECT_EQ(make.calls, 3);
  EXPECT_EQ(cache.take(), std::vector<int>{100});
}

TEST(Poll, MergeKeepsWhatABusyActionOwns) {
  const service::Info info{"https://dash.example.com", "Studio PC"};
  const service::Info other{"https://dash.example.com", "Render box"};
  struct Case {
    const char* name;
    std::string busy;
    Polled polled;
    bool wantChanged;
    service::State wantService;
    bool wantControl;
  };
  const Case cases[] = {
      {"nothing new", "", {{Running, true}, info}, false, Running, true},
      {"stopped from outside", "", {{Stopped, true}, info}, true, Stopped, true},
      {"rights taken away", "", {{Running, false}, info}, true, Running, false},
      {"renamed", "", {{Running, true}, other}, true, Running, true},
      {"busy: the state waits for the action",
       std::string(kStopping),
       {{Stopping, false}, info},
       true,
       Running,
       true},
      {"busy: the information is still taken",
       std::string(kStopping),
       {{Running, true}, other},
       true,
       Running,
       true},
      {"reports began to fail", "", {{Running, true}, info, "refused"}, true, Running, true},
      {"busy: the trouble is still taken",
       std::string(kStopping),
       {{Running, true}, info, "refused"},
       true,
       Running,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s = base(Running, true);
    s.Info = info;
    s.Busy = c.busy;
    EXPECT_EQ(mergePoll(s, c.polled), c.wantChanged);
    EXPECT_EQ(s.Service, c.wantService);
    EXPECT_EQ(s.CanControl, c.wantControl);
    EXPECT_EQ(s.Info, c.polled.Info);
    EXPECT_EQ(s.Trouble, c.polled.Trouble);
    EXPECT_EQ(s.Busy, c.busy);
  }
}

TEST(Poll, ReplacedFileIsOneThatChangedAndSettled) {
  using namespace std::chrono_literals;
  using clock = std::chrono::system_clock;
  const clock::time_point started = clock::time_point{} + 1000h;
  const clock::time_point now = started + 1h;
  struct Case {
    const char* name;
    std::optional<clock::time_point> current;
    clock::time_point started;
    bool want;
  };
  const Case cases[] = {
      {"unchanged", started, started, false},
      {"unreadable now", std::nullopt, started, false},
      {"changed and older than 2 s", now - 3s, started, true},
      {"changed exactly 2 s ago: still settling", now - 2s, started, false},
      {"changed just now", now - 500ms, started, false},
      {"an older file put back", started - 24h, started, true},
      {"unreadable at the start, readable now", now - 10s, clock::time_point{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replaced(c.current, c.started, now), c.want);
  }
}

// The PC's name comes from the dashboard: a menu must show it as it is, on one line, and
// not wider than the screen.
TEST(MenuText, ShowsOutsideTextLiterallyOnOneShortLine) {
  const std::string sixtyFour(64, 'x');
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "Lab PC", "Lab PC"},
      {"an ampersand is no shortcut", "R&D PC", "R&&D PC"},
      {"two ampersands stay two", "A&&B", "A&&&&B"},
      {"a tab would split the line", "Lab\tPC", "Lab PC"},
      {"line ends and escapes", "a\r\nb\x1b[2J", "a  b [2J"},
      {"C1 controls and line separators", "a\u0085b\u2028c", "a b c"},
      {"broken UTF-8", "a\xff", "a\uFFFD"},
      {"exactly the limit stays whole", sixtyFour, sixtyFour},
      {"one more is cut with an ellipsis", sixtyFour + "y", std::string(63, 'x') + "\u2026"},
      {"characters, not bytes, are counted", std::string(70, 'x').replace(0, 0, "\u00e9"),
       "\u00e9" + std::string(62, 'x') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(menuText(c.in), c.want);
  }
  State s;
  s.Info = {.Dashboard = "https://dash.example.com", .Name = "R&D\tlab"};
  EXPECT_EQ(Menu(s)[1].Text, "Reports to dash.example.com as R&&D lab");
}

// A click on the "is available" notice installs, like the menu's line, only when no
// action runs: a second click during an update must not start another.
TEST(NoticeClick, InstallsOnlyAKnownUpdateWhileNothingRuns) {
  struct Case {
    const char* name;
    std::string update, busy;
    bool installs;
  } cases[] = {
      {"an update known, nothing running", "0.4.0", "", true},
      {"no update known", "", "", false},
      {"an update running already", "0.4.0", "Updating\u2026", false},
      {"reporting being stopped", "0.4.0", "Stopping\u2026", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.Update = c.update;
    s.Busy = c.busy;
    EXPECT_EQ(installOnNoticeClick(s), c.installs);
  }
}

TEST(IconSize, OnlySixteenToSixtyFour) {
  const std::pair<int, int> cases[] = {{20, 20}, {16, 16}, {64, 64}, {32, 32}, {12, 16},
                                       {15, 16}, {65, 16}, {96, 16}, {0, 16},  {-20, 16}};
  for (auto [metric, want] : cases) {
    SCOPED_TRACE(metric);
    EXPECT_EQ(iconSizeFor(metric), want);
  }
}

TEST(Control, CommandTwoStopsAnyOtherStarts) {
  const ControlAction stop = controlAction(kCmdStop);
  EXPECT_TRUE(stop.Stop);
  EXPECT_EQ(stop.Busy, kStopping);
  EXPECT_EQ(controlFailedTitle(stop.Verb), "Couldn't stop reporting");
  for (int c : {kCmdStart, kCmdNone, kCmdExit, 99}) {
    SCOPED_TRACE(c);
    const ControlAction a = controlAction(c);
    EXPECT_FALSE(a.Stop);
    EXPECT_EQ(a.Busy, kStarting);
    EXPECT_EQ(controlFailedTitle(a.Verb), "Couldn't start reporting");
  }
}

TEST(Check, WhatAResultMeans) {
  const Notice available{"Vintrel agent 0.4.0 is available",
                         "Click here to install it. Windows will ask for an administrator."};
  const Notice upToDate{"Vintrel agent is up to date", "This is the latest version, 0.3.0."};
  const Notice failed{"Couldn't check for updates", "release server down"};
  struct Case {
    const char* name;
    base::Result<std::string> latest;
    bool asked;
    std::string told;
    Checked want;
  };
  const auto down = base::Result<std::string>(base::fail("release server down"));
  const Case cases[] = {
      {"failed, automatic: silent, Update left", down, false, "", {}},
      {"failed, asked: told why, Update left",
       down,
       true,
       "",
       {std::nullopt, failed, std::nullopt}},
      {"newer, never told", std::string("0.4.0"), false, "", {"0.4.0", available, "0.4.0"}},
      {"newer, told about an older one",
       std::string("0.4.0"),
       false,
       "0.3.5",
       {"0.4.0", available, "0.4.0"}},
      {"newer, already told: silent",
       std::string("0.4.0"),
       false,
       "0.4.0",
       {"0.4.0", std::nullopt, std::nullopt}},
      {"newer, already told, asked: told again",
       std::string("0.4.0"),
       true,
       "0.4.0",
       {"0.4.0", available, "0.4.0"}},
      {"the same version, automatic: Update cleared",
       std::string("0.3.0"),
       false,
       "",
       {"", std::nullopt, std::nullopt}},
      {"the same version, asked", std::string("0.3.0"), true, "", {"", upToDate, std::nullopt}},
      {"older, asked", std::string("0.2.9"), true, "0.4.0", {"", upToDate, std::nullopt}},
      {"a pre-release of this version is not newer",
       std::string("0.3.0-rc.1"),
       false,
       "",
       {"", std::nullopt, std::nullopt}},
      {"not a version is not newer", std::string("latest"), true, "", {"", upToDate, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    const Checked got = checked("0.3.0", c.latest, c.asked, [&] {
      ++reads;
      return c.told;
    });
    EXPECT_EQ(got.Update, c.want.Update);
    EXPECT_EQ(got.Notify, c.want.Notify);
    EXPECT_EQ(got.Remember, c.want.Remember);
    EXPECT_LE(reads, 1);
  }
}

}  // namespace
}  // namespace vintrel::tray
