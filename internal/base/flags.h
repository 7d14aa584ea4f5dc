// Command-line flags: a named set of flags that reads "-name value", "--name=value" and
// true/false flags from the front of an argument list, and on a mistake prints one line
// and its usage listing and returns the error. Commands mix flags with positional
// arguments by calling parse again on what it leaves.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vintrel::base {

// The error of "-h" or "--help" when the set has no such flag: the usage listing was
// printed, and the caller decides what asking for help means.
extern const Error errHelp;

class FlagSet {
 public:
  // Where messages and the usage listing go; it gets whole lines.
  using Output = std::function<void(std::string_view)>;
  using Setter = std::function<Result<void>(std::string_view)>;

  // `name` is shown in the usage listing ("Usage of pair:").
  explicit FlagSet(std::string name);

  // Registering. A flag needs a value unless it is a true/false flag. The variable's
  // value at registration is the default shown in the listing; the variable must outlive
  // the set. A name that is empty, begins with "-", holds "=" or is already taken is a
  // fault of the program: it is reported on standard error and the program stops.
  // In a help text, a word in back quotes names the flag's value in the listing
  // ("where `url` is" lists "-x url" with "where url is").
  void addString(std::string name, std::string help, std::string& target);
  void addBool(std::string name, std::string help, bool& target);
  // The setter gets each value given; its error fails the parse.
  void addFunc(std::string name, std::string help, Setter set);

  // Messages go to standard error unless an output is set.
  void setOutput(Output out);

  // Reads flags from the front of `args` and returns the arguments after them. It
  // stops at the first argument that is not a flag (one not beginning with "-", or a
  // lone "-"), which is returned first, or just after a lone "--", which is not.
  //   -name value   -name=value   --name value   --name=value
  //   -flag  -flag=true  -flag=false (also 1, 0, t, f, T, F, TRUE, FALSE, True, False)
  // A flag given twice keeps the last value. On an error (an undefined flag, a missing
  // value, a bad true/false value, a setter's error, bad syntax like "---x") it writes
  // the error's text and the usage listing to the output; for "-h"/"--help" when no
  // such flag is defined, only the listing, and the error is errHelp.
  [[nodiscard]] Result<std::vector<std::string>> parse(std::span<const std::string> args);

  // Whether the flag was given in a parse so far.
  bool isSet(std::string_view name) const;

  // "Usage of NAME:", a line end and the listing, written to the output.
  void usage() const;
  // The listing: for each flag in name order, "  -name" (and " value" for flags that
  // take one), then its help text on the next line after four spaces and a tab, and
  // " (default ...)" when the default is not empty or false.
  std::string defaults() const;

  const std::string& name() const { return name_; }

 private:
  enum class Kind { String, Bool, Func };
  struct Flag {
    Kind kind;
    std::string help;
    std::string defaultValue;
    Setter set;
  };

  void add(std::string name, Flag flag);
  void write(std::string_view text) const;
  // Writes `message` and the usage, and returns it as the error.
  Error failf(std::string message) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> given_;
  Output out_;
};

}  // namespace vintrel::base
