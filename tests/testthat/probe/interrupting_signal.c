/* Built by the tests only (never part of the package): makes SIGUSR2
 * interrupt the blocking system calls of the process that loads it instead
 * of restarting them, so the tests can check that every blocking wait goes
 * on after an interruption. */
#include <signal.h>

#include <R.h>
#include <Rinternals.h>

static void ignore_signal(int sig) { (void)sig; }

SEXP probe_interrupting_signal(void) {
  struct sigaction action;
  action.sa_handler = &ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; /* no SA_RESTART */
  return Rf_ScalarLogical(sigaction(SIGUSR2, &action, NULL) == 0);
}
