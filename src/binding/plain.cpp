/*
 * Turns a restricted set of R values into bytes and back. Writing recurses through put_item, which
 * sends a type byte and a flag byte, a 64-bit length, the elements and last the names to a
 * PlainOut; a sink that refuses bytes unwinds the recursion by an exception that ends in
 * plain_write. Reading follows the same order, with take_item moving one shared Reader forward, so
 * a change of layout has to be made on both sides. plain_read skips the magic without comparing
 * it: plain_bytes must have accepted the bytes before.
 */
#include "binding/plain.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace norb {

namespace {

// The bytes of one element of a vector of `type` as it travels: 0 for
// strings and lists (written element by element), -1 for a type that does
// not travel in this form.
int element_width(int type) {
  switch (type) {
    case LGLSXP: case INTSXP: return 4;
    case REALSXP: return 8;
    case CPLXSXP: return 16;
    case RAWSXP: return 1;
    case STRSXP: case VECSXP: return 0;
    default: return -1;
  }
}

constexpr char kMagic[3] = {'P', '\n', 1};
// The outermost value has depth 0, so items at depth 64 still pass and those at 65 are refused,
// except NULL, which returns before the test. Writer and reader share the bound.
constexpr int kMostDepth = 64;
constexpr unsigned char kNames = 1;

// The names of `x` when they are its only attribute (R_NilValue when it
// has none); nullptr when it has others, a class or a names vector that is
// not plain itself.
SEXP only_names(SEXP x) {
  SEXP a = ATTRIB(x);
  if (a == R_NilValue) return R_NilValue;
  if (OBJECT(x) || IS_S4_OBJECT(x) || TAG(a) != R_NamesSymbol || CDR(a) != R_NilValue) return nullptr;
  SEXP names = CAR(a);
  // The names travel without a length or attributes of their own: the reader takes as many strings
  // as `x` has elements.
  if (TYPEOF(names) != STRSXP || ATTRIB(names) != R_NilValue || ALTREP(names) ||
      XLENGTH(names) != XLENGTH(x))
    return nullptr;
  return names;
}

// The output took no more.
struct Full {};

// Throwing spares the recursion a check after each write, and leaves put_item's false to mean "not
// plain" alone.
void put(PlainOut& out, const void* p, std::size_t n) {
  if (!out.put(p, n)) throw Full{};
}

class StringOut final : public PlainOut {
 public:
  explicit StringOut(std::string& s) : s_(s) {}
  bool put(const void* data, std::size_t n) noexcept override {
    try {
      s_.append(static_cast<const char*>(data), n);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

 private:
  std::string& s_;
};

// Each string is a 4-byte length, an encoding byte and its bytes without a terminator: "ab" takes
// 7 bytes. NA has length -1 and "" length 0, 5 bytes each, so the two stay distinct.
void put_strings(PlainOut& out, SEXP s) {
  const R_xlen_t n = XLENGTH(s);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP c = STRING_ELT(s, i);
    std::int32_t len = -1;
    unsigned char ce = 0;
    if (c != NA_STRING) {
      len = LENGTH(c);
      ce = static_cast<unsigned char>(Rf_getCharCE(c));
    }
    put(out, &len, sizeof len);
    put(out, &ce, 1);
    if (len > 0) put(out, CHAR(c), static_cast<std::size_t>(len));
  }
}

// False can come after part of the value went out, for instance at a list's third element, so the
// caller must discard what the sink holds.
bool put_item(PlainOut& out, SEXP x, int depth) {
  const int type = TYPEOF(x);
  if (type == NILSXP) {
    const unsigned char head[2] = {NILSXP, 0};
    put(out, head, 2);
    return true;
  }
  const int w = element_width(type);
  if (w < 0) return false;
  const std::size_t width = static_cast<std::size_t>(w);
  if (ALTREP(x) || depth > kMostDepth) return false;
  SEXP names = only_names(x);
  if (names == nullptr) return false;
  const unsigned char head[2] = {static_cast<unsigned char>(type),
                                 static_cast<unsigned char>(names != R_NilValue ? kNames : 0)};
  put(out, head, 2);
  const std::uint64_t n = static_cast<std::uint64_t>(XLENGTH(x));
  put(out, &n, sizeof n);
  if (width > 0) {
    if (n > 0) put(out, DATAPTR_RO(x), static_cast<std::size_t>(n) * width);
  } else if (type == STRSXP) {
    put_strings(out, x);
  } else {
    for (std::uint64_t i = 0; i < n; ++i)
      if (!put_item(out, VECTOR_ELT(x, static_cast<R_xlen_t>(i)), depth + 1)) return false;
  }
  if (names != R_NilValue) put_strings(out, names);
  return true;
}

struct Reader {
  const char* at;
  const char* end;
  const char* damaged;
};

void take(Reader& r, void* into, std::size_t n) {
  // Compares with the bytes left instead of computing `at + n`, which a huge `n` could carry past
  // the buffer.
  if (static_cast<std::size_t>(r.end - r.at) < n) Rf_error("%s", r.damaged);
  std::memcpy(into, r.at, n);
  r.at += n;
}

void take_strings(Reader& r, SEXP s) {
  const R_xlen_t n = XLENGTH(s);
  for (R_xlen_t i = 0; i < n; ++i) {
    std::int32_t len = 0;
    unsigned char ce = 0;
    take(r, &len, sizeof len);
    take(r, &ce, 1);
    if (len < 0) {
      SET_STRING_ELT(s, i, NA_STRING);
      continue;
    }
    // Checked here because the string is built straight from the input, without going through
    // take().
    if (static_cast<std::size_t>(r.end - r.at) < static_cast<std::size_t>(len) || ce > CE_BYTES)
      Rf_error("%s", r.damaged);
    SET_STRING_ELT(s, i, Rf_mkCharLenCE(r.at, len, static_cast<cetype_t>(ce)));
    r.at += len;
  }
}

SEXP take_item(Reader& r, int depth) {
  unsigned char head[2];
  take(r, head, 2);
  const int type = head[0];
  if (type == NILSXP) return R_NilValue;
  const int w = element_width(type);
  if (w < 0) Rf_error("%s", r.damaged);
  const std::size_t width = static_cast<std::size_t>(w);
  if (depth > kMostDepth || head[1] > kNames) Rf_error("%s", r.damaged);
  std::uint64_t n = 0;
  take(r, &n, sizeof n);
  // Every element takes a byte at least: a length beyond what is left is
  // damage, not an allocation to try.
  const std::size_t left = static_cast<std::size_t>(r.end - r.at);
  // The first test also keeps the product from wrapping, as `n` is then no larger than the buffer.
  // Three doubles with 20 bytes left pass it but fail the second, needing 24.
  if (n > left || (width > 0 && n * width > left)) Rf_error("%s", r.damaged);
  SEXP x = PROTECT(Rf_allocVector(static_cast<SEXPTYPE>(type), static_cast<R_xlen_t>(n)));
  if (width > 0) {
    take(r, DATAPTR(x), static_cast<std::size_t>(n) * width);
  } else if (type == STRSXP) {
    take_strings(r, x);
  } else {
    // Each element is stored into the protected `x` at once, before the next allocation could
    // collect it.
    for (std::uint64_t i = 0; i < n; ++i) SET_VECTOR_ELT(x, static_cast<R_xlen_t>(i), take_item(r, depth + 1));
  }
  if (head[1] == kNames) {
    SEXP names = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n)));
    take_strings(r, names);
    Rf_setAttrib(x, R_NamesSymbol, names);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return x;
}

}  // namespace

bool plain_write(SEXP object, PlainOut& out) noexcept {
  try {
    put(out, kMagic, sizeof kMagic);
    return put_item(out, object, 0);
  } catch (const Full&) {
    return false;
  }
}

bool plain_write(SEXP object, std::string& out) noexcept {
  // StringOut only appends, so old contents would end up before the magic.
  out.clear();
  StringOut to(out);
  return plain_write(object, to);
}

bool plain_bytes(const char* bytes, std::size_t length) noexcept {
  return bytes != nullptr && length >= sizeof kMagic && std::memcmp(bytes, kMagic, sizeof kMagic) == 0;
}

SEXP plain_read(const char* bytes, std::size_t length, const char* damaged) {
  Reader r{bytes + sizeof kMagic, bytes + length, damaged};
  SEXP x = PROTECT(take_item(r, 0));
  // Bytes left over after a complete value count as damage too.
  if (r.at != r.end) Rf_error("%s", damaged);
  UNPROTECT(1);
  return x;
}

}  // namespace norb
