// The ALTREP classes of shared data (shared_vectors.cpp), as the routines
// that make and look at shared vectors (shared_data_routines.cpp) use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "binding/r.h"
#include "platform/process.h"
#include "shared_data/segment.h"

namespace shared_data {

// What one shared vector shows: a region of a segment, through a private
// mapping of its own.
struct Column {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  R_xlen_t length = 0;
  std::unique_ptr<RegionMap> map;
  bool strings_changed = false;
};

// The record behind an owner token: the segment its creating process
// removes once the last of its vectors over it is gone.
struct Owner {
  std::string name;
  pid_t creator;
  std::uint64_t creator_start;  // the creator's start time: a fork, or a
                                // later process of the same id, is not it
};

// Owner tokens of the segments this process created, by name. The map does
// not keep a token alive: the token's finalizer removes its entry.
std::unordered_map<std::string, SEXP>& owners();

// The tag of owner tokens, and their finalizer (it removes the segment in
// the process that created it).
SEXP owner_tag();
void owner_finalizer(SEXP token);

// The Column of a shared vector, and its owner token (R_NilValue outside the
// creating process).
Column* column_of(SEXP x);
SEXP owner_of(SEXP x);

// The size of one element of a vector type that can be shared; 0 for the
// others (character vectors have a layout of their own).
std::size_t element_size(SEXPTYPE type);

// Makes the ALTREP object of `type` over `column` (taken over, also when
// allocation fails) with `owner` as the owner token. May raise an R error:
// call it with no C++ object alive, or through r_safe.
SEXP wrap_column(Column* column, SEXPTYPE type, SEXP owner);

// True when the object no longer shows the segment's content or the
// segment is gone: then it travels and duplicates as an ordinary vector.
bool detached(SEXP x);

// True when `x` is a shared vector.
bool is_shared(SEXP x);

// Registers the ALTREP classes with R.
void register_classes(DllInfo* info);

}  // namespace shared_data
