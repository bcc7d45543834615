// The routines of a node's inbox (node_inbox.h).
#pragma once

#include "binding/r.h"

#include <cstring>

namespace pool {

// A node's reply as the pool's queue carries it: list(norbIPC_reply = the
// request's id, result = its result), a plain value (binding/plain.h) when
// the result is one.
inline bool is_node_reply(SEXP v) {
  if (TYPEOF(v) != VECSXP || XLENGTH(v) != 2) return false;
  SEXP names = Rf_getAttrib(v, R_NamesSymbol);
  return TYPEOF(names) == STRSXP && std::strcmp(CHAR(STRING_ELT(names, 0)), "norbIPC_reply") == 0;
}

}  // namespace pool

extern "C" {
// The master: makes the inbox `name` for its pool's queue `queue`.
SEXP pool_node_create(SEXP name, SEXP queue);
// Sends the call task of fun(args) with parallel's `tag`: its id in the
// pool's store (a negative number), or 0 when the inbox is full, 1 when it
// is closed, 2 when too many requests wait for their answers. A function
// of the global environment or of a package is kept by the node: the same
// function (the very object) is not sent again.
SEXP pool_node_send(SEXP inbox, SEXP fun, SEXP args, SEXP tag);
SEXP pool_node_forget(SEXP inbox);
SEXP pool_node_wait(SEXP inbox, SEXP queue, SEXP seconds, SEXP tables);
// The id of the oldest request not answered (0: none).
SEXP pool_node_owed(SEXP inbox);
SEXP pool_node_answered(SEXP inbox);
// Gives up the answers owed: their ids.
SEXP pool_node_abandon(SEXP inbox);
// Lets the node go: the ids of the requests it took and has not answered.
SEXP pool_node_close(SEXP inbox);
// The node's process id; 0 before it serves.
SEXP pool_node_pid(SEXP inbox);
// The node: sends `result`, the result of request `id`, into the pool's
// queue `queue`; FALSE when the queue has no free slot.
SEXP pool_node_reply(SEXP queue, SEXP id, SEXP result);
// The node: opens the inbox `name` and says it serves (NULL when there is
// none).
SEXP pool_node_attach(SEXP name);
// The node's next request, waiting at most `seconds`: list(id, task), with
// task NULL when it could not be read (the error message is R's last);
// NULL when none came; FALSE once the node is let go.
SEXP pool_node_next(SEXP inbox, SEXP seconds);
}
