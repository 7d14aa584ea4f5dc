/*
 * Builds error values as links of a shared chain; wrap adds a link and is walks it by pointer.
 */
#include "internal/base/error.h"

namespace vintrel::base {

Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), {}, {}})) {}

Error::Error(std::string text, Error cause)
    : impl_(std::make_shared<Impl>(
          Impl{std::move(text), std::make_shared<const Error>(std::move(cause)), {}})) {}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Copies share one impl_, so equal pointers mean the same error, whatever the texts say.
    if (e->impl_ == target.impl_) return true;
  }
  return false;
}

Error wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return Error(std::move(text), cause);
}

}  // namespace vintrel::base
