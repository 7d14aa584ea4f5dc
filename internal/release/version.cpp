/*
 * Reads version texts and puts two of them in order. Newer runs both sides through parse, which
 * hands the core's parts to number; a nullopt from any step becomes false in Newer. versionLabel
 * stands apart: it looks at characters only, so "dev" passes it without being a version.
 */
#include "internal/release/version.h"

#include <charconv>

namespace vintrel::release {
namespace {

std::optional<std::int64_t> number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone may still not fit: 9223372036854775808 gives result_out_of_range here.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool versionLabel(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<semver> parse(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  semver out;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    out.pre = std::string(text.substr(dash + 1));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    bool lastPart = i == 2;
    if (lastPart != (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    out.n[i] = *n;
    core = lastPart ? std::string_view() : core.substr(dot + 1);
  }
  return out;
}

bool Newer(std::string_view current, std::string_view latest) {
  auto c = parse(current);
  auto l = parse(latest);
  if (!c || !l) return false;
  if (c->n != l->n) return l->n > c->n;
  if (c->pre.empty()) return false;
  if (l->pre.empty()) return true;
  return l->pre > c->pre;  // std::string compares bytes as unsigned
}

}  // namespace vintrel::release
