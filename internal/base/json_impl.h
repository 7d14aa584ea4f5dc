// The templates behind json.h: how each field type is written and read. Included by
// json.h only. Reading is driven by the parser's events: every JSON value goes into a
// Slot (a target and the functions that fill it), every list or object being read is a
// Frame that hands out the slot of its next element.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vintrel::base::json::detail {

// ---- Field types ----

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

struct AnyField {
  template <class V>
  void operator()(std::string_view, V&) const {}
};

// A record declares its members through a static jsonFields (see json.h).
template <class T>
concept Record = std::is_class_v<T> && requires(T& t) {
  T::jsonFields(t, AnyField{});
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// Whether T is one of the field types of json.h. A record's own members are checked
// where they are written or read.
template <class T>
constexpr bool supported() {
  if constexpr (std::same_as<T, Raw> || std::same_as<T, bool> || Integer<T> ||
                std::same_as<T, double> || std::same_as<T, std::string> || Record<T>) {
    return true;
  } else if constexpr (IsOptional<T>::value) {
    return supported<typename T::value_type>();
  } else if constexpr (IsTextMap<T>::value) {
    return supported<typename T::mapped_type>();
  } else if constexpr (IsVector<T>::value) {
    return !std::same_as<typename T::value_type, bool> && supported<typename T::value_type>();
  } else {
    return false;
  }
}

Error outOfMemory();

// ---- Writing ----

// Writes JSON tokens with the commas between them and, in the indented style, the line
// ends and indentation.
class Writer {
 public:
  Writer(std::string& out, Style style) : out_(out), style_(style) {}

  void beginObject();
  void beginList();
  void end();  // of the innermost object or list
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  [[nodiscard]] Result<void> number(double v);
  // A number as a document wrote it (valid JSON already).
  void literal(std::string_view text);
  void string(std::string_view s);
  // A JSON text, checked and written again in this writer's style; empty text is null.
  [[nodiscard]] Result<void> raw(std::string_view text);

 private:
  void beforeValue();
  void newline(std::size_t depth);

  struct Level {
    bool object;
    bool empty;
  };
  std::string& out_;
  Style style_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

template <class T>
[[nodiscard]] Result<void> put(Writer& w, const T& v) {
  if constexpr (std::same_as<T, Raw>) {
    return w.raw(v.text);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.null();
      return {};
    }
    return put(w, *v);
  } else if constexpr (std::same_as<T, bool>) {
    w.boolean(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsignedInteger(v);
    }
  } else if constexpr (std::same_as<T, double>) {
    return w.number(v);
  } else if constexpr (std::same_as<T, std::string>) {
    w.string(v);
  } else if constexpr (IsVector<T>::value) {
    w.beginList();
    for (const auto& item : v) {
      if (auto r = put(w, item); !r) return r;
    }
    w.end();
  } else if constexpr (IsTextMap<T>::value) {
    w.beginObject();
    for (const auto& [key, item] : v) {
      w.key(key);
      if (auto r = put(w, item); !r) return r;
    }
    w.end();
  } else if constexpr (Record<T>) {
    Result<void> result;
    w.beginObject();
    T::jsonFields(v, [&](std::string_view name, const auto& member) {
      if (!result) return;
      w.key(name);
      result = put(w, member);
    });
    w.end();
    return result;
  } else {
    static_assert(supported<T>(), "this type can't be written as JSON");
  }
  return {};
}

// ---- Compact writing ----
// The compact style needs no Writer: a record is its members in order, each `"name":`
// (escaped once for each record type) and its value, with commas between. Everything
// goes through a Sink, which asks for room once for each piece.

void appendInteger(std::string& out, std::int64_t v);
void appendUnsigned(std::string& out, std::uint64_t v);

// The most bytes appendNumber writes.
inline constexpr std::size_t kMaxNumber = 32;
// Writes a number as appendNumber does at `out`, which has kMaxNumber bytes of room;
// returns the size written.
Result<std::size_t> formatNumber(char* out, double v);

// A string being written: a cursor in its storage, which is taken whole while it is
// written and cut back to what was written by close() (also on destruction).
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) { open(); }
  ~Sink() { close(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::size_t spare() const { return end_ - pos_; }
  // Room for `n` bytes at the cursor; advance() moves past what was written there.
  char* room(std::size_t n) {
    if (end_ - pos_ < n) grow(n);
    return data_ + pos_;
  }
  void advance(std::size_t n) { pos_ += n; }

  void put(char c) {
    *room(1) = c;
    ++pos_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    pos_ += s.size();
  }

  // The string as written so far, for writing to it directly; open() takes it back.
  std::string& close() {
    if (data_ != nullptr) out_.resize(pos_);
    data_ = nullptr;
    return out_;
  }
  void open();

 private:
  void grow(std::size_t n);

  std::string& out_;
  char* data_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

void writeString(Sink& out, std::string_view s);
[[nodiscard]] Result<void> writeNumber(Sink& out, double v);

template <std::integral T>
void writeInteger(Sink& out, T v) {
  char* p = out.room(24);
  out.advance(static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p));
}

// The members of one record type as they are written: `,"name":` for each.
class MemberNames {
 public:
  // The written name of a member with its comma, in a slot copied whole.
  static constexpr std::size_t kSlot = 31;
  struct Entry {
    const char* literal;  // the name as first given
    std::size_t nameSize;
    std::size_t name;      // where a copy of it is in names_
    char slot[kSlot + 1];  // one more, so that a copy from slot + 1 stays inside
    std::uint8_t size;     // of the written name in slot; 0: too long for it
  };

  void add(std::string_view name);

  // Member `i` when it is named `name` and fits its slot; null when the record named
  // another member there this time, or a long one.
  const Entry* find(std::size_t i, std::string_view name) const {
    if (i >= entries_.size()) return nullptr;
    const Entry& e = entries_[i];
    if (e.size == 0 || name.size() != e.nameSize) return nullptr;
    // The names are string literals, so the same name is almost always the same text.
    if (name.data() != e.literal && name != std::string_view(names_.data() + e.name, e.nameSize)) {
      return nullptr;
    }
    return &e;
  }

 private:
  std::string names_;
  std::vector<Entry> entries_;
};

// A size to reserve for `v` written compactly: exact for texts without escapes, a
// little over for numbers.
template <class T>
std::size_t sizeHint(const T& v) {
  if constexpr (std::same_as<T, Raw>) {
    return v.text.size() + 4;
  } else if constexpr (IsOptional<T>::value) {
    return v ? sizeHint(*v) : 4;
  } else if constexpr (std::same_as<T, bool>) {
    return 5;
  } else if constexpr (Integer<T>) {
    return 20;
  } else if constexpr (std::same_as<T, double>) {
    return 24;
  } else if constexpr (std::same_as<T, std::string>) {
    return v.size() + 2;
  } else if constexpr (IsVector<T>::value) {
    std::size_t n = 2;
    for (const auto& item : v) n += sizeHint(item) + 1;
    return n;
  } else if constexpr (IsTextMap<T>::value) {
    std::size_t n = 2;
    for (const auto& [key, item] : v) n += key.size() + 4 + sizeHint(item);
    return n;
  } else if constexpr (Record<T>) {
    std::size_t n = 2;
    T::jsonFields(v, [&](std::string_view name, const auto& member) {
      n += name.size() + 4 + sizeHint(member);
    });
    return n;
  } else {
    return 0;
  }
}

template <class T>
[[nodiscard]] Result<void> putCompact(Sink& out, const T& v);

// Writes a record's members, or gathers their names once for the record type. One type
// does both, so that the names come from the same code each time.
template <class T>
class CompactMembers {
 public:
  CompactMembers(Sink& out, const MemberNames& names) : out_(&out), names_(&names) {}
  explicit CompactMembers(MemberNames* gather) : gather_(gather) {}

  template <class M>
  void operator()(std::string_view name, const M& member) {
    if (gather_ != nullptr) {
      gather_->add(name);
      return;
    }
    if (!result_) return;
    std::size_t skip = index_ == 0 ? 1 : 0;  // no comma before the first
    if (const MemberNames::Entry* e = names_->find(index_, name)) {
      std::memcpy(out_->room(MemberNames::kSlot), e->slot + skip, MemberNames::kSlot);
      out_->advance(e->size - skip);
    } else {
      if (skip == 0) out_->put(',');
      writeString(*out_, name);
      out_->put(':');
    }
    ++index_;
    result_ = putCompact(*out_, member);
  }

  Result<void>& result() { return result_; }

 private:
  Sink* out_ = nullptr;
  const MemberNames* names_ = nullptr;
  MemberNames* gather_ = nullptr;
  std::size_t index_ = 0;
  Result<void> result_;
};

template <class T>
const MemberNames& memberNames(const T& v) {
  static const MemberNames names = [&] {
    MemberNames n;
    CompactMembers<T> gather(&n);
    T::jsonFields(v, gather);
    return n;
  }();
  return names;
}

template <class T>
Result<void> putCompact(Sink& out, const T& v) {
  if constexpr (std::same_as<T, Raw>) {
    Writer w(out.close(), Style::Compact);
    auto r = w.raw(v.text);
    out.open();
    return r;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out.put("null");
      return {};
    }
    return putCompact(out, *v);
  } else if constexpr (std::same_as<T, bool>) {
    out.put(v ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (Integer<T>) {
    writeInteger(out, v);
  } else if constexpr (std::same_as<T, double>) {
    return writeNumber(out, v);
  } else if constexpr (std::same_as<T, std::string>) {
    writeString(out, v);
  } else if constexpr (IsVector<T>::value) {
    out.put('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.put(',');
      first = false;
      if (auto r = putCompact(out, item); !r) return r;
    }
    out.put(']');
  } else if constexpr (IsTextMap<T>::value) {
    out.put('{');
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out.put(',');
      first = false;
      writeString(out, key);
      out.put(':');
      if (auto r = putCompact(out, item); !r) return r;
    }
    out.put('}');
  } else if constexpr (Record<T>) {
    out.put('{');
    CompactMembers<T> members(out, memberNames(v));
    T::jsonFields(v, members);
    if (!members.result()) return std::move(members.result());
    out.put('}');
  } else {
    static_assert(supported<T>(), "this type can't be written as JSON");
  }
  return {};
}

// ---- Reading ----

enum class Kind : std::uint8_t {
  Null,
  False,
  True,
  Negative,
  Unsigned,
  Float,
  String,
  List,
  Object
};

// One scalar JSON value as the parser delivers it.
struct Scalar {
  Kind kind = Kind::Null;
  std::int64_t i = 0;          // Negative: written with a minus sign (0 stands for -0)
  std::uint64_t u = 0;         // Unsigned: written without one
  double d = 0;                // Float: the value
  std::string_view literal;    // Float: as written (a fraction, an exponent or too many digits)
  std::string* str = nullptr;  // String: the value, which the target may take
};

class Frame;

struct SlotOps {
  Result<void> (*scalar)(void* target, Scalar& v);
  Result<std::unique_ptr<Frame>> (*open)(void* target, bool object);
};

// Where the next JSON value goes; no ops: the value is skipped.
struct Slot {
  void* target = nullptr;
  const SlotOps* ops = nullptr;
};

// A list or object being read.
class Frame {
 public:
  virtual ~Frame() = default;
  // The slot for the next member (`key` is its name) or list element (`key` is null).
  virtual Slot next(std::string* key) = 0;
  virtual void finish() {}
  // Appends where the current member or element is, for error texts.
  virtual void where(std::string& path) const = 0;
};

// Error fragments; the reader puts the path of the value in front of them.
Error wrongType(std::string_view expected, Kind got);
Error notWhole(std::string_view literal);
Error outOfRange(const Scalar& v, std::int64_t min, std::uint64_t max);
Error outOfRange(const Scalar& v);
void appendName(std::string& path, std::string_view name);
void appendIndex(std::string& path, std::size_t index);
// Whether two names are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// Whether a number literal is written without fraction and exponent.
bool wholeLiteral(std::string_view literal);
// The double a Float literal stands for, or an error when no double can hold it.
Result<double> floatValue(const Scalar& v);

std::string rawScalar(const Scalar& v);
std::unique_ptr<Frame> openRaw(Raw& target, bool object);

[[nodiscard]] Result<void> decodeInto(std::string_view text, Slot root);

template <class T>
Result<void> scalarInto(void* target, Scalar& v);
template <class T>
Result<std::unique_ptr<Frame>> openInto(void* target, bool object);

template <class T>
inline constexpr SlotOps kSlotOps{&scalarInto<T>, &openInto<T>};

template <class T>
constexpr std::string_view expected() {
  if constexpr (IsOptional<T>::value) {
    return expected<typename T::value_type>();
  } else if constexpr (std::same_as<T, bool>) {
    return "true or false";
  } else if constexpr (Integer<T>) {
    return "a whole number";
  } else if constexpr (std::same_as<T, double>) {
    return "a number";
  } else if constexpr (std::same_as<T, std::string>) {
    return "text";
  } else if constexpr (IsVector<T>::value) {
    return "a list";
  } else {
    return "an object";
  }
}

// Whether a list (object false) or an object (true) can go into T.
template <class T>
constexpr bool opens(bool object) {
  if constexpr (std::same_as<T, Raw>) {
    return true;
  } else if constexpr (IsOptional<T>::value) {
    return opens<typename T::value_type>(object);
  } else if constexpr (IsVector<T>::value) {
    return !object;
  } else if constexpr (IsTextMap<T>::value || Record<T>) {
    return object;
  } else {
    return false;
  }
}

template <class T>
class ListFrame final : public Frame {
 public:
  explicit ListFrame(std::vector<T>* target) : target_(target) {}
  Slot next(std::string*) override {
    items_.emplace_back();
    return {&items_.back(), &kSlotOps<T>};
  }
  void finish() override { *target_ = std::move(items_); }
  void where(std::string& path) const override { appendIndex(path, items_.size() - 1); }

 private:
  std::vector<T>* target_;
  std::vector<T> items_;  // the list replaces the target's contents once read
};

template <class T>
class MapFrame final : public Frame {
 public:
  explicit MapFrame(std::map<std::string, T>* target) : target_(target) {}
  Slot next(std::string* key) override {
    auto it = target_->insert_or_assign(std::move(*key), T{}).first;
    key_ = &it->first;
    return {&it->second, &kSlotOps<T>};
  }
  void where(std::string& path) const override { appendName(path, *key_); }

 private:
  std::map<std::string, T>* target_;
  const std::string* key_ = nullptr;
};

template <class T>
class RecordFrame final : public Frame {
 public:
  explicit RecordFrame(T* target) : target_(target) {}
  Slot next(std::string* key) override {
    Slot exact, folded;
    std::string_view exactName, foldedName;
    T::jsonFields(*target_, [&]<class M>(std::string_view name, M& member) {
      if (exact.ops != nullptr) return;
      if (name == *key) {
        exact = {&member, &kSlotOps<M>};
        exactName = name;
      } else if (folded.ops == nullptr && equalFold(name, *key)) {
        folded = {&member, &kSlotOps<M>};
        foldedName = name;
      }
    });
    name_ = exact.ops != nullptr ? exactName : foldedName;
    return exact.ops != nullptr ? exact : folded;
  }
  void where(std::string& path) const override { appendName(path, name_); }

 private:
  T* target_;
  std::string_view name_;
};

template <Integer T>
Result<void> readInteger(const Scalar& v, T& out) {
  using L = std::numeric_limits<T>;
  switch (v.kind) {
    case Kind::Unsigned:
      if (v.u <= static_cast<std::uint64_t>(L::max())) {
        out = static_cast<T>(v.u);
        return {};
      }
      break;
    case Kind::Negative:
      if constexpr (std::is_signed_v<T>) {
        if (v.i >= static_cast<std::int64_t>(L::min())) {
          out = static_cast<T>(v.i);
          return {};
        }
      }
      break;
    case Kind::Float:
      if (!wholeLiteral(v.literal)) return std::unexpected(notWhole(v.literal));
      break;
    default:
      return std::unexpected(wrongType(expected<T>(), v.kind));
  }
  return std::unexpected(
      outOfRange(v, static_cast<std::int64_t>(L::min()), static_cast<std::uint64_t>(L::max())));
}

template <class T>
Result<void> scalarInto(void* target, Scalar& v) {
  T& out = *static_cast<T*>(target);
  if constexpr (std::same_as<T, Raw>) {
    out.text = rawScalar(v);  // a raw value keeps even null
    return {};
  } else {
    if (v.kind == Kind::Null) return {};
    if constexpr (IsOptional<T>::value) {
      using U = typename T::value_type;
      if (out) return scalarInto<U>(&*out, v);
      U value{};
      auto r = scalarInto<U>(&value, v);
      if (r) out = std::move(value);
      return r;
    } else if constexpr (std::same_as<T, bool>) {
      if (v.kind != Kind::True && v.kind != Kind::False) {
        return std::unexpected(wrongType(expected<T>(), v.kind));
      }
      out = v.kind == Kind::True;
    } else if constexpr (Integer<T>) {
      return readInteger(v, out);
    } else if constexpr (std::same_as<T, double>) {
      switch (v.kind) {
        case Kind::Unsigned:
          out = static_cast<double>(v.u);
          break;
        case Kind::Negative:
          out = v.i == 0 ? -0.0 : static_cast<double>(v.i);
          break;
        case Kind::Float: {
          auto d = floatValue(v);
          if (!d) return std::unexpected(d.error());
          out = *d;
          break;
        }
        default:
          return std::unexpected(wrongType(expected<T>(), v.kind));
      }
    } else if constexpr (std::same_as<T, std::string>) {
      if (v.kind != Kind::String) return std::unexpected(wrongType(expected<T>(), v.kind));
      out = std::move(*v.str);
    } else {
      static_assert(supported<T>(), "this type can't be read from JSON");
      return std::unexpected(wrongType(expected<T>(), v.kind));  // a list, map or record
    }
    return {};
  }
}

template <class T>
Result<std::unique_ptr<Frame>> openInto(void* target, bool object) {
  T& out = *static_cast<T*>(target);
  if (!opens<T>(object)) {
    return std::unexpected(wrongType(expected<T>(), object ? Kind::Object : Kind::List));
  }
  if constexpr (std::same_as<T, Raw>) {
    return openRaw(out, object);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return openInto<typename T::value_type>(&*out, object);
  } else if constexpr (IsVector<T>::value) {
    return std::make_unique<ListFrame<typename T::value_type>>(&out);
  } else if constexpr (IsTextMap<T>::value) {
    return std::make_unique<MapFrame<typename T::mapped_type>>(&out);
  } else if constexpr (Record<T>) {
    return std::make_unique<RecordFrame<T>>(&out);
  } else {
    return nullptr;  // not reached: opens<T> is false
  }
}

}  // namespace vintrel::base::json::detail

namespace vintrel::base::json {

template <class T>
Result<std::string> encode(const T& value, Style style) {
  static_assert(detail::supported<T>(), "this type can't be written as JSON");
  std::string out;
  try {
    if (style == Style::Compact) {
      // A little more than the hint, for the room a piece asks for beyond its size.
      out.reserve(detail::sizeHint(value) + 64);
      detail::Sink sink(out);
      if (auto r = detail::putCompact(sink, value); !r) return std::unexpected(r.error());
    } else {
      detail::Writer w(out, style);
      if (auto r = detail::put(w, value); !r) return std::unexpected(r.error());
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(detail::outOfMemory());
  } catch (const std::length_error&) {
    return std::unexpected(detail::outOfMemory());
  }
  return out;
}

template <class T>
Result<void> decode(std::string_view text, T& out) {
  static_assert(detail::supported<T>(), "this type can't be read from JSON");
  return detail::decodeInto(text, detail::Slot{&out, &detail::kSlotOps<T>});
}

}  // namespace vintrel::base::json
