/*
 * Passes byte requests from a master process to a node process through a ring in shared memory.
 * post() fills a slot and publishes it by advancing `posted`; next() polls, sleeps on that word,
 * copies the slot out and claims it by advancing `taken`. The master's third counter, `answered`,
 * tells owed(), abandon() and close() which ids still lack a reply. The closed bit lives inside
 * `taken`, so closing and claiming cannot both win.
 */
#include "pool/node_inbox.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/wake.h"

namespace pool {

namespace {

constexpr std::uint32_t kInboxMark = 0x4e4e4458u;  // "NNDX"

// How long a node polls for its next request before it sleeps, in
// microseconds: the next call of a master's loop comes within it.
constexpr long kNodeSpinMicros = 200;

}  // namespace

NodeInbox::NodeInbox(const std::string& name, const std::string& queue)
    : name_(name), queue_(queue), master_(true) {
  const platform::ProcessIdentity me = maker_;
  object_ = std::make_unique<platform::SharedObject>(
      platform::Creation::create_only, name, kInboxMark, sizeof(InboxRecord), [&](void* memory) {
        auto* r = static_cast<InboxRecord*>(memory);  // zero-filled
        r->master_pid = static_cast<std::int32_t>(me.pid);
        // With the start time, a later process that gets the same pid does not pass for the master
        // in next().
        r->master_start = me.start;
      });
  r_ = static_cast<InboxRecord*>(object_->record());
}

NodeInbox::NodeInbox(const std::string& name) : name_(name) {
  object_ = std::make_unique<platform::SharedObject>(platform::Creation::open_only, name, kInboxMark,
                                                     sizeof(InboxRecord), nullptr);
  r_ = static_cast<InboxRecord*>(object_->record());
}

// A master's inbox that was not closed goes with its handle (in the
// process that made it only: a fork's copy leaves it alone).
NodeInbox::~NodeInbox() {
  if (master_ && maker_ == platform::this_process()) close();
}

NodeInbox::Post NodeInbox::post(const char* data, std::size_t length, std::int32_t id) noexcept {
  const std::uint32_t taken = r_->taken.load(std::memory_order_acquire);
  if (closed_ || (taken & kInboxClosed) != 0) return Post::closed;
  const std::uint32_t posted = r_->posted.load(std::memory_order_relaxed);
  // Unsigned subtraction stays right when the counters wrap: posted 11 and taken 3 give 8, a full
  // ring.
  if (posted - taken >= kInboxSlots) return Post::full;
  // A taken request still needs its id until it is answered; one more here would overwrite the
  // oldest.
  if (posted - r_->answered >= kInboxIds) return Post::unanswered;
  InboxSlot& s = r_->slots[posted % kInboxSlots];
  std::memcpy(s.data, data, length);
  s.length = static_cast<std::uint32_t>(length);
  s.id = id;
  r_->ids[posted % kInboxIds] = id;
  // Stored after the slot and the id, so a node that sees the new count finds both written.
  r_->posted.store(posted + 1, std::memory_order_seq_cst);
  if (r_->waiting.load(std::memory_order_seq_cst) != 0) platform::word_wake_all(&r_->posted);
  return Post::posted;
}

std::int32_t NodeInbox::owed() const noexcept {
  const std::uint32_t a = r_->answered;
  return a == r_->posted.load(std::memory_order_relaxed) ? 0 : r_->ids[a % kInboxIds];
}

void NodeInbox::answered() noexcept {
  // Without a request owed the counter stays, as it must not pass `posted`.
  if (r_->answered != r_->posted.load(std::memory_order_relaxed)) ++r_->answered;
}

std::vector<std::int32_t> NodeInbox::abandon() noexcept {
  std::vector<std::int32_t> out;
  const std::uint32_t posted = r_->posted.load(std::memory_order_relaxed);
  try {
    for (std::uint32_t a = r_->answered; a != posted; ++a) out.push_back(r_->ids[a % kInboxIds]);
  } catch (...) {
  }
  r_->answered = posted;
  return out;
}

std::vector<std::int32_t> NodeInbox::close() noexcept {
  std::vector<std::int32_t> out;
  if (closed_ || !master_) return out;
  closed_ = true;
  const std::uint32_t taken = r_->taken.fetch_or(kInboxClosed, std::memory_order_acq_rel) & ~kInboxClosed;
  platform::word_wake_all(&r_->posted);
  try {
    // With answered 3, taken 5 and posted 7 this gives the ids at 3 and 4. The stop at `posted`
    // ends the loop when abandon() has moved `answered` past `taken`.
    for (std::uint32_t a = r_->answered; a != taken && a != r_->posted.load(); ++a)
      out.push_back(r_->ids[a % kInboxIds]);
  } catch (...) {
  }
  r_->answered = r_->posted.load();
  platform::SharedObject::remove_if_kind(name_, kInboxMark);
  return out;
}

std::int32_t NodeInbox::node_pid() const noexcept { return r_->pid.load(std::memory_order_acquire); }

void NodeInbox::attach(std::int32_t pid) noexcept { r_->pid.store(pid, std::memory_order_release); }

NodeInbox::Next NodeInbox::next(double seconds, std::string& out, std::int32_t& id) noexcept {
  std::uint32_t t = r_->taken.load(std::memory_order_acquire);
  if ((t & kInboxClosed) != 0) return Next::closed;
  auto ready = [&] {
    t = r_->taken.load(std::memory_order_acquire);
    return (t & kInboxClosed) != 0 || r_->posted.load(std::memory_order_acquire) != t;
  };
  if (!platform::spin_until(ready, kNodeSpinMicros)) {
    // Read before `waiting` is set: a request posted in between changes the word, and the wait
    // returns at once.
    const std::uint32_t seen = r_->posted.load(std::memory_order_seq_cst);
    r_->waiting.store(1, std::memory_order_seq_cst);
    if (!ready()) platform::word_wait(&r_->posted, seen, seconds);
    r_->waiting.store(0, std::memory_order_relaxed);
    if (!ready()) {
      const bool gone = !platform::process_alive(r_->master_pid, r_->master_start);
      return gone ? Next::closed : Next::none;
    }
  }
  if ((t & kInboxClosed) != 0) return Next::closed;
  const InboxSlot& s = r_->slots[t % kInboxSlots];
  const std::uint32_t length = s.length < kInboxSlotBytes ? s.length : kInboxSlotBytes;
  try {
    out.assign(s.data, length);
  } catch (...) {
    // Nothing was claimed, so the next call reads the same request again.
    return Next::none;
  }
  // Bytes and id are copied before the claim, because the master may refill the slot once `taken`
  // advances.
  id = s.id;
  // Taken only while the inbox is open.
  if (!r_->taken.compare_exchange_strong(t, t + 1, std::memory_order_acq_rel)) return Next::closed;
  return Next::request;
}

}  // namespace pool
