// Error values: what every fallible operation of the agent returns instead of throwing.
// An error is an immutable, cheaply copied value with a text, an optional wrapped
// cause, and optionally a typed detail (a status code, a Win32 code) that callers
// can look for anywhere along the chain.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vintrel::base {

class Error {
 public:
  // An error with this text and nothing behind it.
  explicit Error(std::string text);
  // An error with this whole text that keeps `cause` reachable (the text normally
  // already holds the cause's text, as in "couldn't make X private: <cause>").
  Error(std::string text, Error cause);

  // An error that carries a typed detail, found again with as<T>().
  template <class T>
  static Error withDetail(std::string text, T detail) {
    Error e(std::move(text));
    e.mutableImpl().detail = std::move(detail);
    return e;
  }
  template <class T>
  static Error withDetail(std::string text, T detail, Error cause) {
    Error e(std::move(text), std::move(cause));
    e.mutableImpl().detail = std::move(detail);
    return e;
  }

  const std::string& text() const { return impl_->text; }
  // The wrapped error, or null.
  const Error* cause() const { return impl_->cause ? &*impl_->cause : nullptr; }

  // Whether this error or any error it wraps is `target` itself (a copy of the same
  // value, not merely one with the same text). Shared sentinels are compared this way.
  bool is(const Error& target) const;

  // The first detail of type T along the chain, or null.
  template <class T>
  const T* as() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* d = std::any_cast<T>(&e->impl_->detail)) return d;
    }
    return nullptr;
  }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::any detail;
  };
  Impl& mutableImpl() { return const_cast<Impl&>(*impl_); }
  std::shared_ptr<const Impl> impl_;
};

// "context: cause's text", keeping the cause reachable.
Error wrap(std::string_view context, const Error& cause);

template <class T>
using Result = std::expected<T, Error>;

// For `return fail("...")` in a function returning Result<T>.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vintrel::base
