// What tells the master that a map's environment is the one its workers
// hold already: a digest of the environment as it serializes, and weak
// references to its environments and external pointers. Also the master's
// look for an interrupt that came while interrupts were suspended. These
// routines work on R objects alone, no queue involved.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "binding/errors.h"
#include "shared_data/by_reference.h"
#include "pool/pool_routines.h"

namespace {

// The 64-bit finalizer of splitmix64: a bijection that spreads every input
// bit over the whole word.
inline std::uint64_t spread(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Two lanes of 64 bits over the bytes, 8 at a time; each step is a
// bijection of the word for a given state, so that a change of one word
// always changes both lanes.
void digest(const unsigned char* bytes, std::size_t n, std::uint64_t out[2]) {
  std::uint64_t a = 0x243f6a8885a308d3ULL;
  std::uint64_t b = 0x13198a2e03707344ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    a = rotl((a ^ spread(w)) * 0x9e3779b97f4a7c15ULL, 29);
    b = rotl((b + spread(w ^ 0xa4093822299f31d0ULL)) * 0xc2b2ae3d27d4eb4fULL, 31) ^ a;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes + i, n - i);
  a = rotl((a ^ spread(tail)) * 0x9e3779b97f4a7c15ULL, 29);
  b = rotl((b + spread(tail ^ 0xa4093822299f31d0ULL)) * 0xc2b2ae3d27d4eb4fULL, 31) ^ a;
  out[0] = spread(a ^ static_cast<std::uint64_t>(n));
  out[1] = spread(b + out[0]);
}

constexpr std::size_t kSmallBytes = 4096;

// The serialization stream of a digest: bytes appended to one scratch
// buffer. A failure to grow it becomes an R error outside the try block, so
// that no C++ object is alive when R unwinds.
struct DigestBuffer {
  std::string* bytes;
  bool failed;
};

std::string& digest_scratch() {
  static std::string buffer;
  return buffer;
}

void append(R_outpstream_t stream, const void* data, std::size_t n) {
  auto* buf = static_cast<DigestBuffer*>(stream->data);
  try {
    buf->bytes->append(static_cast<const char*>(data), n);
  } catch (...) {
    buf->failed = true;
  }
  if (buf->failed) Rf_error("%s", "Out of memory while serializing in norbIPC.");
}

void out_char(R_outpstream_t stream, int c) {
  const char ch = static_cast<char>(c);
  append(stream, &ch, 1);
}

void out_bytes(R_outpstream_t stream, void* data, int n) {
  append(stream, data, static_cast<std::size_t>(n));
}

// R's persistence hook: fun(x), a name (character) or NULL.
SEXP call_hook(SEXP x, SEXP fun) {
  SEXP call = PROTECT(Rf_lang2(fun, x));
  SEXP value = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return value;
}

}  // namespace

extern "C" {

// Takes an interrupt that came while interrupts were suspended (the pool
// suspends them while it moves results between the queue and its store):
// R looks for one only now and then, and in a loop whose work is mostly
// suspended it would hardly ever look outside. No C++ object is alive here.
SEXP pool_interrupts() {
  R_CheckUserInterrupt();
  return R_NilValue;
}

// A digest of `object` as it serializes (128 bits and the length, as
// text), environments and external pointers given to `hook`, whose names
// for them are serialized instead: what the pool keeps of a map's
// environment instead of the objects. Attribute "small": the serialization
// is short and has no ALTREP item (whose flags' low byte is 238: a stream
// without that byte has none), so that the object holds no shared segment.
SEXP pool_env_digest(SEXP object, SEXP hook) {
  return norb::boundary([&]() -> SEXP {
    if (!Rf_isFunction(hook)) throw norb::RError("The hook must be a function.");
    std::string& buf = digest_scratch();
    buf.clear();
    norb::r_safe([&]() -> SEXP {
      DigestBuffer out{&buf, false};
      R_outpstream_st stream;
      R_InitOutPStream(&stream, static_cast<R_pstream_data_t>(&out), R_pstream_binary_format, 3,
                       out_char, out_bytes, call_hook, hook);
      // As the pool would send it: shared vectors as references.
      shared_data::serialize_by_reference(object, &stream);
      return R_NilValue;
    });
    std::uint64_t h[2];
    digest(reinterpret_cast<const unsigned char*>(buf.data()), buf.size(), h);
    char text[64];
    std::snprintf(text, sizeof text, "%016llx%016llx-%llu", static_cast<unsigned long long>(h[0]),
                  static_cast<unsigned long long>(h[1]),
                  static_cast<unsigned long long>(buf.size()));
    const bool small = buf.size() <= kSmallBytes && std::memchr(buf.data(), 238, buf.size()) == nullptr;
    if (buf.capacity() > (1u << 20)) std::string().swap(buf);
    return norb::r_safe([&] {
      SEXP out = PROTECT(Rf_mkString(text));
      Rf_setAttrib(out, Rf_install("small"), Rf_ScalarLogical(small ? TRUE : FALSE));
      UNPROTECT(1);
      return out;
    });
  });
}

// A weak reference to an environment or external pointer: it does not
// keep its key from the garbage collector.
SEXP pool_weak_ref(SEXP key) {
  return norb::boundary([&]() -> SEXP {
    if (TYPEOF(key) != ENVSXP && TYPEOF(key) != EXTPTRSXP)
      throw norb::RError("Only environments and external pointers are weakly referenced.");
    return norb::r_safe([&] { return R_MakeWeakRef(key, R_NilValue, R_NilValue, FALSE); });
  });
}

// The key of a weak reference, NULL once it was collected.
SEXP pool_weak_key(SEXP ref) {
  if (TYPEOF(ref) != WEAKREFSXP) return R_NilValue;
  return R_WeakRefKey(ref);
}

}  // extern "C"
