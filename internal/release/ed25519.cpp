#include "internal/release/ed25519.h"

#include <gcrypt.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vintrel::release {
namespace {

// L, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool ready() {
  // libgcrypt wants its version checked before the first call. Nothing here asks for
  // secure memory or random numbers, so no more set-up is needed.
  static const bool ok = gcry_check_version(nullptr) != nullptr;
  return ok;
}

// Owners of libgcrypt's objects, released on every way out.
struct Mpi {
  gcry_mpi_t p = nullptr;
  Mpi() = default;
  explicit Mpi(gcry_mpi_t m) : p(m) {}
  Mpi(Mpi&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(p); }
};
struct Point {
  gcry_mpi_point_t p = gcry_mpi_point_new(0);
  Point() = default;
  explicit Point(gcry_mpi_point_t q) : p(q) {}
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { gcry_mpi_point_release(p); }
};
struct Ctx {
  gcry_ctx_t p = nullptr;
  Ctx() = default;
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  ~Ctx() { gcry_ctx_release(p); }
};

// A little-endian number as an MPI.
Mpi fromLittleEndian(std::span<const std::uint8_t> bytes) {
  std::vector<unsigned char> be(bytes.rbegin(), bytes.rend());
  Mpi m;
  if (gcry_mpi_scan(&m.p, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr) != 0) m.p = nullptr;
  return m;
}

// An MPI below 2^256 as 32 little-endian bytes.
std::optional<std::array<std::uint8_t, 32>> toLittleEndian(gcry_mpi_t m) {
  std::array<std::uint8_t, 32> be{};
  std::size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, be.data(), be.size(), &n, m) != 0 || n > be.size()) {
    return std::nullopt;
  }
  // Right-aligned, then reversed.
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < n; ++i) out[i] = be[n - 1 - i];
  return out;
}

// L as an MPI, made once and kept for the life of the process (null if libgcrypt failed).
gcry_mpi_t order() {
  static const gcry_mpi_t l = [] {
    if (!ready()) return gcry_mpi_t{nullptr};
    Mpi m = fromLittleEndian(kOrder);
    return std::exchange(m.p, nullptr);
  }();
  return l;
}

// Whether the point lies on the curve: a x^2 + y^2 = 1 + b x^2 y^2 (mod p), the curve's
// own a and b. (libgcrypt decodes any y without asking, and its own check of a point
// stops the program on a point it decoded.)
bool onCurve(gcry_mpi_point_t pt, gcry_ctx_t ctx) {
  Mpi p(gcry_mpi_ec_get_mpi("p", ctx, 1)), a(gcry_mpi_ec_get_mpi("a", ctx, 1)),
      b(gcry_mpi_ec_get_mpi("b", ctx, 1));
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (!p.p || !a.p || !b.p || gcry_mpi_ec_get_affine(x.p, y.p, pt, ctx) != 0) return false;
  Mpi xx(gcry_mpi_new(0)), yy(gcry_mpi_new(0)), lhs(gcry_mpi_new(0)), rhs(gcry_mpi_new(0));
  gcry_mpi_mulm(xx.p, x.p, x.p, p.p);
  gcry_mpi_mulm(yy.p, y.p, y.p, p.p);
  gcry_mpi_mulm(lhs.p, a.p, xx.p, p.p);
  gcry_mpi_addm(lhs.p, lhs.p, yy.p, p.p);
  gcry_mpi_mulm(rhs.p, b.p, xx.p, p.p);
  gcry_mpi_mulm(rhs.p, rhs.p, yy.p, p.p);
  gcry_mpi_add_ui(rhs.p, rhs.p, 1);
  gcry_mpi_mod(rhs.p, rhs.p, p.p);
  return gcry_mpi_cmp(lhs.p, rhs.p) == 0;
}

}  // namespace

namespace detail {

bool scalarIsReduced(Bytes32 s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // equal to L
}

std::optional<Scalar> hashToScalar(std::initializer_list<std::string_view> parts) {
  if (!ready()) return std::nullopt;
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA512, 0) != 0) return std::nullopt;
  for (std::string_view p : parts) gcry_md_write(md, p.data(), p.size());
  const unsigned char* digest = gcry_md_read(md, GCRY_MD_SHA512);
  Mpi h = fromLittleEndian(std::span<const std::uint8_t>(digest, 64));
  gcry_md_close(md);
  if (!h.p || !order()) return std::nullopt;
  gcry_mpi_mod(h.p, h.p, order());
  return toLittleEndian(h.p);
}

std::optional<Key> combine(Bytes32 s, const Scalar* k, const Key* a) {
  if (!ready()) return std::nullopt;
  Ctx ctx;
  if (gcry_mpi_ec_new(&ctx.p, nullptr, "Ed25519") != 0) return std::nullopt;
  Point base(gcry_mpi_ec_get_point("g", ctx.p, 1));
  Mpi sm = fromLittleEndian(s);
  if (!base.p || !sm.p) return std::nullopt;
  Point sum;
  gcry_mpi_ec_mul(sum.p, sm.p, base.p, ctx.p);
  if (k && a) {
    // The point's own encoding, handed over as it is (an opaque value of 256 bits).
    Mpi encoded(gcry_mpi_set_opaque_copy(nullptr, a->data(), 256));
    Point pa;
    if (!encoded.p || gcry_mpi_ec_decode_point(pa.p, encoded.p, ctx.p) != 0 ||
        !onCurve(pa.p, ctx.p)) {
      return std::nullopt;
    }
    Mpi km = fromLittleEndian(*k);
    if (!km.p) return std::nullopt;
    Point ka;
    gcry_mpi_ec_mul(ka.p, km.p, pa.p, ctx.p);
    Point diff;
    gcry_mpi_ec_sub(diff.p, sum.p, ka.p, ctx.p);
    std::swap(sum.p, diff.p);
  }
  // RFC 8032, section 5.1.2: y in little-endian, the top bit holding x's lowest.
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.p, y.p, sum.p, ctx.p) != 0) return std::nullopt;
  auto out = toLittleEndian(y.p);
  if (!out) return std::nullopt;
  if (gcry_mpi_test_bit(x.p, 0)) (*out)[31] |= 0x80;
  return out;
}

std::optional<Scalar> mulAdd(Bytes32 x, Bytes32 y, Bytes32 z) {
  if (!ready() || !order()) return std::nullopt;
  Mpi xm = fromLittleEndian(x), ym = fromLittleEndian(y), zm = fromLittleEndian(z);
  if (!xm.p || !ym.p || !zm.p) return std::nullopt;
  Mpi r(gcry_mpi_new(0));
  gcry_mpi_mulm(r.p, xm.p, ym.p, order());
  gcry_mpi_addm(r.p, r.p, zm.p, order());
  return toLittleEndian(r.p);
}

}  // namespace detail

bool verifyEd25519(const Key& key, std::string_view message, std::string_view signature) {
  if (signature.size() != kSignatureSize) return false;
  const auto* sig = reinterpret_cast<const std::uint8_t*>(signature.data());
  detail::Bytes32 r(sig, 32), s(sig + 32, 32);
  if (!detail::scalarIsReduced(s)) return false;
  auto k = detail::hashToScalar(
      {signature.substr(0, 32),
       std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), message});
  if (!k) return false;
  // [S]B - [k]A must come out as R itself: its canonical encoding, byte for byte.
  auto point = detail::combine(s, &*k, &key);
  return point && std::equal(point->begin(), point->end(), r.begin());
}

}  // namespace vintrel::release
