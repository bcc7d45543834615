probe_int <- function(x, def = 42L) .Call("norbIPC_probe_arg_as_int", x, def, PACKAGE = "norbIPC")
probe_str <- function(x) .Call("norbIPC_probe_arg_as_string", x, PACKAGE = "norbIPC")

test_that("integer conversion follows its table of cases", {
  skip_without_test_routines()
  cases <- list(
    list(NULL, 42L), list(7L, 7L), list(c(3L, 9L), 3L), list(NA_integer_, NA_integer_),
    list(6.5, 7L), list(2.5, 3L), list(2.49, 2L), list(-0.7, 0L), list(-1.5, -1L),
    list(-2.6, -2L), list(1000.4, 1000L), list(c(1.2, 99), 1L),
    list(NaN, NA_integer_), list(NA_real_, NA_integer_), list(3e9, NA_integer_),
    list(-3e9, NA_integer_), list(Inf, NA_integer_), list(2147483646.6, 2147483647L),
    list(integer(0), "invalid_cast"), list(numeric(0), "invalid_cast"),
    list(TRUE, "invalid_cast"), list("3", "invalid_cast"), list(as.raw(1), "invalid_cast"),
    list(list(1), "invalid_cast")
  )
  for (case in cases) {
    expect_identical(probe_int(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("string conversion accepts exactly one non-empty string", {
  skip_without_test_routines()
  expect_identical(probe_str("abc"), "abc")
  expect_identical(probe_str(NA_character_), "NA")
  for (bad in list("", character(0), c("a", "b"), NULL, 1, TRUE, list("a"))) {
    expect_false(probe_str(bad), info = deparse(bad))
  }
})
