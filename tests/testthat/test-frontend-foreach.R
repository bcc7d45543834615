# The foreach backend: loops run with %dopar% on Rscript workers against the
# same loops run with %do%.

skip_if_not_installed("foreach")

`%dopar%` <- foreach::`%dopar%`
`%do%` <- foreach::`%do%`
`%:%` <- foreach::`%:%`
foreach <- foreach::foreach
when <- foreach::when
icount <- iterators::icount

# Runs the loop `loop` (a quoted expression whose operator is written %OP%)
# in `env` with `op`; gives its value, or the text of its error.
run_loop <- function(loop, op, env) {
  call <- do.call(substitute, list(loop, list(`%OP%` = op)))
  tryCatch(eval(call, env), error = function(e) paste("error:", conditionMessage(e)))
}

# Functions and constants of the global environment, as a script defines
# them; removed when the caller ends.
local_globals <- function(env = parent.frame()) {
  defs <- list(
    norbt_k = 5,
    norbt_h = function(x) x + norbt_k,
    norbt_f = function(i) norbt_h(i) * 2,
    norbt_triple = function(x) x * 3,
    norbt_fail3 = function(i) if (i == 3) stop("three is bad") else i,
    # The second iteration fails last, the seventh first.
    norbt_slowfail = function(i) {
      if (i == 2) { Sys.sleep(0.5); stop("two") }
      if (i == 7) stop("seven")
      i
    })
  for (name in names(defs)) {
    v <- defs[[name]]
    if (is.function(v)) environment(v) <- globalenv()
    assign(name, v, envir = globalenv())
  }
  on_exit_of(env, function() rm(list = names(defs), envir = globalenv()))
}

test_that("loops give what %do% gives: globals, helpers, iterators, nesting, errors", {
  pool <- local_pool(3L)
  registerDoNorb(pool)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  local_globals()
  y <- 100
  # A closure of a local frame whose helper lives in the global environment.
  scaled <- local({ m <- 2; function(x) norbt_h(x) * m }, envir = new.env(parent = globalenv()))
  loops <- list(
    "list result"             = quote(foreach(i = 1:10) %OP% (i + y)),
    ".combine = c"            = quote(foreach(i = 1:50, .combine = c) %OP% (i * 2)),
    ".combine = rbind"        = quote(foreach(i = 1:7, .combine = rbind) %OP% c(i, i^2)),
    "multicombine, max 2"     = quote(foreach(i = 1:9, .combine = "+", .multicombine = TRUE, .maxcombine = 2) %OP% i),
    "rbind, max 2, init"      = quote(foreach(i = 1:5, .combine = rbind, .maxcombine = 2, .init = c(0, 0)) %OP% c(i, -i)),
    "cbind, one value"        = quote(foreach(i = 1, .combine = cbind) %OP% c(i, -i)),
    "final"                   = quote(foreach(i = 1:6, .combine = "+", .final = function(s) s * 10) %OP% i),
    "combine function"        = quote(foreach(i = 1:9, .combine = function(a, b) paste(a, b)) %OP% as.character(i)),
    # Concatenations over more than one group of the accumulator.
    "c, types across groups"  = quote(foreach(i = 1:250, .combine = c) %OP%
                                        (if (i <= 90) TRUE else if (i <= 150) i else as.character(i))),
    "c of factors"            = quote(foreach(i = 1:5, .combine = c) %OP% factor(letters[i])),
    "c, init, pairwise"       = quote(foreach(i = 1:120, .combine = c, .init = 0L, .multicombine = FALSE) %OP% i),
    "c, max 3, names"         = quote(foreach(i = 1:10, .combine = c, .maxcombine = 3) %OP% c(x = i)),
    "c of lists"              = quote(foreach(i = 1:150, .combine = c) %OP% list(i, NULL)),
    "c, one value"            = quote(foreach(i = 1, .combine = c) %OP% matrix(1:4, 2)),
    "c, one value and init"   = quote(foreach(i = 1, .combine = c, .init = NULL) %OP% matrix(1:4, 2)),
    "c, remove, final"        = quote(foreach(i = 1:300, .combine = c, .errorhandling = "remove", .final = sum) %OP%
                                        if (i %% 7 == 0) stop("x") else i),
    "list of 250, NULLs"      = quote(foreach(i = 1:250) %OP% if (i %% 3) i),
    "named vector and list"   = quote(foreach(v = c(a = 1, b = 2), w = list(x = "p", y = "q")) %OP% paste(v, w)),
    "two iterators"           = quote(foreach(a = 1:5, b = 6:10, .combine = c) %OP% (a * b)),
    "chunkSize 1"             = quote(foreach(i = 1:10, .combine = c, .options.norb = list(chunkSize = 1)) %OP% i),
    "chunkSize 4"             = quote(foreach(i = 1:10, .combine = c, .options.norb = list(chunkSize = 4)) %OP% i),
    "chunkSize above n"       = quote(foreach(i = 1:10, .combine = c, .options.norb = list(chunkSize = 100)) %OP% i),
    ".inorder = FALSE"        = quote(foreach(i = 1:6, .inorder = FALSE, .combine = c, .options.norb = list(chunkSize = 1)) %OP%
                                        { if (i == 1) Sys.sleep(0.2); i }),
    "empty loop"              = quote(foreach(i = integer(0)) %OP% i),
    "icount iterator"         = quote(foreach(i = icount(12), .combine = c) %OP% (i - 1)),
    "matrix rows iterator"    = quote(foreach(r = iterators::iter(matrix(1:12, 4), by = "row"), .combine = c) %OP% sum(r)),
    "unnamed iterator"        = quote(foreach(icount(4)) %OP% y),
    "unnamed sets the count"  = quote(foreach(icount(3), j = 1:10, .combine = c) %OP% j),
    "arguments evaluated once" = quote({
      set.seed(1)
      s <- foreach(col = as.data.frame(matrix(runif(6), 2)), .combine = c) %OP% sum(col)
      c(s, runif(1))
    }),
    "when filter"             = quote(foreach(i = 1:10, .combine = c) %:% when(i %% 3 == 0) %OP% i),
    "nested"                  = quote(foreach(i = 1:3, .combine = rbind) %:% foreach(j = 1:2, .combine = c) %OP% (i * 10 + j)),
    "nested, inner uses outer" = quote(foreach(i = 1:3) %:% foreach(j = seq_len(i)) %OP% c(i, j)),
    "nested with when"        = quote(foreach(i = 1:5) %:% when(i %% 2 == 1) %:%
                                        foreach(j = 1:5) %:% when(j %% 2 == 1 && i != j) %OP% c(i, j)),
    "nested, remove"          = quote(foreach(icount(3)) %:% foreach(icount(4), .errorhandling = "remove") %OP% stop("no")),
    "nested, stop"            = quote(foreach(i = 1:3) %:% foreach(j = 1:3) %OP% if (i == 2 && j == 3) stop("x") else j),
    "%dopar% in the body"     = quote(foreach(j = 1:3, .combine = c) %OP%
                                        (foreach::foreach(k = 1:2, .combine = c) %dopar% (j * 10 + k))),
    "helper with a constant"  = quote(foreach(i = 1:4, .combine = c) %OP% norbt_f(i)),
    "local closure"           = quote(foreach(i = 1:3, .combine = c) %OP% scaled(i)),
    "... of the caller"       = quote((function(...) foreach(i = 1:3, .combine = c) %OP% sum(i, ...))(10, 20)),
    # This code runs under norbIPC's namespace, which keeps the function.
    "a package's own function" = quote(foreach(i = 1:2, .combine = c) %OP% is.function(.pool_in_worker)),
    "errorhandling remove"    = quote(foreach(i = 1:6, .errorhandling = "remove", .combine = c) %OP% norbt_fail3(i)),
    "remove, rbind names"     = quote(foreach(i = 1:4, .errorhandling = "remove", .combine = rbind) %OP% c(norbt_fail3(i), 0)),
    "errorhandling pass"      = quote(foreach(i = 1:4, .errorhandling = "pass") %OP% norbt_fail3(i)),
    "errorhandling stop"      = quote(foreach(i = 1:6, .errorhandling = "stop") %OP% norbt_fail3(i)),
    "first failure reported"  = quote(foreach(i = 1:8, .options.norb = list(chunkSize = 1)) %OP% norbt_slowfail(i))
  )
  # The same loops at the top level of a script.
  top <- list(
    "top level: helper"            = quote(foreach::foreach(i = 1:4, .combine = c) %OP% norbt_triple(i)),
    "top level: helper's helper"   = quote(foreach::foreach(i = 1:4, .combine = c) %OP% norbt_f(i)),
    "top level: .export of all"    = quote(foreach::foreach(i = 1:4, .combine = c, .export = c("norbt_h", "norbt_k")) %OP%
                                             norbt_h(i))
  )
  here <- environment()
  for (name in c(names(loops), names(top))) {
    in_top <- name %in% names(top)
    loop <- if (in_top) top[[name]] else loops[[name]]
    env <- if (in_top) globalenv() else here
    par <- run_loop(loop, if (in_top) quote(foreach::`%dopar%`) else quote(`%dopar%`), env)
    seq <- run_loop(loop, if (in_top) quote(foreach::`%do%`) else quote(`%do%`), env)
    expect_identical(par, seq, label = name)
  }
})

test_that(".export, .noexport, .packages and doRNG work on the pool", {
  pool <- local_pool(3L)
  registerDoNorb(pool)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  # A variable the body reaches only by name needs .export.
  hidden <- function() {
    secret <- 7
    foreach(i = 1:3, .export = "secret", .combine = c) %dopar% (get("secret") + i)
  }
  expect_identical(hidden(), c(8, 9, 10))
  expect_error(foreach(i = 1:2, .export = "no_such_variable_here") %dopar% i,
               "no_such_variable_here")
  # .noexport keeps a variable of the master from the workers.
  y <- 1
  expect_identical(foreach(i = 1:2, .noexport = "y", .combine = c) %dopar%
                     tryCatch(y, error = function(e) 0), c(0, 0))
  # .packages are attached in the workers.
  attached <- foreach(i = 1:3, .packages = "tools", .combine = c) %dopar%
    ("package:tools" %in% search())
  expect_identical(attached, rep(TRUE, 3))
  # A large global travels as shared memory (1.6 MB), written once for
  # loops over the same data.
  big <- as.numeric(1:2e5)
  invisible(gc())
  before <- my_segments()
  for (run in 1:3) {
    expect_identical(foreach(i = 1:3) %dopar% c(norbIPC::is_shared(big), big[i]),
                     lapply(1:3, function(i) c(1, i)))
  }
  expect_length(setdiff(my_segments(), before), 1L)
  # doRNG: the same numbers as with the sequential backend.
  skip_if_not_installed("doRNG")
  `%dorng%` <- doRNG::`%dorng%`
  set.seed(42)
  on_pool <- foreach(i = 1:8, .combine = c) %dorng% stats::runif(1)
  foreach::registerDoSEQ()
  set.seed(42)
  sequential <- foreach(i = 1:8, .combine = c) %dorng% stats::runif(1)
  expect_identical(as.vector(on_pool), as.vector(sequential))
})

test_that("a loop in a forked worker runs there, with the globals of its body", {
  pool <- local_pool(2L, fork = TRUE)
  registerDoNorb(pool)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  y <- 100
  got <- foreach(j = 1:3) %dopar%
    c(norbIPC:::.pool_in_worker(), foreach(k = 1:2, .combine = c) %dopar% (j * 10 + k + y))
  expect_identical(got, lapply(1:3, function(j) c(1, j * 10 + 1:2 + y)))
})

test_that("registerDoNorb checks its pool, answers foreach's questions and survives a dead worker", {
  expect_error(registerDoNorb("pool"), "pool")
  pool <- local_pool(2L)
  registerDoNorb(pool)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  expect_identical(foreach::getDoParName(), "doNorb")
  expect_identical(foreach::getDoParWorkers(), 2L)
  expect_identical(foreach::getDoParVersion(), as.character(utils::packageVersion("norbIPC")))
  expect_error(foreach(i = 1:2, .options.norb = list(chunkSize = 0)) %dopar% i,
               "chunkSize")
  err <- within_seconds(tryCatch(
    foreach(i = 1:2, .options.norb = list(chunkSize = 1)) %dopar% {
      if (i == 2) tools::pskill(Sys.getpid(), tools::SIGKILL)
      i
    }, error = conditionMessage))
  expect_match(err, "doNorb task failed")
  expect_identical(within_seconds(foreach(i = 1:4, .combine = c) %dopar% i), 1:4)
})
