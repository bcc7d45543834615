// Interrupting the task a process runs: the signal another process sends
// it, the deadline of the part of the task running now, and the grace
// period after which a process that does not come back kills itself.
//
// The signal is a real-time one (SIGRTMIN + 3): its instances queue instead
// of merging, and each carries a value, the id of the task it is for. A
// process handles it only once install_task_signals() ran; a sender checks
// that first, so a process that never asked for it is never sent it (its
// default action would end it).
//
// The receiving side keeps one task at a time. A signal for any other task
// is ignored, so a late one (its task ended just before it came) does no
// harm. An interrupt that is due raises SIGINT in this process, whose
// handler (R's own) makes R raise its interrupt at its next check, and
// starts the grace period; when the code of the task does not take it
// (task_interrupt_cause(true)) within that period, the process kills
// itself with SIGKILL, after leaving the element whose deadline passed in
// the task's note word when a deadline was the cause.
#pragma once

#include <cstdint>

#include <sys/types.h>

namespace platform {

// What interrupted a task (bits).
constexpr int kTaskInterrupted = 1;  // another process asked for it
constexpr int kTaskTimedOut = 2;     // the deadline passed

// Sends the task signal for `task` to the process `pid` started at `start`.
// Nothing is sent when that process no longer runs (its id may belong to
// another process by now) or does not handle the signal. True when sent.
bool send_task_signal(pid_t pid, std::uint64_t start, std::int32_t task) noexcept;

// Installs the handler of the task signal and makes the two timers (once
// per process; a forked child installs its own). False when the handler or
// the timers cannot be set, or when SIGINT has no handler in this process
// (raising it would end the process or do nothing).
bool install_task_signals() noexcept;

// Raises SIGINT in this process (R's handler takes it as an interrupt).
void raise_interrupt() noexcept;

// The grace period, in seconds (1 by default).
void set_task_grace(double seconds) noexcept;

// A task starts: from now on signals for `task` interrupt it (one that came
// since it was taken counts too). `note` is the task's note word (or null).
// Nothing is due until task_accept().
void task_begin(std::int32_t task, std::int32_t* note) noexcept;

// The code of the task can be interrupted from now on: an interrupt that
// came meanwhile is due now.
void task_accept() noexcept;

// Arms the deadline of element `element` of the task: `seconds` from now the
// task is interrupted as timed out. `seconds` <= 0 disarms it; a time-out
// that came and was not taken yet is then forgotten (the element ended
// first).
void task_deadline(double seconds, std::int32_t element) noexcept;

// The causes of the interrupt of the running task (kTaskInterrupted,
// kTaskTimedOut), 0 for none. With `take`, they are cleared and the grace
// period ends: the process came back.
int task_interrupt_cause(bool take) noexcept;

// The task ended: nothing interrupts it any more and the timers are
// disarmed. An interrupt raised already and not taken yet is the caller's
// to drop (R's flag of it is R's).
void task_end() noexcept;

}  // namespace platform
