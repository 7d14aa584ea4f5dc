/*
 * Turns the front of an argument list into calls on registered setters. Registration stores each
 * flag in a name-sorted map with a setter that, for text and true/false flags, writes through a
 * captured reference, so the variables change while parsing runs. Parsing walks the arguments by
 * index, records the names whose values were accepted, and returns copies of what is left.
 * Mistakes in the arguments go through one helper that writes the message, then the listing, and
 * returns that message as the error. Names recorded as given are kept from one parse to the next.
 */
#include "internal/base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/base/stdstreams.h"
#include "internal/base/strings.h"

namespace vintrel::base {

const Error errHelp("flag: help requested");

namespace {

// The spellings of true and false that a true/false flag accepts.
std::optional<bool> parseBool(std::string_view s) {
  // Spellings match exactly, so "yes" or "tRUE" gives nullopt, which the caller reports as a bad
  // value.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// The value's name shown in the listing and the help text to show: a word in back
// quotes names it; else "value", "string", or nothing for a true/false flag.
std::pair<std::string, std::string> unquoteUsage(std::string_view help, std::string fallback) {
  // "the `number` to use" has its quotes at 4 and 11, which gives the name "number" and the text
  // "the number to use".
  std::size_t open = help.find('`');
  if (open != std::string_view::npos) {
    std::size_t close = help.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(help.substr(open + 1, close - open - 1));
      std::string text(help.substr(0, open));
      text += name;
      text += help.substr(close + 1);
      return {name, text};
    }
  }
  return {fallback, std::string(help)};
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text: "\n" becomes "\n    \t", which holds "\n" itself
  // and would otherwise be found again forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::add(std::string name, Flag flag) {
  // These are names parse could never match: it cuts a name at the first "=" and refuses one that
  // still begins with "-" after the dashes.
  const char* fault = nullptr;
  if (name.empty()) {
    fault = "flag with an empty name";
  } else if (name[0] == '-') {
    fault = "flag begins with -";
  } else if (name.find('=') != std::string::npos) {
    fault = "flag contains =";
  } else if (flags_.contains(name)) {
    fault = "flag redefined";
  }
  if (fault != nullptr) {
    // A fault of the program itself, found the first time it runs.
    std::fprintf(stderr, "%s: %s %s\n", name_.c_str(), fault, quote(name).c_str());
    std::abort();
  }
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::addString(std::string name, std::string help, std::string& target) {
  // The target's text is copied as the default while the setter keeps a reference, so a later
  // parse doesn't change the default listed.
  add(std::move(name),
      Flag{Kind::String, std::move(help), target, [&target](std::string_view v) -> Result<void> {
             target = v;
             return {};
           }});
}

void FlagSet::addBool(std::string name, std::string help, bool& target) {
  add(std::move(name), Flag{Kind::Bool, std::move(help), target ? "true" : "false",
                            [&target](std::string_view v) -> Result<void> {
                              std::optional<bool> b = parseBool(v);
                              // The variable is written only after this check, so a bad value
                              // leaves it as it was. Parse replaces this text with a fuller
                              // message.
                              if (!b) return fail("parse error");
                              target = *b;
                              return {};
                            }});
}

void FlagSet::addFunc(std::string name, std::string help, Setter set) {
  add(std::move(name), Flag{Kind::Func, std::move(help), "", std::move(set)});
}

void FlagSet::setOutput(Output out) { out_ = std::move(out); }

void FlagSet::write(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  // The process's own standard error, as every other line of the agent: the C runtime's
  // stream would turn line ends into CR LF on Windows and garble UTF-8 in a console.
  writeErr(text);
}

Error FlagSet::failf(std::string message) const {
  write(message + "\n");
  usage();
  return Error(std::move(message));
}

// Setters run as the arguments are read, so an error further on doesn't undo the flags before it.
Result<std::vector<std::string>> FlagSet::parse(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(failf(std::string(s) + " isn't a flag"));
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits: "--ollama=a=b" gives the value "a=b". "--ollama=" counts as
    // having a value, the empty one.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for unregistered names, so a set that defines "h" handles it as an ordinary
      // flag.
      if (name == "help" || name == "h") {
        usage();
        return fail(errHelp);
      }
      return fail(failf("there's no flag --" + std::string(name)));
    }
    const Flag& flag = it->second;
    if (flag.kind == Kind::Bool) {
      // A true/false flag never takes the next argument as its value.
      if (!hasValue) value = "true";
      if (auto r = flag.set(value); !r) {
        return fail(failf("--" + std::string(name) + " takes true or false (or nothing), not " +
                          quote(value)));
      }
    } else {
      // The next argument is taken whatever it looks like, even "--" or "-x".
      if (!hasValue && i < args.size()) {
        hasValue = true;
        value = args[i++];
      }
      if (!hasValue) return fail(failf("--" + std::string(name) + " needs a value"));
      if (auto r = flag.set(value); !r) {
        return fail(failf(quote(value) + " isn't a value for --" + std::string(name) + ": " +
                          r.error().text()));
      }
    }
    // Recorded only once the setter has accepted the value; the set keeps its own copy of the
    // name.
    given_.emplace(name);
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

bool FlagSet::isSet(std::string_view name) const { return given_.contains(name); }

void FlagSet::usage() const {
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  write(text + defaults());
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string fallback = flag.kind == Kind::Bool     ? ""
                           : flag.kind == Kind::String ? "string"
                                                       : "value";
    auto [valueName, help] = unquoteUsage(flag.help, fallback);
    // "  -v" is exactly four characters, so only a one-letter name without a value name passes the
    // length test below.
    std::string line = "  -" + name;
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter true/false flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a help text get the same indent as the first.
    replaceAll(help, "\n", "\n    \t");
    line += help;
    if (flag.kind == Kind::String && !flag.defaultValue.empty()) {
      line += " (default " + quote(flag.defaultValue) + ")";
    } else if (flag.kind == Kind::Bool && flag.defaultValue == "true") {
      line += " (default true)";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace vintrel::base
