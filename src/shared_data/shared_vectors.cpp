// Shared data: the ALTREP classes of vectors written once into a segment
// and read in place by every process that unserializes a reference to them.
//
// Each shared vector is an ALTREP object. Its data1 is an external pointer
// to a Column (the segment's name, the region, and this object's private
// copy-on-write mapping of the region); the pointer's protected value is the
// segment's owner token in the creating process (R_NilValue elsewhere), so
// the segment's name lives as long as any of the creator's vectors over it.
// data2 holds the materialized STRSXP of a character vector once R has
// asked for a data pointer (R_NilValue before).
//
// Value semantics: each object has a mapping of its own and that mapping is
// private, so a write through a data pointer copies the written pages for
// this object only; the segment, other objects and other processes never
// see it. An object whose mapping has been written serializes and
// duplicates in full, as an ordinary vector; an unchanged one duplicates
// into a fresh mapping and, inside serialize_by_reference only (norbIPC's
// own transports), serializes as a small reference. Any other serialization
// (saveRDS(), save(), serialize(), other packages) writes the data.
//
// The ALTREP methods are called by R, not through .Call: each does its
// native work where an exception is caught, and raises R errors or
// allocates only where no C++ object is alive.
#include "shared_data/shared_vectors.h"
#include "shared_data/by_reference.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <R_ext/Altrep.h>

#include "binding/errors.h"
#include "platform/process.h"
#include "shared_data/segment.h"

namespace shared_data {

// Owner tokens of the segments this process created, by name. The map does
// not keep a token alive: the token's finalizer removes its entry.
std::unordered_map<std::string, SEXP>& owners() {
  static std::unordered_map<std::string, SEXP> map;
  return map;
}

SEXP owner_tag() {
  static SEXP tag = Rf_install("norbIPC_shared_owner");
  return tag;
}

void owner_finalizer(SEXP token) {
  auto* owner = static_cast<Owner*>(R_ExternalPtrAddr(token));
  if (owner == nullptr) return;
  R_ClearExternalPtr(token);
  auto& map = owners();
  auto it = map.find(owner->name);
  if (it != map.end() && it->second == token) map.erase(it);
  // A forked child holds a copy of the token; only the creator removes.
  if (owner->creator == platform::self_pid() && owner->creator_start == platform::self_start_time())
    remove_segment(owner->name);
  delete owner;
}

namespace {

SEXP column_tag() {
  static SEXP tag = Rf_install("norbIPC_shared_column");
  return tag;
}

void column_finalizer(SEXP ptr) {
  auto* column = static_cast<Column*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
  delete column;
}

R_altrep_class_t real_class, integer_class, logical_class, raw_class, complex_class, string_class;

R_altrep_class_t class_for(SEXPTYPE type) {
  switch (type) {
    case REALSXP: return real_class;
    case INTSXP: return integer_class;
    case LGLSXP: return logical_class;
    case RAWSXP: return raw_class;
    case CPLXSXP: return complex_class;
    default: return string_class;
  }
}

// A new Column over the same region as `from`, or null when the segment can
// no longer be mapped.
Column* remap(const Column* from) noexcept {
  try {
    std::unique_ptr<Column> c(new Column);
    c->name = from->name;
    c->offset = from->offset;
    c->bytes = from->bytes;
    c->length = from->length;
    c->map.reset(new RegionMap(c->name, c->offset, c->bytes));
    return c.release();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

Column* column_of(SEXP x) { return static_cast<Column*>(R_ExternalPtrAddr(R_altrep_data1(x))); }

SEXP owner_of(SEXP x) { return R_ExternalPtrProtected(R_altrep_data1(x)); }

std::size_t element_size(SEXPTYPE type) {
  switch (type) {
    case REALSXP: return sizeof(double);
    case INTSXP: return sizeof(int);
    case LGLSXP: return sizeof(int);
    case RAWSXP: return 1;
    case CPLXSXP: return sizeof(Rcomplex);
    default: return 0;
  }
}

// Makes the ALTREP object of `type` over `column` (taken over, also when
// allocation fails) with `owner` as the owner token. May raise an R error:
// call it with no C++ object alive, or through r_safe.
SEXP wrap_column(Column* column, SEXPTYPE type, SEXP owner) {
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, column_tag(), owner));
  R_RegisterCFinalizerEx(ptr, column_finalizer, TRUE);
  R_SetExternalPtrAddr(ptr, column);
  SEXP out = R_new_altrep(class_for(type), ptr, R_NilValue);
  UNPROTECT(1);
  return out;
}

// True when the object no longer shows the segment's content or the
// segment is gone: then it travels and duplicates as an ordinary vector.
bool detached(SEXP x) {
  const Column* c = column_of(x);
  if (c == nullptr) return true;
  if (TYPEOF(x) == STRSXP ? c->strings_changed : c->map->written()) return true;
  return !segment_exists(c->name);
}

namespace {

// ---- common methods

R_xlen_t length_method(SEXP x) { return column_of(x)->length; }

Rboolean inspect_method(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  const Column* c = column_of(x);
  Rprintf(" norbIPC shared %s, %lld bytes at %llu%s\n", c->name.c_str(),
          static_cast<long long>(c->bytes), static_cast<unsigned long long>(c->offset),
          Rf_isNull(owner_of(x)) ? "" : " (creator)");
  return TRUE;
}

// How many serialize_by_reference calls of this process are running (R
// serializes on its main thread only). Outside them the state is NULL, and
// R then writes the vector's elements as for an ordinary vector (read
// through the data pointer and element methods below): a stored object
// never depends on the segment.
int by_reference_depth = 0;

// Plain data: an R error longjmps over it.
struct SerializeArgs {
  SEXP object;
  R_outpstream_t stream;
};

SEXP serialize_by_reference_body(void* data) {
  auto* args = static_cast<SerializeArgs*>(data);
  R_Serialize(args->object, args->stream);
  return R_NilValue;
}

void serialize_by_reference_exit(void*, Rboolean) { --by_reference_depth; }

SEXP serialized_state_method(SEXP x) {
  if (by_reference_depth == 0 || detached(x)) return nullptr;
  const Column* c = column_of(x);
  SEXP state = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(state, 0, Rf_mkString(c->name.c_str()));
  SEXP where = Rf_allocVector(REALSXP, 3);
  SET_VECTOR_ELT(state, 1, where);
  REAL(where)[0] = static_cast<double>(c->offset);
  REAL(where)[1] = static_cast<double>(c->bytes);
  REAL(where)[2] = static_cast<double>(c->length);
  UNPROTECT(1);
  return state;
}

SEXP duplicate_method(SEXP x, Rboolean) {
  if (detached(x)) return nullptr;
  Column* c = remap(column_of(x));
  if (c == nullptr) return nullptr;
  return wrap_column(c, TYPEOF(x), owner_of(x));
}

template <SEXPTYPE Type>
SEXP unserialize_method(SEXP, SEXP state) {
  const char* const bad = "norbIPC: not a valid reference to shared data";
  if (TYPEOF(state) != VECSXP || XLENGTH(state) != 2 || TYPEOF(VECTOR_ELT(state, 0)) != STRSXP ||
      XLENGTH(VECTOR_ELT(state, 0)) != 1 || TYPEOF(VECTOR_ELT(state, 1)) != REALSXP ||
      XLENGTH(VECTOR_ELT(state, 1)) != 3)
    Rf_error("%s", bad);
  const double* where = REAL(VECTOR_ELT(state, 1));
  for (int i = 0; i < 3; ++i)
    if (!(where[i] >= 0 && where[i] <= 9007199254740992.0 && where[i] == static_cast<double>(static_cast<std::uint64_t>(where[i]))))
      Rf_error("%s", bad);
  const std::uint64_t offset = static_cast<std::uint64_t>(where[0]);
  const std::uint64_t bytes = static_cast<std::uint64_t>(where[1]);
  const std::uint64_t length = static_cast<std::uint64_t>(where[2]);
  if (Type == STRSXP ? bytes < string_text_start(static_cast<R_xlen_t>(length))
                     : bytes != length * element_size(Type))
    Rf_error("%s", bad);
  SEXP name = STRING_ELT(VECTOR_ELT(state, 0), 0);
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, column_tag(), R_NilValue));
  R_RegisterCFinalizerEx(ptr, column_finalizer, TRUE);
  SEXP out = norb::boundary([&]() -> SEXP {
    std::unique_ptr<Column> c(new Column);
    c->name = CHAR(name);
    c->offset = offset;
    c->bytes = bytes;
    c->length = static_cast<R_xlen_t>(length);
    norb::native({"norbIPC: cannot map the shared data %s: %s", c->name.c_str()},
                 [&] { c->map.reset(new RegionMap(c->name, offset, bytes)); });
    // Unserialized in its creator, the vector keeps the segment alive too.
    auto it = owners().find(c->name);
    if (it != owners().end()) R_SetExternalPtrProtected(ptr, it->second);
    R_SetExternalPtrAddr(ptr, c.release());
    return norb::r_safe([&] { return R_new_altrep(class_for(Type), ptr, R_NilValue); });
  });
  UNPROTECT(1);
  return out;
}

// ---- numeric vectors

void* dataptr_method(SEXP x, Rboolean) { return column_of(x)->map->data(); }

const void* dataptr_or_null_method(SEXP x) { return column_of(x)->map->data(); }

template <class T>
T elt_method(SEXP x, R_xlen_t i) {
  return static_cast<const T*>(column_of(x)->map->data())[i];
}

template <class T>
R_xlen_t get_region_method(SEXP x, R_xlen_t start, R_xlen_t n, T* buf) {
  const Column* c = column_of(x);
  if (start >= c->length) return 0;
  const R_xlen_t count = n < c->length - start ? n : c->length - start;
  std::memcpy(buf, static_cast<const T*>(c->map->data()) + start, static_cast<std::size_t>(count) * sizeof(T));
  return count;
}

// ---- character vectors

SEXP string_from_region(const Column* c, R_xlen_t i) {
  const char* base = static_cast<const char*>(c->map->data());
  const auto* offs = reinterpret_cast<const std::uint64_t*>(base);
  const auto* flags = reinterpret_cast<const unsigned char*>(base + (c->length + 1) * 8);
  const std::uint64_t text = string_text_start(c->length);
  const unsigned char flag = flags[i];
  if (flag == 0) return NA_STRING;
  const std::uint64_t from = offs[i], to = offs[i + 1];
  if (from > to || to > c->bytes - text || to - from > 0x7fffffff || flag > 1 + CE_BYTES)
    Rf_error("norbIPC: shared character data are damaged");
  return Rf_mkCharLenCE(base + text + from, static_cast<int>(to - from), static_cast<cetype_t>(flag - 1));
}

SEXP materialize(SEXP x) {
  SEXP copy = R_altrep_data2(x);
  if (copy != R_NilValue) return copy;
  const Column* c = column_of(x);
  copy = PROTECT(Rf_allocVector(STRSXP, c->length));
  for (R_xlen_t i = 0; i < c->length; ++i) SET_STRING_ELT(copy, i, string_from_region(c, i));
  R_set_altrep_data2(x, copy);
  UNPROTECT(1);
  return copy;
}

SEXP string_elt_method(SEXP x, R_xlen_t i) {
  SEXP copy = R_altrep_data2(x);
  if (copy != R_NilValue) return STRING_ELT(copy, i);
  return string_from_region(column_of(x), i);
}

void string_set_elt_method(SEXP x, R_xlen_t i, SEXP value) {
  SEXP copy = materialize(x);
  column_of(x)->strings_changed = true;
  SET_STRING_ELT(copy, i, value);
}

void* string_dataptr_method(SEXP x, Rboolean writable) {
  SEXP copy = materialize(x);
  if (writable) column_of(x)->strings_changed = true;
  return DATAPTR(copy);
}

const void* string_dataptr_or_null_method(SEXP x) {
  SEXP copy = R_altrep_data2(x);
  return copy == R_NilValue ? nullptr : DATAPTR(copy);
}

template <SEXPTYPE Type>
void common_methods(R_altrep_class_t cls) {
  R_set_altrep_Length_method(cls, length_method);
  R_set_altrep_Inspect_method(cls, inspect_method);
  R_set_altrep_Serialized_state_method(cls, serialized_state_method);
  R_set_altrep_Unserialize_method(cls, unserialize_method<Type>);
  R_set_altrep_Duplicate_method(cls, duplicate_method);
  if (Type != STRSXP) {
    R_set_altvec_Dataptr_method(cls, dataptr_method);
    R_set_altvec_Dataptr_or_null_method(cls, dataptr_or_null_method);
  }
}

}  // namespace

void serialize_by_reference(SEXP object, R_outpstream_t stream) {
  SEXP cont = PROTECT(R_MakeUnwindCont());
  SerializeArgs args{object, stream};
  ++by_reference_depth;
  // The clean-up runs on the normal return and before an R error goes on.
  R_UnwindProtect(serialize_by_reference_body, &args, serialize_by_reference_exit, nullptr, cont);
  UNPROTECT(1);
}

void register_classes(DllInfo* info) {
// The numeric classes differ only in R's type-specific setters.
#define NUMERIC_CLASS(var, kind, sexptype, ctype, cname)                 \
  var = R_make_##kind##_class(cname, "norbIPC", info);                  \
  common_methods<sexptype>(var);                                         \
  R_set_##kind##_Elt_method(var, elt_method<ctype>);                     \
  R_set_##kind##_Get_region_method(var, get_region_method<ctype>);

  NUMERIC_CLASS(real_class, altreal, REALSXP, double, "norbIPC_shared_real")
  NUMERIC_CLASS(integer_class, altinteger, INTSXP, int, "norbIPC_shared_integer")
  NUMERIC_CLASS(logical_class, altlogical, LGLSXP, int, "norbIPC_shared_logical")
  NUMERIC_CLASS(raw_class, altraw, RAWSXP, Rbyte, "norbIPC_shared_raw")
  NUMERIC_CLASS(complex_class, altcomplex, CPLXSXP, Rcomplex, "norbIPC_shared_complex")
#undef NUMERIC_CLASS

  string_class = R_make_altstring_class("norbIPC_shared_string", "norbIPC", info);
  common_methods<STRSXP>(string_class);
  R_set_altvec_Dataptr_method(string_class, string_dataptr_method);
  R_set_altvec_Dataptr_or_null_method(string_class, string_dataptr_or_null_method);
  R_set_altstring_Elt_method(string_class, string_elt_method);
  R_set_altstring_Set_elt_method(string_class, string_set_elt_method);
}

bool is_shared(SEXP x) {
  if (!ALTREP(x)) return false;
  for (auto cls : {real_class, integer_class, logical_class, raw_class, complex_class, string_class})
    if (R_altrep_inherits(x, cls)) return true;
  return false;
}

}  // namespace shared_data
