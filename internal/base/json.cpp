#include "internal/base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "internal/base/quote.h"
#include "internal/base/shortest.h"
#include "internal/base/utf.h"

namespace vintrel::base::json {
namespace {

using detail::Frame;
using detail::Kind;
using detail::Scalar;
using detail::Slot;
using detail::SlotOps;
using detail::Writer;

// Deeper documents are refused before anything recursive could run out of stack.
constexpr std::size_t kMaxDepth = 512;
// Number literals in error texts are cut to this many bytes.
constexpr std::size_t kMaxLiteral = 40;
constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at the start of `s`, or -1.
int escapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the JSON number that starts at `i`, or `i` when none does.
std::size_t numberEnd(std::string_view t, std::size_t i) {
  std::size_t j = i;
  if (j < t.size() && t[j] == '-') ++j;
  if (j < t.size() && t[j] == '0') {
    ++j;
  } else if (j < t.size() && isDigit(t[j])) {
    while (j < t.size() && isDigit(t[j])) ++j;
  } else {
    return i;
  }
  if (j + 1 < t.size() && t[j] == '.' && isDigit(t[j + 1])) {
    j += 2;
    while (j < t.size() && isDigit(t[j])) ++j;
  }
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (k < t.size() && isDigit(t[k])) {
      while (k < t.size() && isDigit(t[k])) ++k;
      j = k;
    }
  }
  return j;
}

// Whether a JSON number is too large in magnitude for a double.
bool overflows(std::string_view literal) {
  // Fewer digits than this and no exponent: within range.
  if (literal.size() < 310 && literal.find_first_of("eE") == std::string_view::npos) return false;
  double d;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range either way: tell too large from too small by the decimal exponent
  // of the first significant digit.
  std::size_t i = literal[0] == '-' ? 1 : 0;
  long long exponent = -1;
  bool seen = false;
  for (; i < literal.size() && isDigit(literal[i]); ++i) {
    if (seen || literal[i] != '0') {
      seen = true;
      ++exponent;
    }
  }
  if (i < literal.size() && literal[i] == '.') {
    for (long long place = -1; ++i < literal.size() && isDigit(literal[i]); --place) {
      if (!seen && literal[i] != '0') {
        seen = true;
        exponent = place;
      }
    }
  }
  long long written = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = i < literal.size() && literal[i] == '-';
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) ++i;
    for (; i < literal.size(); ++i)
      written = std::min(written * 10 + (literal[i] - '0'), 1LL << 40);
    if (negative) written = -written;
  }
  return exponent + written > 0;
}

// The parser refuses what the agent reads leniently: invalid UTF-8 and unpaired
// surrogate escapes inside strings become U+FFFD, and a number too large for a double
// (which the parser counts as a syntax error) is handed over as kStandIn and taken back
// from `numbers`, so that it only fails where a number is read. Bytes outside strings
// are otherwise left for the parser to refuse.
constexpr std::string_view kStandIn = "0e0";

// The text as the parser reads it, made lenient on the way: one pass over the text as
// the parser asks for it, instead of a pass that copies it first. The parser's
// iterator walks a run of bytes that need nothing (or a replacement's bytes) as a
// plain pointer; only at the end of a run does it ask for the next.
class Lenient {
 public:
  class Iterator;
  explicit Lenient(std::string_view text) : text_(text) {}
  Lenient(const Lenient&) = delete;
  Lenient& operator=(const Lenient&) = delete;

  // What the parser reads, until the end of the text or a NUL byte outside strings
  // (which the parser would take for the end).
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    Iterator() = default;  // the end
    explicit Iterator(Lenient* l) : l_(l) { l_->next(*this); }
    char operator*() const { return *p_; }
    Iterator& operator++() {
      if (++p_ == runEnd_) l_->next(*this);
      return *this;
    }
    bool operator==(const Iterator& o) const { return p_ == o.p_; }

   private:
    friend class Lenient;
    Lenient* l_ = nullptr;
    const char* p_ = nullptr;  // null at the end
    const char* runEnd_ = nullptr;
  };

  // Each number handed over as kStandIn (kStandIn itself included), in order.
  const std::vector<std::string_view>& numbers() const { return numbers_; }
  // Where a NUL byte outside strings ended the text, once the parser got there.
  std::optional<std::size_t> nul() const { return nul_; }
  // Whether the parser read to the end, and how many bytes it was handed.
  bool done() const { return done_; }
  std::size_t handed() const { return handed_; }

  // The offset in the original text of an offset in what the parser read.
  std::size_t originalOffset(std::size_t offset) const {
    auto it = std::upper_bound(shifts_.begin(), shifts_.end(), offset,
                               [](std::size_t o, const auto& s) { return o < s.first; });
    return it == shifts_.begin() ? offset : offset - std::prev(it)->second;
  }

 private:
  // The run after the one `it` has finished: bytes of the text as they are, or a
  // replacement.
  void next(Iterator& it) {
    handed_ += last_;
    last_ = 0;
    std::string_view run = settle();
    if (run.empty()) {
      it.p_ = it.runEnd_ = nullptr;
      done_ = true;
      return;
    }
    last_ = run.size();
    it.p_ = run.data();
    it.runEnd_ = run.data() + run.size();
  }

  // The bytes `len` from at_ on, as they are.
  std::string_view take(std::size_t len) {
    std::string_view run = text_.substr(at_, len);
    at_ += run.size();
    return run;
  }
  // `with` in place of `len` bytes at at_.
  std::string_view replace(std::size_t len, std::string_view with) {
    if (with.size() != len) {
      shift_ += static_cast<std::ptrdiff_t>(with.size()) - static_cast<std::ptrdiff_t>(len);
      shifts_.push_back({handed_ + with.size(), shift_});
    }
    at_ += len;
    return with;
  }

  std::string_view settle() {
    const std::size_t size = text_.size();
    if (at_ >= size) return {};
    const auto* t = reinterpret_cast<const unsigned char*>(text_.data());
    if (!inString_) {
      unsigned char c = t[at_];
      if (c == 0) {
        nul_ = at_;
        return {};
      }
      std::size_t end = numberEnd(text_, at_);
      if (end != at_) {
        std::string_view literal = text_.substr(at_, end - at_);
        if (literal == kStandIn) {
          numbers_.push_back(literal);
        } else if (overflows(literal)) {
          numbers_.push_back(literal);
          return replace(literal.size(), kStandIn);
        }
        return take(literal.size());
      }
      // Structure, white space and words, up to a string's opening quote (taken
      // along), a number or a NUL.
      std::size_t i = at_;
      for (; i < size; ++i) {
        unsigned char d = t[i];
        if (d == '"') {
          inString_ = true;
          ++i;
          break;
        }
        if (d == 0 || d == '-' || (d >= '0' && d <= '9')) break;
      }
      if (i == at_) ++i;  // a '-' or digit that begins no number: the parser refuses it
      return take(i - at_);
    }
    unsigned char c = t[at_];
    if (c == '\\') {
      std::string_view rest = text_.substr(at_);
      int unit = escapedUnit(rest);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = escapedUnit(rest.substr(6));
        if (low >= 0xDC00 && low <= 0xDFFF) return take(12);
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) return replace(6, "\\ufffd");
      return take(unit >= 0 ? 6 : 2);
    }
    // The string's bytes and characters as they are, up to an escape, a byte that
    // begins no character, or the closing quote (taken along).
    std::size_t i = at_;
    while (i < size) {
      unsigned char d = t[i];
      if (d < 0x80) {
        if (d == '\\') break;
        ++i;
        if (d == '"') {
          inString_ = false;
          break;
        }
        continue;
      }
      std::size_t n = base::sequenceSize(t + i, size - i);
      if (n == 0) break;
      i += n;
    }
    if (i == at_) return replace(1, kReplacement);
    return take(i - at_);
  }

  std::string_view text_;
  std::size_t at_ = 0;  // in text_: where the next run begins
  bool inString_ = false;
  bool done_ = false;
  std::size_t handed_ = 0;  // bytes handed to the parser before the current run
  std::size_t last_ = 0;    // the current run's size
  std::vector<std::string_view> numbers_;
  // The end in what the parser read of each replacement that changed the length, and
  // how much longer it has become.
  std::vector<std::pair<std::size_t, std::ptrdiff_t>> shifts_;
  std::ptrdiff_t shift_ = 0;
  std::optional<std::size_t> nul_;
};

// Wraps a handler with what every read needs: the depth limit, the parser's syntax
// error, and the parser's full event interface.
template <class H>
class Checked {
 public:
  using json = nlohmann::json;
  Checked(H& h, const std::vector<std::string_view>& numbers) : h_(h), numbers_(numbers) {}

  bool null() { return h_.null(); }
  bool boolean(bool b) { return h_.boolean(b); }
  bool number_integer(json::number_integer_t v) { return h_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return h_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    if (s != kStandIn || next_ >= numbers_.size()) return h_.number_float(v, s);
    std::string_view literal = numbers_[next_++];
    if (literal == kStandIn) return h_.number_float(0, literal);
    return h_.number_float(literal[0] == '-' ? -HUGE_VAL : HUGE_VAL, literal);
  }
  bool string(json::string_t& s) { return h_.string(s); }
  bool binary(json::binary_t&) { return false; }  // not produced by the text parser
  bool start_object(std::size_t) { return deeper() && h_.start(true); }
  bool key(json::string_t& k) { return h_.key(k); }
  bool end_object() { return shallower() && h_.end(); }
  bool start_array(std::size_t) { return deeper() && h_.start(false); }
  bool end_array() { return shallower() && h_.end(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    syntaxError_ = true;
    position_ = position;
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  bool syntaxError() const { return syntaxError_; }
  // The parser's count of bytes read when it stopped (the offending byte included).
  std::size_t position() const { return position_; }

 private:
  bool deeper() {
    if (++depth_ > kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }
  bool shallower() {
    --depth_;
    return true;
  }

  H& h_;
  const std::vector<std::string_view>& numbers_;
  std::size_t next_ = 0;  // in numbers_
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
  bool syntaxError_ = false;
  std::size_t position_ = 0;
};

// Parses `text` as exactly one JSON value and feeds its events to `handler`. The
// error is about the text itself; the handler keeps its own.
template <class H>
Result<void> parse(std::string_view text, H& handler) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    // The parser would skip a byte order mark; a JSON text has none.
    return fail("invalid JSON: syntax error at byte 1");
  }
  Lenient lenient(text);
  Checked<H> checked(handler, lenient.numbers());
  try {
    nlohmann::json::sax_parse(Lenient::Iterator(&lenient), Lenient::Iterator(), &checked,
                              nlohmann::json::input_format_t::json, true, false);
  } catch (const std::bad_alloc&) {
    return std::unexpected(detail::outOfMemory());
  } catch (const std::length_error&) {
    return std::unexpected(detail::outOfMemory());
  } catch (const std::exception& e) {
    return fail(std::string("couldn't read JSON: ") + e.what());
  }
  if (checked.tooDeep()) {
    return fail("invalid JSON: nested more than " + std::to_string(kMaxDepth) + " levels deep");
  }
  // Past the end: the parser asked for more than the text (up to a NUL) holds.
  const bool pastEnd = lenient.done() && checked.position() > lenient.handed();
  if (lenient.nul() && (!checked.syntaxError() || pastEnd)) {
    return fail("invalid JSON: syntax error at byte " + std::to_string(*lenient.nul() + 1));
  }
  if (checked.syntaxError()) {
    if (pastEnd) return fail("unexpected end of JSON");
    std::size_t at = lenient.originalOffset(checked.position() - 1) + 1;
    return fail("invalid JSON: syntax error at byte " + std::to_string(at));
  }
  return {};
}

void writeScalar(Writer& w, const Scalar& v) {
  switch (v.kind) {
    case Kind::Null:
      w.null();
      break;
    case Kind::False:
    case Kind::True:
      w.boolean(v.kind == Kind::True);
      break;
    case Kind::Negative:
      if (v.i == 0) {
        w.literal("-0");
      } else {
        w.integer(v.i);
      }
      break;
    case Kind::Unsigned:
      w.unsignedInteger(v.u);
      break;
    case Kind::Float:
      w.literal(v.literal);
      break;
    case Kind::String:
      w.string(*v.str);
      break;
    case Kind::List:
    case Kind::Object:
      break;  // not scalars
  }
}

// Events written straight to a writer: a raw value being read or written.
class Forward {
 public:
  explicit Forward(Writer& w) : w_(w) {}
  bool null() { return put(Scalar{}); }
  bool boolean(bool b) { return put(Scalar{.kind = b ? Kind::True : Kind::False}); }
  bool number_integer(std::int64_t i) { return put(Scalar{.kind = Kind::Negative, .i = i}); }
  bool number_unsigned(std::uint64_t u) { return put(Scalar{.kind = Kind::Unsigned, .u = u}); }
  bool number_float(double d, std::string_view s) {
    return put(Scalar{.kind = Kind::Float, .d = d, .literal = s});
  }
  bool string(std::string& s) { return put(Scalar{.kind = Kind::String, .str = &s}); }
  bool start(bool object) {
    if (object) {
      w_.beginObject();
    } else {
      w_.beginList();
    }
    return true;
  }
  bool key(std::string& k) {
    w_.key(k);
    return true;
  }
  bool end() {
    w_.end();
    return true;
  }

 private:
  bool put(const Scalar& v) {
    writeScalar(w_, v);
    return true;
  }
  Writer& w_;
};

// A list or object inside a raw value: written out as it is read.
class RawFrame final : public Frame {
 public:
  // The outermost list or object of a raw value: owns the text until it is done.
  RawFrame(Raw* target, bool object)
      : target_(target), text_(std::make_unique<Text>()), w_(&text_->writer) {
    begin(object);
  }
  RawFrame(Writer* w, bool object) : w_(w) { begin(object); }

  Slot next(std::string* key) override {
    if (key != nullptr) w_->key(*key);
    return {w_, &kValueOps};
  }
  void finish() override {
    w_->end();
    if (target_ != nullptr) target_->text = std::move(text_->text);
  }
  void where(std::string&) const override {}

 private:
  struct Text {
    std::string text;
    Writer writer{text, Style::Compact};
  };

  void begin(bool object) {
    if (object) {
      w_->beginObject();
    } else {
      w_->beginList();
    }
  }

  static Result<void> scalar(void* target, Scalar& v) {
    writeScalar(*static_cast<Writer*>(target), v);
    return {};
  }
  static Result<std::unique_ptr<Frame>> open(void* target, bool object) {
    return std::make_unique<RawFrame>(static_cast<Writer*>(target), object);
  }
  static constexpr SlotOps kValueOps{&scalar, &open};

  Raw* target_ = nullptr;
  std::unique_ptr<Text> text_;
  Writer* w_;
};

// Reads a document into typed targets, event by event. The first type error is kept
// and the rest of the document is only checked, so that a syntax error anywhere still
// wins over it, as a reader that checks the whole text first would report.
class Reader {
 public:
  explicit Reader(Slot root) : root_(root) {}

  bool null() { return value(Scalar{}); }
  bool boolean(bool b) { return value(Scalar{.kind = b ? Kind::True : Kind::False}); }
  bool number_integer(std::int64_t i) { return value(Scalar{.kind = Kind::Negative, .i = i}); }
  bool number_unsigned(std::uint64_t u) { return value(Scalar{.kind = Kind::Unsigned, .u = u}); }
  bool number_float(double d, std::string_view s) {
    return value(Scalar{.kind = Kind::Float, .d = d, .literal = s});
  }
  bool string(std::string& s) { return value(Scalar{.kind = Kind::String, .str = &s}); }
  bool start(bool object) {
    if (error_) return true;
    Slot slot = take();
    std::unique_ptr<Frame> frame;
    if (slot.ops != nullptr) {
      auto opened = slot.ops->open(slot.target, object);
      if (!opened) {
        failWith(opened.error());
        return true;
      }
      frame = std::move(*opened);
    }
    levels_.push_back({std::move(frame), !object});
    return true;
  }
  bool key(std::string& k) {
    if (error_) return true;
    Frame* frame = levels_.back().frame.get();
    pending_ = frame != nullptr ? frame->next(&k) : Slot{};
    return true;
  }
  bool end() {
    if (error_) return true;
    if (Frame* frame = levels_.back().frame.get()) frame->finish();
    levels_.pop_back();
    return true;
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  struct Level {
    std::unique_ptr<Frame> frame;  // null: the value is skipped
    bool list;
  };

  // The slot of the value that begins now.
  Slot take() {
    if (levels_.empty()) return std::exchange(root_, Slot{});
    Level& top = levels_.back();
    if (!top.list) return std::exchange(pending_, Slot{});
    return top.frame != nullptr ? top.frame->next(nullptr) : Slot{};
  }

  bool value(Scalar v) {
    if (error_) return true;
    Slot slot = take();
    if (slot.ops != nullptr) {
      if (auto r = slot.ops->scalar(slot.target, v); !r) failWith(r.error());
    }
    return true;
  }

  void failWith(const Error& e) {
    std::string path;
    for (const Level& l : levels_) {
      if (l.frame != nullptr) l.frame->where(path);
    }
    error_ = Error((path.empty() ? std::string("the document") : quote(path)) + " " + e.text());
    levels_.clear();
  }

  Slot root_;
  Slot pending_;
  std::vector<Level> levels_;
  std::optional<Error> error_;
};

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::False:
      return "false";
    case Kind::True:
      return "true";
    case Kind::Negative:
    case Kind::Unsigned:
    case Kind::Float:
      return "a number";
    case Kind::String:
      return "text";
    case Kind::List:
      return "a list";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

std::string numberText(const Scalar& v) {
  switch (v.kind) {
    case Kind::Negative:
      return v.i == 0 ? "-0" : std::to_string(v.i);
    case Kind::Unsigned:
      return std::to_string(v.u);
    default:
      if (v.literal.size() <= kMaxLiteral) return std::string(v.literal);
      return std::string(v.literal.substr(0, kMaxLiteral)) + "...";
  }
}

// Simple case folding to one member of each set of letters that fold together: ASCII,
// Latin-1, Latin Extended-A, basic Greek and Cyrillic, and the signs that fold into
// ASCII letters (Kelvin K, long s).
char32_t foldRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  if (r == 0x212B) return 0xE5;
  if (r == 0x2126) return 0x3C9;
  if (r == 0xB5) return 0x3BC;
  if (r == 0x1E9E) return 0xDF;
  if (r == 0x178) return 0xFF;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) {
    return r | 1;
  }
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return r + (r & 1);
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r == 0x3C2) return 0x3C3;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  return r;
}

// What a byte needs in a JSON string: kPlain bytes are copied as they are, kEscaped
// ones written as an escape, and kLead bytes begin a UTF-8 sequence that is checked
// (a byte that begins none becomes U+FFFD).
enum ByteClass : std::uint8_t { kPlain, kEscaped, kLead };

constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      t[c] = kEscaped;
    } else if (c >= 0x80) {
      t[c] = kLead;
    }
  }
  return t;
}();

// The escape of each kEscaped byte: two characters or six, in a slot of eight that is
// copied whole.
struct alignas(16) Escape {
  char text[8];
  std::uint8_t size;
};

constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if (kByteClass[c] != kEscaped) continue;
    char shortForm = 0;
    switch (c) {
      case '"':
        shortForm = '"';
        break;
      case '\\':
        shortForm = '\\';
        break;
      case '\n':
        shortForm = 'n';
        break;
      case '\r':
        shortForm = 'r';
        break;
      case '\t':
        shortForm = 't';
        break;
      case '\b':
        shortForm = 'b';
        break;
      case '\f':
        shortForm = 'f';
        break;
    }
    if (shortForm != 0) {
      t[c] = {{'\\', shortForm}, 2};
    } else {
      t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
    }
  }
  return t;
}();

// The length of the well-formed sequence of two to four bytes at `p`, or 0.
inline std::size_t sequenceSize(const unsigned char* p, const unsigned char* end) {
  return base::sequenceSize(p, static_cast<std::size_t>(end - p));
}

// Whether the eight bytes at `p` are all kPlain, tested together: none is a control
// character, '"', '\\', '<', '>', '&' or from 0x80 up. Each test is exact for "any byte
// of the word" (a borrow only runs on from a byte that matches).
inline bool plainWord(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  auto anyZero = [&](std::uint64_t y) { return (y - ones) & ~y & highs; };
  std::uint64_t hits = x & highs;                      // from 0x80 up
  hits |= (x - 0x20 * ones) & ~x & highs;              // below 0x20
  hits |= anyZero((x | 0x04 * ones) ^ (0x26 * ones));  // '"' (0x22) and '&' (0x26)
  hits |= anyZero((x | 0x02 * ones) ^ (0x3E * ones));  // '<' (0x3C) and '>' (0x3E)
  hits |= anyZero(x ^ ('\\' * ones));
  return hits == 0;
}

// U+2028 and U+2029, which are escaped although JSON allows them.
inline bool separator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// Walks `s` and hands each piece to `to`: plain(p, n) for a run of bytes copied as
// they are (ASCII that needs no escape and whole UTF-8 characters, found eight ASCII
// bytes at a time where it can), escape(c) for an ASCII byte written as an escape,
// separator(p) for U+2028 or U+2029, and invalid() for a byte that begins no character.
template <class To>
inline void walk(std::string_view s, To& to) {
  const auto* i = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = i + s.size();
  while (i < end) {
    const unsigned char* start = i;
    for (;;) {
      while (end - i >= 8 && plainWord(i)) i += 8;
      while (i < end && kByteClass[*i] == kPlain) ++i;
      // Characters of two to four bytes, one after the other.
      std::size_t size = 0;
      while (i < end && kByteClass[*i] == kLead && (size = sequenceSize(i, end)) != 0 &&
             !(size == 3 && separator(i))) {
        i += size;
      }
      if (i == end || kByteClass[*i] != kPlain) break;
    }
    if (i != start) to.plain(start, static_cast<std::size_t>(i - start));
    if (i == end) break;
    if (kByteClass[*i] == kEscaped) {
      do {
        to.escape(*i++);
      } while (i < end && kByteClass[*i] == kEscaped);
    } else if (sequenceSize(i, end) == 3) {  // what stopped the run: U+2028 or U+2029
      to.separator(i);
      i += 3;
    } else {
      to.invalid();
      ++i;
    }
  }
}

// The written size of `s` as a JSON string, quotes included.
std::size_t escapedSize(std::string_view s) {
  struct Sizer {
    std::size_t n = 2;
    void plain(const unsigned char*, std::size_t size) { n += size; }
    void escape(unsigned char c) { n += kEscapes[c].size; }
    void separator(const unsigned char*) { n += 6; }
    void invalid() { n += kReplacement.size(); }
  } sizer;
  walk(s, sizer);
  return sizer.n;
}

// Writes `s` as a JSON string, quotes included, at `out`, and returns the size
// written. `out` has room for it and for six bytes more: an escape is copied with all
// eight bytes of its slot. Every copy but a run's has a fixed size, which the compiler
// turns into a move or two.
std::size_t writeEscaped(char* out, std::string_view s) {
  struct Copier {
    char* p;
    void plain(const unsigned char* run, std::size_t size) {
      std::memcpy(p, run, size);
      p += size;
    }
    void escape(unsigned char c) {
      const Escape& e = kEscapes[c];
      std::memcpy(p, e.text, sizeof e.text);
      // The common size as a constant: the next escape's place then doesn't wait for
      // this one's size to be loaded.
      if (e.size == 6) {
        p += 6;
      } else {
        p += e.size;
      }
    }
    void separator(const unsigned char* c) {
      std::memcpy(p, c[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 6;
    }
    void invalid() {
      std::memcpy(p, kReplacement.data(), 3);
      p += 3;
    }
  } copier{out};
  *copier.p++ = '"';
  walk(s, copier);
  *copier.p++ = '"';
  return static_cast<std::size_t>(copier.p - out);
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  detail::Sink sink(out);
  detail::writeString(sink, s);
  sink.close();
}

Result<void> appendNumber(std::string& out, double v) {
  char buf[detail::kMaxNumber];
  auto n = detail::formatNumber(buf, v);
  if (!n) return std::unexpected(n.error());
  out.append(buf, *n);
  return {};
}

namespace detail {

Error outOfMemory() { return Error("json: not enough memory"); }

Result<std::size_t> formatNumber(char* out, double v) {
  if (std::isnan(v)) return fail("json: can't write NaN");
  if (std::isinf(v)) return fail("json: can't write infinity");
  // The shortest digits that read back as v, as d.ddde[+-]XX.
  char buf[32];
  std::string_view sci(buf, writeScientific(buf, v));
  char* p = out;
  auto put = [&](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  auto zeros = [&](std::size_t n) {
    std::memset(p, '0', n);
    p += n;
  };
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::size_t n = sci.size();
    if (sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      put(sci.substr(0, n - 2));  // 1e-07 is written 1e-7
      put(sci.substr(n - 1));
    } else {
      put(sci);
    }
    return static_cast<std::size_t>(p - out);
  }
  // Fixed notation from the same digits, so 2^64 is 18446744073709552000 rather than
  // its exact value. Within this range that is at most 24 bytes.
  std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.starts_with('-')) {
    put("-");
    mantissa.remove_prefix(1);
  }
  // The digits without the point: at most 17.
  char digitBuf[24];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digitBuf[count++] = c;
  }
  std::string_view digits(digitBuf, count);
  if (digits == "0") {
    put("0");
  } else if (exponent < 0) {
    put("0.");
    zeros(static_cast<std::size_t>(-exponent - 1));
    put(digits);
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    put(digits);
    zeros(static_cast<std::size_t>(exponent) + 1 - digits.size());
  } else {
    std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    put(digits.substr(0, whole));
    put(".");
    put(digits.substr(whole));
  }
  return static_cast<std::size_t>(p - out);
}

void appendInteger(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendUnsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void MemberNames::add(std::string_view name) {
  std::string written = ",";
  appendString(written, name);
  written += ':';
  Entry e{name.data(), name.size(), names_.size(), {}, 0};
  names_ += name;
  if (written.size() <= kSlot) {
    std::memcpy(e.slot, written.data(), written.size());
    e.size = static_cast<std::uint8_t>(written.size());
  }
  entries_.push_back(e);
}

void Sink::grow(std::size_t n) {
  out_.resize(pos_);  // only what is written is copied
  // Four times: a text outgrows its reserved size when escapes make it longer, up to
  // six times as long, so that one copy usually does.
  out_.reserve(std::max(pos_ + n, 4 * out_.capacity()));
  open();
}

void Sink::open() {
  pos_ = out_.size();
  // The whole capacity is the string's while it is written; close() cuts it back.
  // Nothing past pos_ is read before it is written.
  out_.resize_and_overwrite(out_.capacity(), [](char*, std::size_t n) { return n; });
  data_ = out_.data();
  end_ = out_.size();
}

void writeString(Sink& out, std::string_view s) {
  // The room every byte could need (six for an escape, and two more bytes that a short
  // escape's copy writes past its end); when there is less room than that, the exact
  // written size, so that the text grows no more than it must.
  std::size_t worst = 6 * s.size() + 4;
  std::size_t need = out.spare() >= worst ? worst : escapedSize(s) + 6;
  char* p = out.room(need);
  out.advance(writeEscaped(p, s));
}

Result<void> writeNumber(Sink& out, double v) {
  auto n = formatNumber(out.room(kMaxNumber), v);
  if (!n) return std::unexpected(n.error());
  out.advance(*n);
  return {};
}

// ---- Writer ----

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (style_ == Style::Indented) newline(levels_.size());
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  levels_.push_back({true, true});
}

void Writer::beginList() {
  beforeValue();
  out_ += '[';
  levels_.push_back({false, true});
}

void Writer::end() {
  Level l = levels_.back();
  levels_.pop_back();
  if (!l.empty && style_ == Style::Indented) newline(levels_.size());
  out_ += l.object ? '}' : ']';
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendString(out_, k);
  out_ += ':';
  if (style_ == Style::Indented) out_ += ' ';
  afterKey_ = true;
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  beforeValue();
  appendInteger(out_, v);
}

void Writer::unsignedInteger(std::uint64_t v) {
  beforeValue();
  appendUnsigned(out_, v);
}

Result<void> Writer::number(double v) {
  beforeValue();
  return appendNumber(out_, v);
}

void Writer::literal(std::string_view text) {
  beforeValue();
  out_ += text;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

Result<void> Writer::raw(std::string_view text) {
  if (text.empty()) {
    null();
    return {};
  }
  Forward forward(*this);
  if (auto r = parse(text, forward); !r)
    return fail("json: can't write a raw value: " + r.error().text());
  return {};
}

// ---- Reading ----

Error wrongType(std::string_view expected, Kind got) {
  return Error("should be " + std::string(expected) + ", not " + std::string(kindName(got)));
}

Error notWhole(std::string_view literal) {
  Scalar v{.kind = Kind::Float, .literal = literal};
  return Error("should be a whole number, not " + numberText(v));
}

Error outOfRange(const Scalar& v, std::int64_t min, std::uint64_t max) {
  return Error("should be a whole number from " + std::to_string(min) + " to " +
               std::to_string(max) + ", not " + numberText(v));
}

Error outOfRange(const Scalar& v) { return Error("is out of range: " + numberText(v)); }

void appendName(std::string& path, std::string_view name) {
  constexpr std::size_t kMaxName = 64;  // a map key can be as long as a document
  if (!path.empty()) path += '.';
  if (name.size() <= kMaxName) {
    path += name;
    return;
  }
  std::size_t cut = kMaxName;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  path += name.substr(0, cut);
  path += "...";
}

void appendIndex(std::string& path, std::size_t index) {
  path += '[';
  path += std::to_string(index);
  path += ']';
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto ca = static_cast<unsigned char>(a[0]), cb = static_cast<unsigned char>(b[0]);
    if ((ca | cb) < 0x80) {
      if (foldRune(ca) != foldRune(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    Decoded x = decodeUTF8(a), y = decodeUTF8(b);
    if (foldRune(x.rune) != foldRune(y.rune)) return false;
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
  }
  return a.empty() && b.empty();
}

bool wholeLiteral(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

Result<double> floatValue(const Scalar& v) {
  // The parser's value came from strtod; from_chars is exact everywhere.
  double d = 0;
  const char* first = v.literal.data();
  const char* last = first + v.literal.size();
  auto [end, ec] = std::from_chars(first, last, d);
  if (ec == std::errc() && end == last) return d;
  if (!std::isfinite(v.d)) return std::unexpected(outOfRange(v));
  return v.d;  // too small for a double: zero (or the nearest the parser found)
}

std::string rawScalar(const Scalar& v) {
  std::string text;
  Writer w(text, Style::Compact);
  writeScalar(w, v);
  return text;
}

std::unique_ptr<Frame> openRaw(Raw& target, bool object) {
  return std::make_unique<RawFrame>(&target, object);
}

Result<void> decodeInto(std::string_view text, Slot root) {
  Reader reader(root);
  if (auto r = parse(text, reader); !r) return r;
  if (reader.error()) return std::unexpected(*reader.error());
  return {};
}

}  // namespace detail
}  // namespace vintrel::base::json
