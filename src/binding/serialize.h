// R objects as bytes: serialization into a native buffer and back, for the
// routines that carry R objects in native containers (the objects of
// message queues, the payloads of the pool).
//
// A pool payload longer than its queue's file threshold does not travel in
// the queue: it is written straight into a shared-memory segment of its
// sender's, and the bytes that travel are a small reference to it (its
// name, length and use count), which unserialize_raw follows: it maps the
// segment, reads the payload in place and marks the segment read. A sender
// keeps its segments mapped and writes its next large payloads into those
// its readers have read, so that their pages are made once; they are named
// after the queue, "<queue>(P<pid>_<n>)", so that the pool's stop and the
// sweep of ended pools remove them with the queue's other objects.
//
// Both directions run R code (allocation, hooks) and may raise an R error:
// call them only where no inter-process lock is held.
#pragma once

#include <cstddef>
#include <string>

#include "binding/r.h"

namespace norb {

// How the objects of one kind of container are written, and what a reader
// says of bytes that are not a serialized object.
struct Wire {
  bool xdr;                // R's XDR format; else its native binary one (version 3 both)
  bool checks_header;      // refuses bytes that do not start as the XDR format
  const char* truncated;   // the error of bytes that end early (or fail the header check)
  const char* no_memory;   // the error of a buffer that cannot grow
};

// The objects of message queues: XDR, which any R reads back; bytes that
// are not such an object are refused with a clear text.
extern const Wire kMessageWire;
// The payloads of the pool: R's native binary format, without byte swapping.
extern const Wire kPoolWire;

// Serializes `object` into `out`, replacing its contents. When `limit` is
// not 0 and the bytes would exceed it, the serialization stops with the R
// error `too_large` (a template with one "%zu" for the limit). Runs through
// r_safe, so an R error leaves as a C++ exception.
void serialize_into(SEXP object, std::string& out, const Wire& wire, std::size_t limit = 0,
                    const char* too_large = nullptr);

// The R object serialized in `bytes`; malformed bytes give an R error
// (through r_safe).
SEXP unserialize_from(const char* bytes, std::size_t length, const Wire& wire);

// The same without r_safe, for code that already runs inside one protected
// R call (an R error longjmps straight out of them).
void serialize_raw(SEXP object, std::string& out, const Wire& wire, std::size_t limit = 0,
                   const char* too_large = nullptr);
// For the pool's wire, bytes of a plain value (plain.h) are read too, and a
// reference to a payload segment is followed.
SEXP unserialize_raw(const char* bytes, std::size_t length, const Wire& wire);

// The queue a pool payload travels through.
struct Route {
  const std::string& queue;   // its name, the prefix of its payload segments
  std::size_t threshold;      // its file threshold: longer payloads go in a segment
  // A payload that every worker reads, again and again (the environment of
  // the queue): its readers leave its segment as it is, and it stays the
  // sender's until another such payload replaces it and the queue has
  // nothing outstanding any more.
  bool many_readers = false;
};

// A pool payload of `object` in `out` for `route` (the pool's wire): written
// as a plain value when `plain` and it is one (plain.h), serialized
// otherwise; when longer than the route's threshold, written into a payload
// segment and `out` holds the reference. No segment to be had (a full
// /dev/shm, once this process's free segments gave their room) is an R
// error that says so; with `may_wait` it gives false instead, `out` empty,
// for a sender that sends the payload again later, once its readers have
// read payloads sent before (as to a full queue). True otherwise. Through
// r_safe, as serialize_into.
bool payload_into(SEXP object, std::string& out, const Route& route, bool plain,
                  bool may_wait = false);
// The same without r_safe, as serialize_raw.
bool payload_raw(SEXP object, std::string& out, const Route& route, bool plain,
                 bool may_wait = false);

// Tells that nothing this process sent through the queue `queue` will be
// read any more (its master has nothing outstanding: tasks cancelled or
// whose worker died are never read): its segments are taken for new
// payloads again. Call it where no payload of this process is being
// written.
void payloads_settled(const std::string& queue) noexcept;

// Removes every payload segment of the queue `queue` (this process's own,
// which it forgets, and those of the queue's other processes); for the
// pool's stop. Gives how many went.
std::size_t payloads_remove(const std::string& queue) noexcept;

}  // namespace norb
