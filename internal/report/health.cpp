/*
 * Turns Health into JSON and back, cutting long texts both ways; reading fails only when the JSON
 * doesn't decode, while a member out of range is cleared alone.
 */
#include "internal/report/health.h"

#include "internal/base/json.h"
#include "internal/report/time.h"

namespace vintrel::report {

namespace {

// Cuts `s` to kHealthTextLimit bytes without splitting a UTF-8 sequence.
void bound(std::optional<std::string>& s) {
  if (!s || s->size() <= kHealthTextLimit) return;
  const std::string_view ellipsis = "\u2026";
  // The ellipsis is three bytes in UTF-8, so at most 1021 bytes of text stay. The loop steps back
  // while the byte at end continues a character, so the cut falls before that character.
  std::size_t end = kHealthTextLimit - ellipsis.size();
  while (end > 0 && (static_cast<unsigned char>((*s)[end]) & 0xC0) == 0x80) --end;
  s->resize(end);
  *s += ellipsis;
}

}  // namespace

std::string encodeHealth(const Health& h) {
  Health b = h;
  bound(b.trouble);
  bound(b.startError);
  // Only texts, whole numbers and nulls: encoding can't fail.
  return base::json::encode(b).value_or("{}");
}

std::optional<Health> decodeHealth(std::string_view text) {
  Health h;
  if (!base::json::decode(text, h)) return std::nullopt;
  for (auto* t : {&h.startedAt, &h.acceptedAt, &h.troubleSince}) rewriteTime(*t);
  bound(h.trouble);
  bound(h.startError);
  if (h.intervalSeconds && (*h.intervalSeconds < 1 || *h.intervalSeconds > 86400)) {
    h.intervalSeconds.reset();
  }
  if (h.troubleStatus && (*h.troubleStatus < 100 || *h.troubleStatus > 599)) {
    h.troubleStatus.reset();
  }
  return h;
}

}  // namespace vintrel::report
