// The inbox of a node of a cluster (R/cluster.R): a small shared-memory
// object beside the pool's task queue, through which the master sends call
// tasks to the one worker that holds the node. The worker's replies take
// the pool's result route (they come into the pool's store like any
// call's result); the inbox carries requests only.
//
// One writer (the master) and one reader (the node), no lock: a ring of
// slots, `posted` counting the requests the master wrote and `taken` those
// the node took, and a futex word (`posted` itself) that the node sleeps on
// after polling for a moment, so that a request that follows within that
// moment costs no wake-up. The master marks the inbox closed (a bit of
// `taken`, set in one step with reading it) to let the node go; the node
// takes a request only while the inbox is open, in the same step. Each
// request has an id of the pool's result store, kept by the master in a
// ring of its own (`ids`): a reply the master gives up (an interrupt) is
// known by it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/shared_object.h"

namespace pool {

constexpr std::uint32_t kInboxSlots = 8;         // requests waiting at most
constexpr std::size_t kInboxSlotBytes = 16384;   // longer requests go in a payload segment
constexpr std::uint32_t kInboxIds = 1024;        // requests not answered yet, at most
constexpr std::uint32_t kInboxClosed = 0x80000000u;

struct InboxSlot {
  std::uint32_t length;
  std::int32_t id;
  char data[kInboxSlotBytes];
};

struct InboxRecord {
  std::atomic<std::uint32_t> posted;   // written by the master; the node's futex word
  std::atomic<std::uint32_t> waiting;  // the node sleeps on `posted`
  std::atomic<std::uint32_t> taken;    // written by the node; kInboxClosed by the master
  std::atomic<std::int32_t> pid;       // the node's process, once it serves
  std::int32_t master_pid;
  std::uint64_t master_start;
  std::uint32_t answered;              // the master's: requests answered or given up
  std::int32_t ids[kInboxIds];         // the master's: the id of each request
  InboxSlot slots[kInboxSlots];
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared words must be lock-free");
static_assert((kInboxSlots & (kInboxSlots - 1)) == 0 && (kInboxIds & (kInboxIds - 1)) == 0,
              "the rings wrap with the counters");

class NodeInbox {
 public:
  // The master creates the inbox `name` for the pool's queue `queue`
  // (whose payload segments carry long requests); a node opens it. Throws
  // platform::os_error.
  NodeInbox(const std::string& name, const std::string& queue);
  explicit NodeInbox(const std::string& name);
  ~NodeInbox();
  NodeInbox(const NodeInbox&) = delete;
  NodeInbox& operator=(const NodeInbox&) = delete;

  const platform::ProcessIdentity& maker() const noexcept { return maker_; }
  const std::string& queue() const noexcept { return queue_; }
  bool master() const noexcept { return master_; }

  // ---- The master's side.
  enum class Post { posted, full, closed, unanswered };
  Post post(const char* data, std::size_t length, std::int32_t id) noexcept;
  // The id of the oldest request not answered; 0 when none.
  std::int32_t owed() const noexcept;
  // The oldest request is answered.
  void answered() noexcept;
  // Gives up every request not answered: their ids.
  std::vector<std::int32_t> abandon() noexcept;
  // Closes the inbox and removes its name: the ids of the requests that the
  // node took and has not answered (those it did not take it never runs).
  // Once closed, gives none.
  std::vector<std::int32_t> close() noexcept;
  // The node's process; 0 before it serves.
  std::int32_t node_pid() const noexcept;

  // ---- The node's side.
  void attach(std::int32_t pid) noexcept;
  enum class Next { request, none, closed };
  // The next request, its bytes in `out` and its id in `id`, waiting at
  // most `seconds` (none then; a signal ends the wait early too). `closed`
  // once the master let the node go or is gone.
  Next next(double seconds, std::string& out, std::int32_t& id) noexcept;

 private:
  std::unique_ptr<platform::SharedObject> object_;
  InboxRecord* r_ = nullptr;
  std::string name_;
  std::string queue_;
  bool master_ = false;
  bool closed_ = false;
  platform::ProcessIdentity maker_ = platform::this_process();
};

}  // namespace pool
