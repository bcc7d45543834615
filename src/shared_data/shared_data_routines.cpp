// The routines of shared data: sharing vectors (one segment for a list of
// them), looking at a shared vector, removing segments, and the reserve
// check of the free shared memory.
#include "shared_data/shared_data_routines.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binding/errors.h"
#include "platform/process.h"
#include "shared_data/segment.h"
#include "shared_data/shared_vectors.h"

namespace shared_data {

namespace {

std::string megabytes(double bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1048576.0);
  return buf;
}

// The refusal for a segment that cannot be made.
norb::RError creation_error(const platform::os_error& e, double bytes) {
  // ENOSPC means the space ran out and EFBIG that NewSegment refused the size; both are reported
  // as needed against free memory.
  if (e.code() == ENOSPC || e.code() == EFBIG) {
    const std::int64_t avail = free_shared_bytes();
    return norb::RError("Not enough free shared memory to share these data: " + megabytes(bytes) + " needed, " +
                        (avail >= 0 ? megabytes(double(avail)) : std::string("unknown")) + " free in /dev/shm.");
  }
  return norb::RError(norb::format_message("Cannot create shared memory for the shared data: %s", e.what()));
}

// One vector's place in the segment and where its contents come from. The data pointer borrows
// from the R vector, so the input list must stay alive until the writing is done. For types other
// than STRSXP, offs and flags stay empty.
struct Plan {
  SEXPTYPE type;
  R_xlen_t length;
  std::uint64_t offset;
  std::uint64_t bytes;
  const void* data;                  // the vector's elements
  std::vector<std::uint64_t> offs;  // character vectors: text offsets
  std::vector<unsigned char> flags;
};

// Writes the vectors of `plans` into their regions of `seg`.
void write_vectors(NewSegment& seg, const std::vector<Plan>& plans) {
  for (const Plan& p : plans) {
    if (p.type != STRSXP) {
      seg.write(p.offset, p.data, static_cast<std::size_t>(p.bytes));
      continue;
    }
    const SEXP* strings = static_cast<const SEXP*>(p.data);
    seg.write(p.offset, p.offs.data(), p.offs.size() * 8);
    seg.write(p.offset + (p.length + 1) * 8, p.flags.data(), p.flags.size());
    // There is one offset more than there are strings, so back() exists even for an empty vector
    // and gives the total text length.
    std::vector<char> text(static_cast<std::size_t>(p.offs.back()));
    for (R_xlen_t i = 0; i < p.length; ++i) {
      SEXP s = strings[i];
      // NA_STRING must be skipped: it has characters of its own, but the plan gave it no room in
      // the text.
      if (s != NA_STRING) std::memcpy(text.data() + p.offs[static_cast<std::size_t>(i)], CHAR(s), LENGTH(s));
    }
    seg.write(p.offset + string_text_start(p.length), text.data(), text.size());
  }
}

}  // namespace

}  // namespace shared_data

using namespace shared_data;

// Registers the ALTREP classes, once per process; the package calls it when
// its namespace loads, before any shared vector can be made or read (a
// reference met by unserialize loads the namespace first).
extern "C" SEXP share_register() {
  static bool registered = false;
  if (!registered) {
    register_classes(R_getDllInfo("norbIPC"));
    registered = true;
  }
  return R_NilValue;
}

// Works in three passes: measure each vector and assign its region, write everything into one
// completed segment, then wrap each region as an ALTREP vector with its own mapping. The result
// keeps the order of the input list. If wrapping fails midway, the token's finalizer removes the
// segment once R collects the token.
extern "C" SEXP share_create(SEXP vectors) {
  return norb::boundary([&]() -> SEXP {
    if (TYPEOF(vectors) != VECSXP) throw norb::RError("share_create: 'vectors' must be a list.");
    const R_xlen_t n = XLENGTH(vectors);
    std::vector<Plan> plans(static_cast<std::size_t>(n));
    std::uint64_t total = first_region_offset();
    for (R_xlen_t k = 0; k < n; ++k) {
      SEXP v = VECTOR_ELT(vectors, k);
      Plan& p = plans[static_cast<std::size_t>(k)];
      p.type = TYPEOF(v);
      p.length = XLENGTH(v);
      // An ALTREP vector (a compact sequence, deferred strings, shared data)
      // may allocate to give its elements: done here, through r_safe, once.
      p.data = nullptr;
      // Other types are not asked for a data pointer; they reach the size check below and are
      // refused there.
      if (element_size(p.type) > 0 || p.type == STRSXP)
        norb::r_safe([&] {
          p.data = DATAPTR_RO(v);
          return R_NilValue;
        });
      if (p.type == STRSXP) {
        const SEXP* strings = static_cast<const SEXP*>(p.data);
        // For c("ab", NA, "c") the offsets are 0, 2, 2, 3 and the region takes 40 + 3 = 43 bytes.
        // NA and an empty string both have length zero, so only the flag tells them apart; resize
        // leaves it 0, which means NA.
        p.offs.resize(static_cast<std::size_t>(p.length) + 1);
        p.flags.resize(static_cast<std::size_t>(p.length));
        std::uint64_t at = 0;
        for (R_xlen_t i = 0; i < p.length; ++i) {
          SEXP s = strings[i];
          p.offs[static_cast<std::size_t>(i)] = at;
          if (s == NA_STRING) continue;
          p.flags[static_cast<std::size_t>(i)] = static_cast<unsigned char>(1 + Rf_getCharCE(s));
          at += static_cast<std::uint64_t>(LENGTH(s));
        }
        p.offs[static_cast<std::size_t>(p.length)] = at;
        p.bytes = string_text_start(p.length) + at;
      } else {
        const std::size_t size = element_size(p.type);
        if (size == 0) throw norb::RError("share_create: only atomic vectors can be shared.");
        p.bytes = static_cast<std::uint64_t>(p.length) * size;
      }
      p.offset = total;
      // Rounding keeps the next region mappable on its own. With 4096-byte pages, 1000 doubles
      // (8000 bytes) at offset 4096 put the next vector at 12288.
      total += page_round(p.bytes);
    }

    // The owner token exists before the segment, so that nothing can fail
    // between completing the segment and handing its name to the token.
    SEXP token = norb::r_safe([&] {
      // Made with a null address, which the finalizer ignores, so a failure before the address is
      // set leaves the token harmless. TRUE asks R to run the finalizer at a normal session end
      // too.
      SEXP t = R_MakeExternalPtr(nullptr, owner_tag(), R_NilValue);
      R_RegisterCFinalizerEx(t, owner_finalizer, TRUE);
      return t;
    });
    PROTECT(token);
    std::unique_ptr<Owner> owner(new Owner);
    {
      std::unique_ptr<NewSegment> seg;
      try {
        seg.reset(new NewSegment(total));
      } catch (const platform::os_error& e) {
        throw creation_error(e, double(total));
      }
      // If a write or complete() fails, seg is destroyed as the exception leaves this block, and
      // the unfinished segment's name goes with it.
      norb::native({"Cannot write the shared data: %s"}, [&] {
        write_vectors(*seg, plans);
        seg->complete();
      });
      owner->name = seg->name();
      // The finalizer compares these two with the running process, so a forked child that inherits
      // the token does not remove its parent's segment.
      owner->creator = platform::self_pid();
      owner->creator_start = platform::self_start_time();
    }
    owners()[owner->name] = token;
    // From here the token's finalizer is what frees the Owner and removes the segment; release()
    // below gives up the pointer without deleting it.
    R_SetExternalPtrAddr(token, owner.get());
    const std::string name = owner.release()->name;

    SEXP out = PROTECT(norb::r_safe([&] { return Rf_allocVector(VECSXP, n); }));
    for (R_xlen_t k = 0; k < n; ++k) {
      const Plan& p = plans[static_cast<std::size_t>(k)];
      std::unique_ptr<Column> c(new Column);
      c->name = name;
      c->offset = p.offset;
      c->bytes = p.bytes;
      c->length = p.length;
      norb::native({"Cannot map the shared data: %s"},
                   [&] { c->map.reset(new RegionMap(name, p.offset, p.bytes)); });
      // Mapping can throw, so the Column stays in its unique_ptr until now; wrap_column takes it
      // over from here.
      Column* raw = c.release();
      norb::r_safe([&] {
        SEXP alt = PROTECT(wrap_column(raw, p.type, token));
        SET_VECTOR_ELT(out, k, alt);
        // Carries over names, dimensions and class, so that a shared factor or matrix remains one.
        DUPLICATE_ATTRIB(alt, VECTOR_ELT(vectors, k));
        UNPROTECT(1);
        return R_NilValue;
      });
    }
    // The token lives on as the protected value of each wrapper's pointer. For an empty list
    // nothing refers to it, so the header-only segment goes at a later garbage collection.
    UNPROTECT(2);
    return out;
  });
}

extern "C" SEXP share_info(SEXP x) {
  return norb::boundary([&]() -> SEXP {
    if (!is_shared(x)) return R_NilValue;
    const Column* c = column_of(x);
    const std::string name = c->name;
    const double offset = static_cast<double>(c->offset), bytes = static_cast<double>(c->bytes);
    const bool creator = !Rf_isNull(owner_of(x));
    // Also true when the vector itself is untouched but its segment can no longer be opened.
    const bool changed = detached(x);
    return norb::r_safe([&] {
      SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
      SET_VECTOR_ELT(out, 0, Rf_mkString(name.c_str()));
      SET_VECTOR_ELT(out, 1, Rf_ScalarReal(offset));
      SET_VECTOR_ELT(out, 2, Rf_ScalarReal(bytes));
      SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(creator));
      SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(changed));
      SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
      const char* const labels[] = {"segment", "offset", "bytes", "creator", "changed"};
      for (int i = 0; i < 5; ++i) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
      Rf_setAttrib(out, R_NamesSymbol, names);
      UNPROTECT(2);
      return out;
    });
  });
}

extern "C" SEXP share_remove(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1 || STRING_ELT(name, 0) == NA_STRING)
      throw norb::RError("share_remove: 'name' must be one segment name.");
    // Only a segment this process created and still owns.
    const std::string n = CHAR(STRING_ELT(name, 0));
    // Removing the name leaves existing mappings readable, but detached() then reports their
    // vectors as detached, so they serialize and duplicate as ordinary data. The result is FALSE
    // for a name not in the map or already gone.
    const bool ours = owners().count(n) > 0;
    const bool removed = ours && remove_segment(n);
    return norb::r_safe([&] { return Rf_ScalarLogical(removed); });
  });
}

extern "C" SEXP share_remove_stale() {
  return norb::boundary([&]() -> SEXP {
    const int n = remove_stale_segments();
    return norb::r_safe([&] { return Rf_ScalarInteger(n); });
  });
}

// A worker's collection of the shared data its creator has released: the
// pages of a mapped segment are not the process's anonymous memory, so its
// heap watch never sees them and R may keep a dead shared vector (and the
// mapping) until a collection runs for other reasons. After a task, when
// this process maps released segments, a full collection runs, unless
// their count is the same as after the last one (what is still mapped is
// then alive: a collection per task would find nothing to free). `fresh`
// TRUE (a new environment of a map replaced the last one) only forgets that
// count. Returns whether a collection ran. No C++ object is alive at R's
// calls (R_gc does not jump).
extern "C" SEXP share_collect_released(SEXP fresh) {
  static int seen = -1;
  if (Rf_asLogical(fresh) == TRUE) {
    seen = -1;
    return R_NilValue;
  }
  const int n = released_mapped();
  if (n == 0 || n == seen) return Rf_ScalarLogical(FALSE);
  R_gc();
  seen = released_mapped();
  return Rf_ScalarLogical(TRUE);
}

// Tests by making a real reservation instead of trusting the free-space figure. The segment is not
// completed, so its destructor removes it at once; no memory stays held for a later share_create.
extern "C" SEXP share_reserve(SEXP bytes) {
  return norb::boundary([&]() -> SEXP {
    // Negating the comparison also refuses NA and NaN, for which any comparison is false; infinity
    // passes and is dealt with below.
    if (TYPEOF(bytes) != REALSXP || XLENGTH(bytes) != 1 || !(REAL(bytes)[0] >= 0))
      throw norb::RError("share_reserve: 'bytes' must be one non-negative number.");
    const double want = REAL(bytes)[0] + static_cast<double>(first_region_offset());
    try {
      // Casting a double that does not fit the integer type is undefined in C++. From 9.2e18 on,
      // just below INT64_MAX, the request becomes UINT64_MAX, which NewSegment refuses with EFBIG.
      NewSegment seg(want >= 9.2e18 ? UINT64_MAX : static_cast<std::uint64_t>(want));
    } catch (const platform::os_error& e) {
      throw creation_error(e, want);
    }
    return norb::r_safe([&] { return Rf_ScalarLogical(TRUE); });
  });
}
