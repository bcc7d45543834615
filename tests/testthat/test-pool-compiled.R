# Functions keep their byte code in the workers: the function a map or a
# call sends and the helpers among its globals (helpers of helpers too) run
# compiled there, as they do in the master.

# Compiled helpers of the global environment, as a script defines them
# (removed when the caller ends): norbt_bc_outer calls norbt_bc_inner, which
# uses the constant norbt_bc_k; norbt_bc_is tells whether a function is
# byte code.
local_compiled_helpers <- function(env = parent.frame()) {
  g <- globalenv()
  defs <- list(
    norbt_bc_k = 3,
    norbt_bc_is = quote(function(f) any(grepl("<bytecode", utils::capture.output(print(f))))),
    norbt_bc_inner = quote(function(x) { s <- 0; for (i in seq_len(10)) s <- s + x; s + norbt_bc_k }),
    norbt_bc_outer = quote(function(x) norbt_bc_inner(x) * 2))
  for (name in names(defs)) {
    v <- eval(defs[[name]], g)
    if (is.function(v)) v <- compiler::cmpfun(v)
    assign(name, v, envir = g)
  }
  on_exit_of(env, function() rm(list = names(defs), envir = g))
}

# What a worker sees: whether the running function, the helper and the
# helper's helper are byte code, the helper's value, and whether a helper
# that names none of the globals (norbt_bc_is) stays in the global
# environment, where calls are found fastest, while one that names a
# constant (norbt_bc_inner) does not.
bc_probe <- compiler::cmpfun(eval(quote(function(i) {
  list(self = norbt_bc_is(sys.function()), outer = norbt_bc_is(norbt_bc_outer),
       inner = norbt_bc_is(norbt_bc_inner), value = norbt_bc_outer(i),
       global = c(identical(environment(norbt_bc_is), globalenv()),
                  identical(environment(norbt_bc_inner), globalenv())))
}), globalenv()))

bc_check <- function(got, i) {
  expect_identical(got, list(self = TRUE, outer = TRUE, inner = TRUE, value = (10 * i + 3) * 2,
                             global = c(TRUE, FALSE)))
}

test_that("maps and calls run the function and its helpers compiled, forked or not", {
  local_compiled_helpers()
  for (fork in c(FALSE, TRUE)) {
    p <- local_pool(2, fork = fork)
    got <- pool_map(1:4, bc_probe, .pool = p, .chunk_size = 1)
    for (i in 1:4) bc_check(got[[i]], i)
    # A function that is the same again: the environment the workers hold.
    bc_check(pool_map(5, bc_probe, .pool = p)[[1]], 5)
    bc_check(pool_value(pool_submit(bc_probe, 6, .pool = p)), 6)
    pool_stop(p)
  }
})

test_that("the copies of helpers keep their attributes and the objects their bodies hold", {
  local_compiled_helpers()
  g <- globalenv()
  on.exit(rm(list = c("norbt_bc_box", "norbt_bc_tagged"), envir = g), add = TRUE)
  # A helper whose body holds an environment that is a global too, with an
  # attribute of its own.
  box <- new.env()
  assign("norbt_bc_box", box, envir = g)
  tagged <- compiler::cmpfun(eval(bquote(function() { b <- .(box); b }), g))
  attr(tagged, "tag") <- "kept"
  assign("norbt_bc_tagged", tagged, envir = g)
  f <- eval(quote(function(i) {
    list(same = identical(norbt_bc_tagged(), norbt_bc_box), tag = attr(norbt_bc_tagged, "tag"),
         compiled = norbt_bc_is(norbt_bc_tagged))
  }), g)
  p <- local_pool(1)
  want <- list(same = TRUE, tag = "kept", compiled = TRUE)
  expect_identical(pool_map(1, f, .pool = p)[[1]], want)
  expect_identical(pool_value(pool_submit(f, 1, .pool = p)), want)
})

test_that("foreach loops run their helpers compiled", {
  skip_if_not_installed("foreach")
  local_compiled_helpers()
  p <- local_pool(2)
  registerDoNorb(p)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  `%dopar%` <- foreach::`%dopar%`
  got <- foreach::foreach(i = 1:4) %dopar% c(norbt_bc_is(norbt_bc_outer), norbt_bc_is(norbt_bc_inner))
  expect_identical(got, rep(list(c(TRUE, TRUE)), 4))
})

test_that("futures run their helpers compiled", {
  skip_if_not_installed("future")
  local_compiled_helpers()
  local_norb_plan(local_pool(1))
  f <- future::future(c(norbt_bc_is(norbt_bc_outer), norbt_bc_is(norbt_bc_inner), norbt_bc_outer(2)))
  expect_identical(future::value(f), c(TRUE, TRUE, 46))
})
