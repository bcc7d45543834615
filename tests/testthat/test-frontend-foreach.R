# The foreach backend: every option against the same loop run by %do%.

skip_if_not_installed("foreach")

`%dopar%` <- foreach::`%dopar%`
`%do%` <- foreach::`%do%`

# Each case of the table below builds its loop with `op`, given the
# foreach object and the unevaluated body: once with %dopar% (on the pool),
# once with %do%. Both must give the same value or the same error text.
with_dopar <- function(obj, body) eval(substitute(obj %dopar% body), parent.frame())
with_do <- function(obj, body) eval(substitute(obj %do% body), parent.frame())
outcome <- function(expr) tryCatch(expr, error = function(e) paste("error:", conditionMessage(e)))

test_that("foreach options give what %do% gives", {
  pool <- local_pool(3L)
  registerDoNorb(pool)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  y <- 100
  fail3 <- function(i) if (i == 3) stop("three is bad") else i
  environment(fail3) <- globalenv()
  cases <- list(
    "list result"             = function(op) op(foreach::foreach(i = 1:10), i + y),
    ".combine = c"            = function(op) op(foreach::foreach(i = 1:50, .combine = c), i * 2),
    ".combine = rbind"        = function(op) op(foreach::foreach(i = 1:7, .combine = rbind), c(i, i^2)),
    "multicombine, max 2"     = function(op) op(foreach::foreach(i = 1:9, .combine = "+", .multicombine = TRUE, .maxcombine = 2), i),
    "rbind, max 2, init"      = function(op) op(foreach::foreach(i = 1:5, .combine = rbind, .maxcombine = 2, .init = c(0, 0)), c(i, -i)),
    "cbind, one value"        = function(op) op(foreach::foreach(i = 1, .combine = cbind), c(i, -i)),
    "not multicombine, final" = function(op) op(foreach::foreach(i = 1:6, .combine = "+", .final = function(s) s * 10), i),
    "named vector"            = function(op) op(foreach::foreach(v = c(a = 1, b = 2), w = list(x = "p", y = "q")), paste(v, w)),
    "when filter"             = function(op) op(foreach::foreach(i = 1:10, .combine = c) %:% foreach::when(i %% 3 == 0), i),
    "combine function"        = function(op) op(foreach::foreach(i = 1:9, .combine = function(a, b) paste(a, b)), as.character(i)),
    "two iterators"           = function(op) op(foreach::foreach(a = 1:5, b = 6:10, .combine = c), a * b),
    "chunkSize 1"             = function(op) op(foreach::foreach(i = 1:10, .combine = c, .options.norb = list(chunkSize = 1)), i),
    "chunkSize 4"             = function(op) op(foreach::foreach(i = 1:10, .combine = c, .options.norb = list(chunkSize = 4)), i),
    "chunkSize above n"       = function(op) op(foreach::foreach(i = 1:10, .combine = c, .options.norb = list(chunkSize = 100)), i),
    "icount iterator"         = function(op) op(foreach::foreach(i = iterators::icount(12), .combine = c), i - 1),
    "matrix rows iterator"    = function(op) op(foreach::foreach(r = iterators::iter(matrix(1:12, 4), by = "row"), .combine = c), sum(r)),
    "empty loop"              = function(op) op(foreach::foreach(i = integer(0)), i),
    "errorhandling remove"    = function(op) op(foreach::foreach(i = 1:6, .errorhandling = "remove", .combine = c), fail3(i)),
    "remove, rbind names"     = function(op) op(foreach::foreach(i = 1:4, .errorhandling = "remove", .combine = rbind), c(fail3(i), 0)),
    "errorhandling pass"      = function(op) op(foreach::foreach(i = 1:4, .errorhandling = "pass"), fail3(i)),
    "errorhandling stop"      = function(op) op(foreach::foreach(i = 1:6, .errorhandling = "stop"), fail3(i))
  )
  for (name in names(cases)) {
    loop <- cases[[name]]
    par <- outcome(loop(with_dopar))
    seq <- outcome(loop(with_do))
    if (name == "errorhandling pass") {
      expect_s3_class(par[[3]], "error")
      par[[3]] <- conditionMessage(par[[3]]); seq[[3]] <- conditionMessage(seq[[3]])
    }
    expect_identical(par, seq, label = name)
  }
})

test_that(".export, .packages, .inorder and doRNG work on the pool", {
  pool <- local_pool(3L)
  registerDoNorb(pool)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  # A variable the body reaches only by name needs .export.
  hidden <- function() {
    secret <- 7
    foreach::foreach(i = 1:3, .export = "secret", .combine = c) %dopar% (get("secret") + i)
  }
  expect_identical(hidden(), c(8, 9, 10))
  expect_error(foreach::foreach(i = 1:2, .export = "no_such_variable_here") %dopar% i,
               "no_such_variable_here")
  # .packages are attached in the workers.
  attached <- foreach::foreach(i = 1:3, .packages = "tools", .combine = c) %dopar%
    ("package:tools" %in% search())
  expect_identical(attached, rep(TRUE, 3))
  # .inorder = FALSE gives every value, in the order they came back.
  out <- foreach::foreach(i = 1:6, .inorder = FALSE, .combine = c,
                          .options.norb = list(chunkSize = 1)) %dopar% {
    Sys.sleep(if (i == 1) 0.3 else 0); i
  }
  expect_setequal(out, 1:6)
  # doRNG: the same numbers as with the sequential backend.
  skip_if_not_installed("doRNG")
  `%dorng%` <- doRNG::`%dorng%`
  set.seed(42)
  on_pool <- foreach::foreach(i = 1:8, .combine = c) %dorng% stats::runif(1)
  foreach::registerDoSEQ()
  set.seed(42)
  sequential <- foreach::foreach(i = 1:8, .combine = c) %dorng% stats::runif(1)
  expect_identical(as.vector(on_pool), as.vector(sequential))
})

test_that("registerDoNorb checks its pool, answers foreach's questions and survives a dead worker", {
  expect_error(registerDoNorb("pool"), "pool")
  pool <- local_pool(2L)
  registerDoNorb(pool)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  expect_identical(foreach::getDoParName(), "doNorb")
  expect_identical(foreach::getDoParWorkers(), 2L)
  expect_identical(foreach::getDoParVersion(), as.character(utils::packageVersion("norbIPC")))
  expect_error(foreach::foreach(i = 1:2, .options.norb = list(chunkSize = 0)) %dopar% i,
               "chunkSize")
  err <- within_seconds(tryCatch(
    foreach::foreach(i = 1:2, .options.norb = list(chunkSize = 1)) %dopar% {
      if (i == 2) tools::pskill(Sys.getpid(), tools::SIGKILL)
      i
    }, error = conditionMessage))
  expect_match(err, "doNorb task failed")
  expect_identical(within_seconds(foreach::foreach(i = 1:4, .combine = c) %dopar% i), 1:4)
})
