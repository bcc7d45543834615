// The routines of a node's inbox: the master's (create, send, the answers
// owed, close) and the node's (attach, next request).
#include "pool/node_inbox_routines.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "binding/coerce.h"
#include "binding/handles.h"
#include "binding/lists.h"
#include "binding/serialize.h"
#include "pool/call_routines.h"
#include "pool/node_inbox.h"
#include "pool/ownership.h"
#include "pool/queue_access.h"

using norb::Kind;
using norb::RError;
using pool::NodeInbox;

namespace {

// R runs this when the handle is collected. Deleting a master's inbox that is still open also
// closes it, through the destructor.
void finalize_inbox(SEXP handle) { delete static_cast<NodeInbox*>(norb::take_address(handle)); }

// The master's inbox, refused in any other process.
NodeInbox* master_arg(SEXP value) {
  NodeInbox* box = pool::own_object(norb::unwrap<NodeInbox>(value, Kind::pool_inbox));
  // Handles of masters and of nodes have the same Kind, so the side is checked apart from the
  // type.
  if (!box->master()) throw RError("The inbox is not a master's.");
  return box;
}

const char* name_arg(SEXP name) { return norb::string_arg(name, "The inbox's name must be a string."); }

SEXP int_vector(const std::vector<std::int32_t>& v) {
  return norb::r_safe([&] {
    SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
    // An empty vector's data() may be null, which memcpy must not be given.
    if (!v.empty()) std::memcpy(INTEGER(out), v.data(), v.size() * sizeof(int));
    return out;
  });
}

// One buffer per process, shared by pool_node_send and pool_node_reply. Each fills it afresh and
// gives its memory back after use when it has grown past 1 MiB.
std::string& send_buffer() {
  static std::string buffer;
  return buffer;
}

// The ids of requests: negative, so that they never meet the queue's.
std::int32_t next_id() {
  static std::int32_t last = 0;
  // Counts -1, -2 and so on down to INT_MIN + 1, then starts again at -1. INT_MIN is left out
  // because it is R's NA_integer_, and 0 because owed() uses it for none.
  last = last <= INT_MIN + 1 ? -1 : last - 1;
  return last;
}

struct Decode {
  const std::string* bytes;
  SEXP value;
};

// An R error in here jumps back to R_ToplevelExec and leaves `value` as it was set, R_NilValue.
// The value comes back unprotected, so the caller protects it before it allocates again.
void decode_body(void* data) {
  auto* d = static_cast<Decode*>(data);
  d->value = norb::unserialize_raw(d->bytes->data(), d->bytes->size(), norb::kPoolWire);
}

}  // namespace

extern "C" {

SEXP pool_node_create(SEXP name, SEXP queue) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = name_arg(name);
    queue::QueueHandle* h = pool::queue_arg(queue);
    auto box = std::make_unique<NodeInbox>(n, h->name());
    // Until the handle exists the unique_ptr owns the inbox and frees it if wrapping throws; after
    // that the finalizer owns it, hence the release.
    SEXP out = norb::wrap_handle(box.get(), Kind::pool_inbox, finalize_inbox);
    box.release();
    return out;
  });
}

SEXP pool_node_send(SEXP inbox, SEXP fun, SEXP args, SEXP tag) {
  return norb::boundary([&]() -> SEXP {
    NodeInbox* box = master_arg(inbox);
    // The function the node keeps: list(fun, key) in the handle.
    SEXP held = R_ExternalPtrProtected(inbox);
    // Compared by address. The handle keeps the function alive, so a new function cannot turn up
    // at the same address and be taken for it.
    const bool same = TYPEOF(held) == VECSXP && VECTOR_ELT(held, 0) == fun;
    // The key of the function held last, 0 when there is none. The first function kept gets key 1,
    // the next different one key 2.
    const int last = TYPEOF(held) == VECSXP ? INTEGER(VECTOR_ELT(held, 1))[0] : 0;
    // R serializes the global environment and namespaces as references, so such a closure travels
    // without the contents of its environment. A closure made inside another call brings its
    // environment along, which may change between calls, so it is sent in full each time.
    const bool keep = !same && TYPEOF(fun) == CLOSXP &&
                      (CLOENV(fun) == R_GlobalEnv || R_IsNamespaceEnv(CLOENV(fun)));
    SEXP task = PROTECT(norb::r_safe([&] {
      SEXP t = PROTECT(norb::named_list({"kind", "map", "fn", "args", "seed", "capture", "tag", "hold"}));
      SET_VECTOR_ELT(t, 0, Rf_mkString("call"));
      if (same) {
        // The key alone stands for the function here, and `fn` is left unset.
        SET_VECTOR_ELT(t, 1, VECTOR_ELT(held, 1));
      } else {
        SEXP fn = PROTECT(norb::named_list({"f"}));
        SET_VECTOR_ELT(fn, 0, fun);
        SET_VECTOR_ELT(t, 2, fn);
        UNPROTECT(1);
      }
      SET_VECTOR_ELT(t, 3, args);
      SET_VECTOR_ELT(t, 5, Rf_ScalarLogical(FALSE));
      SET_VECTOR_ELT(t, 6, tag);
      // `hold` carries the key under which later requests will name this function in `map`.
      if (keep) SET_VECTOR_ELT(t, 7, Rf_ScalarInteger(last + 1));
      UNPROTECT(1);
      return t;
    }));
    std::string& buf = send_buffer();
    const norb::Route route{box->queue(), pool::kInboxSlotBytes};
    norb::payload_into(task, buf, route, true, false);
    UNPROTECT(1);
    // post() copies without checking the length, so this test is what keeps the copy inside the
    // slot.
    if (buf.size() > pool::kInboxSlotBytes) throw RError("The request does not fit in the node's inbox.");
    // The id is spent even when post() refuses the request, so the ids in use may skip numbers.
    const std::int32_t id = next_id();
    const NodeInbox::Post p = box->post(buf.data(), buf.size(), id);
    if (buf.capacity() > (1u << 20)) std::string().swap(buf);
    // The refusal codes 0, 1 and 2 cannot be mistaken for an id, which is negative.
    switch (p) {
      case NodeInbox::Post::posted:
        break;
      case NodeInbox::Post::full: return norb::integer(0);
      case NodeInbox::Post::closed: return norb::integer(1);
      default: return norb::integer(2);
    }
    // Recorded only once the request is posted. After a refusal the handle still names the earlier
    // function, so the next try sends this one in full again.
    if (keep) {
      SEXP now = norb::r_safe([&] {
        SEXP h = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(h, 0, fun);
        SET_VECTOR_ELT(h, 1, Rf_ScalarInteger(last + 1));
        UNPROTECT(1);
        return h;
      });
      R_SetExternalPtrProtected(inbox, now);
    }
    return norb::integer(id);
  });
}

// The node no longer holds a function (it could not read the request that
// carried it).
SEXP pool_node_forget(SEXP inbox) {
  return norb::boundary([&]() -> SEXP {
    master_arg(inbox);
    // With nothing held, the next send carries its function in full, and the keys start again at
    // 1.
    R_SetExternalPtrProtected(inbox, R_NilValue);
    return R_NilValue;
  });
}

// The reply to the oldest request not answered: pool_call_wait's list(entry,
// took) for it (the entry NULL when it did not come within `seconds`), the
// request answered once its entry is taken; NULL when none is owed.
SEXP pool_node_wait(SEXP inbox, SEXP queue, SEXP seconds, SEXP tables) {
  std::int32_t id = 0;
  norb::boundary([&]() -> SEXP {
    id = master_arg(inbox)->owed();
    return R_NilValue;
  });
  // Ids are negative, so 0 can only mean that no reply is owed.
  if (id == 0) return R_NilValue;
  SEXP sid = PROTECT(Rf_ScalarInteger(id));
  SEXP got = PROTECT(pool_call_wait(queue, sid, seconds, tables));
  // The entry left the store: the inbox is told before anything else.
  if (TYPEOF(got) == VECSXP && XLENGTH(got) >= 1 && VECTOR_ELT(got, 0) != R_NilValue)
    static_cast<NodeInbox*>(R_ExternalPtrAddr(inbox))->answered();
  UNPROTECT(2);
  return got;
}

SEXP pool_node_owed(SEXP inbox) {
  return norb::boundary([&]() -> SEXP { return norb::integer(master_arg(inbox)->owed()); });
}

SEXP pool_node_answered(SEXP inbox) {
  return norb::boundary([&]() -> SEXP {
    master_arg(inbox)->answered();
    return R_NilValue;
  });
}

SEXP pool_node_abandon(SEXP inbox) {
  return norb::boundary([&]() -> SEXP { return int_vector(master_arg(inbox)->abandon()); });
}

SEXP pool_node_close(SEXP inbox) {
  // A second close gives an empty vector, since the ids are handed out once.
  return norb::boundary([&]() -> SEXP { return int_vector(master_arg(inbox)->close()); });
}

SEXP pool_node_pid(SEXP inbox) {
  return norb::boundary([&]() -> SEXP { return norb::integer(master_arg(inbox)->node_pid()); });
}

SEXP pool_node_attach(SEXP name) {
  return norb::boundary([&]() -> SEXP {
    const std::string n = name_arg(name);
    std::unique_ptr<NodeInbox> box;
    try {
      box = std::make_unique<NodeInbox>(n);
    } catch (const platform::os_error&) {
      // An inbox that cannot be opened is an answer to the caller, not an R error.
      return R_NilValue;
    }
    // From here on the master's pool_node_pid gives this process instead of 0.
    box->attach(static_cast<std::int32_t>(platform::this_process().pid));
    SEXP out = norb::wrap_handle(box.get(), Kind::pool_inbox, finalize_inbox);
    box.release();
    return out;
  });
}

SEXP pool_node_reply(SEXP queue, SEXP id, SEXP result) {
  return norb::boundary([&]() -> SEXP {
    queue::QueueHandle* h = pool::queue_arg(queue);
    SEXP reply = PROTECT(norb::r_safe([&] {
      SEXP r = PROTECT(norb::named_list({"norbIPC_reply", "result"}));
      // is_node_reply() knows a reply by the name of this first element and by the list's length
      // of two, so both must stay as they are.
      SET_VECTOR_ELT(r, 0, Rf_ScalarInteger(Rf_asInteger(id)));
      SET_VECTOR_ELT(r, 1, result);
      UNPROTECT(1);
      return r;
    }));
    std::string& buf = send_buffer();
    norb::payload_into(reply, buf, pool::payload_route(*h), true, false);
    UNPROTECT(1);
    // post_reply takes the length as an int, so a longer buffer is refused before the cast.
    if (buf.size() > static_cast<std::size_t>(INT_MAX)) throw RError("The reply is too long.");
    const int length = static_cast<int>(buf.size());
    const bool posted = pool::native([&] { return h->post_reply(buf.data(), length); });
    if (buf.capacity() > (1u << 20)) std::string().swap(buf);
    return norb::logical(posted);
  });
}

SEXP pool_node_next(SEXP inbox, SEXP seconds) {
  std::int32_t id = 0;
  NodeInbox::Next got = NodeInbox::Next::none;
  // Static because the R allocations after the boundary may jump out on an error, which would skip
  // a local string's destructor.
  static std::string bytes;
  SEXP out = norb::boundary([&]() -> SEXP {
    NodeInbox* box = pool::own_object(norb::unwrap<NodeInbox>(inbox, Kind::pool_inbox));
    // A master that read here would take requests meant for its node.
    if (box->master()) throw RError("The inbox is a master's.");
    const double wait = norb::seconds_arg(seconds, "The time-out must be a number of seconds.");
    got = box->next(wait, bytes, id);
    return R_NilValue;
  });
  if (got == NodeInbox::Next::none) return R_NilValue;
  if (got == NodeInbox::Next::closed) return Rf_ScalarLogical(FALSE);
  // Read in a top-level context of its own: a request that cannot be read
  // (its package is missing here) is answered with an error.
  Decode d{&bytes, R_NilValue};
  // On failure the id is still returned, with a NULL task, so that the node can answer the request
  // and the master does not wait for it in vain.
  const bool ok = R_ToplevelExec(decode_body, &d) == TRUE;
  SEXP task = PROTECT(ok ? d.value : R_NilValue);
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(res, 0, Rf_ScalarInteger(id));
  SET_VECTOR_ELT(res, 1, task);
  UNPROTECT(2);
  return res;
}

}  // extern "C"
