// The CPU budget: one small shared record per user of the machine
// ("norbIPC_budget_<uid>", or "norbIPC_budget_" + NORBIPC_BUDGET when that
// variable is set; owner-only like every object of ours) that
// limits how many elements the pools of all of this user's sessions run at
// once. A pool started with `budget = TRUE` takes one token per running
// chunk; with_cpu_token() takes one around any code.
//
// The record holds the limit, the running count and one slot per process
// that took tokens (its id, start time and the tokens it holds). Taking a
// token is one compare-and-swap of the running count below the limit;
// giving it back one subtraction. When the budget looks exhausted the
// taker looks for slots of processes that ended (by id and start time, so a
// reused id is not taken for the holder) and takes their tokens back, then
// sleeps on the record's release counter until a token is given back or a
// short step has passed. No lock is held at any time, so a holder that dies
// leaves nothing locked; its tokens come back at the next exhausted look.
//
// A holder killed between the two words of a take or a give (a few
// instructions) leaves the count one lower than the tokens held: the budget
// then admits one more, never one fewer, so nobody waits for a token that
// nobody holds.
//
// A count that cannot be right (a record written over: below zero, which
// would admit without limit, or above the tokens the slots hold) is set to
// the slots' tokens by the next taker.
//
// A record cut short under the process (a clean-up that truncates the
// files of /dev/shm) would make every access a SIGBUS: its size is checked
// before it is mapped, when the process first uses it (a fork, too), and
// before every use; a changed record is an error, and the record is opened
// again (replaced by a new one when it is not valid) at the next use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/shared_object.h"

namespace budget {

constexpr int kSlots = 1024;

struct Slot {
  std::atomic<std::int32_t> pid;     // 0: free; -1: being taken back
  std::atomic<std::uint64_t> start;  // the process's start time
  std::atomic<std::int32_t> tokens;  // written by the process itself (or by a taker-back once it ended)
};

struct Record {
  std::atomic<std::int32_t> limit;
  std::atomic<std::int32_t> running;
  std::atomic<std::uint32_t> released;  // bumped by every give while someone waits
  std::atomic<std::int32_t> waiting;
  Slot slots[kSlots];
};

static_assert(std::atomic<std::int32_t>::is_always_lock_free, "shared words must be lock-free");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared words must be lock-free");

enum class Taken { yes, timed_out };

// This process's view of its user's record, opened (or made, with the limit
// `default_limit`) on first use.
class Budget {
 public:
  // The record's name: "norbIPC_budget_" + NORBIPC_BUDGET (1 to 64 letters,
  // digits, '.', '_' or '-'), or + this user's id when it is not set; read
  // once per process. Throws platform::os_error for a name not allowed.
  static std::string name();
  // The process's budget; throws platform::os_error when the record can be
  // neither opened nor made, or when it changed under the process (its
  // size is not the record's).
  static Budget& get(int default_limit);

  std::int32_t limit() const noexcept { return record_->limit.load(std::memory_order_acquire); }
  std::int32_t running() const noexcept { return record_->running.load(std::memory_order_acquire); }
  void set_limit(std::int32_t n) noexcept;
  // Takes one token, waiting at most `seconds` (0: a try). Throws
  // std::runtime_error when the slot table is full, platform::os_error when
  // the record changed under the process.
  Taken take(double seconds);
  // Gives one token back (nothing when this process holds none).
  void give() noexcept;
  // Tokens this process holds.
  std::int32_t held() const noexcept;
  // Takes back the tokens of processes that ended; gives how many.
  int recover() noexcept;
  // The tokens the slots hold (those being taken back too).
  std::int32_t tokens_held() const noexcept;
  // Sets a running count `r` (as read) that cannot be right, below zero or
  // above the slots' tokens, to the slots' tokens; true when it did.
  bool repair(std::int32_t& r) noexcept;

 private:
  explicit Budget(int default_limit);
  Slot& own_slot();
  // True while the record's size is still the one mapped.
  bool intact() const noexcept;
  std::string changed_text() const;

  std::unique_ptr<platform::SharedObject> object_;
  Record* record_ = nullptr;
  Slot* slot_ = nullptr;
};

}  // namespace budget
