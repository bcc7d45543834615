// An unregistered entry point for the package's tests (reached by symbol
// name): makes SIGUSR2 interrupt blocking system calls of this process
// instead of restarting them, so tests can check that every blocking wait
// goes on after an interruption.
#include <csignal>

#include "binding/r.h"

namespace {

void ignore_signal(int) {}

}  // namespace

extern "C" SEXP norbIPC_probe_interrupting_signal() {
  struct sigaction action;
  action.sa_handler = &ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  const bool ok = sigaction(SIGUSR2, &action, nullptr) == 0;
  return Rf_ScalarLogical(ok ? TRUE : FALSE);
}
