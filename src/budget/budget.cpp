#include "budget/budget.h"

#include <cerrno>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "platform/wake.h"

namespace budget {

namespace {

constexpr std::uint32_t kBudgetMark = 0x4e424447u;  // "NBDG"

// The longest sleep between two looks for tokens of ended holders.
constexpr double kStep = 0.05;

}  // namespace

namespace {

// The part of the record's name after "norbIPC_budget_": NORBIPC_BUDGET
// when it is set, else this user's id.
std::string name_suffix() {
  const char* given = platform::environment_value("NORBIPC_BUDGET");
  if (given == nullptr || *given == '\0') return std::to_string(platform::effective_uid());
  const std::string s(given);
  bool ok = s.size() <= 64;
  for (char c : s) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-');
  }
  if (!ok) {
    throw platform::os_error(
        EINVAL, "NORBIPC_BUDGET must be 1 to 64 letters, digits, '.', '_' or '-', not \"" + s + "\"");
  }
  return s;
}

}  // namespace

std::string Budget::name() {
  // Read when the budget is first used in the process (a fork keeps it).
  static std::string chosen;
  if (chosen.empty()) chosen = "norbIPC_budget_" + name_suffix();
  return chosen;
}

Budget& Budget::get(int default_limit) {
  static std::unique_ptr<Budget> instance;
  // A fork has its own process id: it takes a slot of its own, and opens
  // the record again (checked before it is mapped).
  static pid_t owner = 0;
  if (instance == nullptr || owner != platform::self_pid()) {
    if (instance != nullptr && owner != platform::self_pid()) {
      instance.release();  // the parent's mapping stays mapped
    }
    instance.reset(new Budget(default_limit));
    owner = platform::self_pid();
  }
  if (!instance->intact()) {
    const std::string text = instance->changed_text();
    // Opened again at the next use; the mapping of the changed record goes
    // with the instance, and this process's tokens in it with it.
    instance.reset();
    throw platform::os_error(EIO, text);
  }
  return *instance;
}

namespace {

platform::ObjectOptions budget_options() {
  platform::ObjectOptions o;
  // Nothing else ever has the budget's name: an object of ours there that
  // is no budget record (empty, short, of another layout) is replaced.
  o.reserved_name = true;
  o.keep_descriptor = true;
  return o;
}

// A record under the budget's name that another user made is never
// opened: it was planted there (or made by a session of that user with
// this NORBIPC_BUDGET), and this user's pools cannot run under it.
void refuse_foreign_record() {
  std::uint32_t uid = 0;
  if (!platform::object_owner(Budget::name(), uid) || uid == platform::effective_uid()) return;
  const std::string who = platform::user_name(uid);
  throw platform::os_error(
      EACCES, "the record " + platform::shm_path(Budget::name()) + " belongs to another user (" +
                  (who.empty() ? "" : who + ", ") + "uid " + std::to_string(uid) +
                  ") and is not used; a pool with `budget = FALSE` runs without the budget");
}

}  // namespace

Budget::Budget(int default_limit)
    : object_((refuse_foreign_record(), std::make_unique<platform::SharedObject>(
          platform::Creation::open_or_create, name(), kBudgetMark, sizeof(Record),
          [&](void* memory) {
            static_cast<Record*>(memory)->limit.store(default_limit < 1 ? 1 : default_limit);
          },
          budget_options()))),
      record_(static_cast<Record*>(object_->record())) {}

bool Budget::intact() const noexcept {
  std::uint64_t size = 0;
  return platform::object_size(object_->fd(), size) && size == object_->mapped_size();
}

std::string Budget::changed_text() const {
  std::uint64_t size = 0;
  const std::string now = platform::object_size(object_->fd(), size)
                              ? "it has " + std::to_string(size) + " bytes, not " +
                                    std::to_string(object_->mapped_size())
                              : "it cannot be looked at";
  return "the record " + platform::shm_path(name()) + " changed under this process (" + now +
         "); it is opened again at the next use";
}

// Bumps the counter even when nobody waits, so sleeping takers wake and read the new limit.
// Lowering it revokes nothing: with 6 running and a limit of 4, takes fail until the count falls
// to 3.
void Budget::set_limit(std::int32_t n) noexcept {
  record_->limit.store(n, std::memory_order_release);
  record_->released.fetch_add(1, std::memory_order_acq_rel);
  platform::word_wake_all(&record_->released);
}

// This process's slot: a free one, or one of a process that ended and
// holds nothing.
Slot& Budget::own_slot() {
  if (slot_ != nullptr) return *slot_;
  const pid_t self = platform::self_pid();
  const std::uint64_t start = platform::self_start_time();
  // The first pass claims only free slots; the second also reuses those of ended processes, so the
  // costlier liveness check comes last.
  for (int pass = 0; pass < 2; ++pass) {
    for (Slot& s : record_->slots) {
      std::int32_t p = s.pid.load(std::memory_order_acquire);
      if (p == 0 || (pass == 1 && p > 0 && s.tokens.load() == 0 &&
                     !platform::process_alive(p, s.start.load()))) {
        // While the id is -1, neither this search nor recover() touches the slot. The real id is
        // stored last, with release, so whoever reads it also sees the matching start time.
        if (!s.pid.compare_exchange_strong(p, -1, std::memory_order_acq_rel)) continue;
        s.tokens.store(0, std::memory_order_relaxed);
        s.start.store(start, std::memory_order_relaxed);
        s.pid.store(self, std::memory_order_release);
        slot_ = &s;
        return s;
      }
    }
  }
  throw std::runtime_error("the CPU budget's table of processes is full");
}

std::int32_t Budget::held() const noexcept {
  return slot_ == nullptr ? 0 : slot_->tokens.load(std::memory_order_relaxed);
}

int Budget::recover() noexcept {
  int got = 0;
  for (Slot& s : record_->slots) {
    std::int32_t p = s.pid.load(std::memory_order_acquire);
    if (p <= 0 || s.tokens.load(std::memory_order_acquire) == 0) continue;
    if (platform::process_alive(p, s.start.load(std::memory_order_acquire))) continue;
    if (!s.pid.compare_exchange_strong(p, -1, std::memory_order_acq_rel)) continue;
    // The count first, then the slot, as a give does: the slot's tokens
    // are never fewer than the count (see repair()).
    const std::int32_t n = s.tokens.load(std::memory_order_acquire);
    std::int32_t r = record_->running.load(std::memory_order_relaxed);
    while (!record_->running.compare_exchange_weak(r, r > n ? r - n : 0, std::memory_order_acq_rel)) {
    }
    s.tokens.store(0, std::memory_order_release);
    s.pid.store(0, std::memory_order_release);
    got += n;
  }
  return got;
}

std::int32_t Budget::tokens_held() const noexcept {
  std::int64_t total = 0;
  // A slot being taken back (-1) counts: its tokens leave the count first.
  for (const Slot& s : record_->slots) {
    if (s.pid.load(std::memory_order_acquire) == 0) continue;
    const std::int32_t t = s.tokens.load(std::memory_order_acquire);
    if (t > 0) total += t;
  }
  return total > kSlots * 1000000LL ? kSlots * 1000000 : static_cast<std::int32_t>(total);
}

bool Budget::repair(std::int32_t& r) noexcept {
  // The slots' tokens are never fewer than the count (a take adds to its
  // slot first, a give takes from the count first): a count below zero, or
  // above them, is wrong and set to them.
  const std::int32_t held = tokens_held();
  if (r >= 0 && r <= held) return false;
  return record_->running.compare_exchange_strong(r, held, std::memory_order_acq_rel);
}

Taken Budget::take(double seconds) {
  if (!intact()) throw platform::os_error(EIO, changed_text());
  Slot& mine = own_slot();
  const std::int64_t deadline =
      platform::monotonic_ns() + static_cast<std::int64_t>((seconds > 0 ? (seconds > 1e6 ? 1e6 : seconds) : 0) * 1e9);
  for (;;) {
    std::int32_t r = record_->running.load(std::memory_order_relaxed);
    // A corrupt count below zero would admit without limit.
    if (r < 0) {
      repair(r);
      continue;
    }
    // The slot first: a holder killed in between lets one more in, never
    // one fewer (see budget.h).
    mine.tokens.store(mine.tokens.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    while (r < limit()) {
      if (record_->running.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel)) return Taken::yes;
    }
    mine.tokens.store(mine.tokens.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    if (recover() > 0) continue;
    r = record_->running.load(std::memory_order_acquire);
    if (r > tokens_held() && repair(r)) continue;
    const double left = static_cast<double>(deadline - platform::monotonic_ns()) / 1e9;
    if (left <= 0) return Taken::timed_out;
    if (!intact()) throw platform::os_error(EIO, changed_text());
    // Counted as waiting before the last look: a give after it wakes this
    // sleep.
    record_->waiting.fetch_add(1);
    const std::uint32_t seen = record_->released.load();
    if (record_->running.load() >= limit())
      platform::word_wait(&record_->released, seen, left < kStep ? left : kStep);
    record_->waiting.fetch_sub(1);
  }
}

void Budget::give() noexcept {
  if (slot_ == nullptr || !intact()) return;
  const std::int32_t t = slot_->tokens.load(std::memory_order_relaxed);
  if (t <= 0) return;
  std::int32_t r = record_->running.load(std::memory_order_relaxed);
  while (!record_->running.compare_exchange_weak(r, r > 0 ? r - 1 : 0)) {
  }
  slot_->tokens.store(t - 1, std::memory_order_release);
  if (record_->waiting.load() > 0) {
    record_->released.fetch_add(1);
    platform::word_wake_all(&record_->released);
  }
}

}  // namespace budget
