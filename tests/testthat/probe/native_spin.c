/* Built by the tests only (never part of the package): native code that
 * never looks for interrupts, as a long computation in C may do. */
#include <time.h>

#include <R.h>
#include <Rinternals.h>

/* Spins for `seconds` of the monotonic clock and gives the seconds spun. */
SEXP probe_spin(SEXP seconds) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const double limit = Rf_asReal(seconds);
  double spun = 0;
  volatile unsigned long n = 0;
  while (spun < limit) {
    for (int i = 0; i < 100000; ++i) n = n + 1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    spun = (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
  }
  return Rf_ScalarReal(spun);
}
