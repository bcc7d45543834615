# Both workers of the pool serve, the one that died replaced.
all_serve <- function(p) {
  s <- pool_status(p)
  nrow(s) == 2L && all(s$state == "idle")
}

test_that("a worker dying mid-task fails its elements, or they run again; the pool is refilled", {
  for (fork in c(FALSE, TRUE)) {
    p <- local_pool(2, fork = fork)
    flag <- tempfile()
    on.exit(unlink(flag), add = TRUE)
    die_once <- function(i) {
      if (i == 3 && !file.exists(flag)) {
        file.create(flag)
        tools::pskill(Sys.getpid(), tools::SIGKILL)
        Sys.sleep(10)
      }
      i
    }
    err <- tryCatch(pool_map(1:6, die_once, .pool = p, .chunk_size = 1), error = function(e) e)
    expect_s3_class(err, "norbIPC_worker_died")
    expect_match(conditionMessage(err), "element 3 .*process [0-9]+")
    expect_true(wait_until(function() all_serve(p)))
    unlink(flag)
    expect_identical(pool_map(1:6, die_once, .pool = p, .chunk_size = 1, .retries = 1), as.list(1:6))
    unlink(flag)
    got <- pool_map(1:6, die_once, .pool = p, .chunk_size = 2, .errors = "collect")
    expect_s3_class(got[[3]], "norbIPC_worker_died")
    expect_s3_class(got[[4]], "norbIPC_worker_died")
    expect_identical(got[-(3:4)], as.list(c(1:2, 5:6)))
    # a standalone task fails with the same class
    before <- pool_status(p)$pid
    h <- pool_submit(function() tools::pskill(Sys.getpid(), tools::SIGKILL), .pool = p)
    expect_error(pool_value(h, timeout = 10), class = "norbIPC_worker_died")
    expect_true(wait_until(function() all_serve(p) && !setequal(pool_status(p)$pid, before)))
    expect_identical(pool_map(1:4, function(i) i, .pool = p), as.list(1:4))
    pool_stop(p)
  }
})

test_that("the workers end when their master is killed, also in the middle of a task", {
  for (fork in c(FALSE, TRUE)) {
    info <- tempfile()
    master <- callr::r_bg(function(info, fork) {
      library(norbIPC)
      p <- pool_start(2, fork = fork)
      writeLines(c(p$name, vapply(p$workers, function(w) as.character(w$pid), "")), info)
      pool_map(1:4, function(i) Sys.sleep(60), .pool = p, .chunk_size = 1)
    }, args = list(info = info, fork = fork), libpath = .libPaths(), supervise = TRUE)
    expect_true(wait_until(function() file.exists(info) && length(readLines(info)) == 3, 20))
    lines <- readLines(info)
    pids <- as.numeric(lines[-1])
    Sys.sleep(0.3)
    expect_true(all(vapply(pids, pid_alive, TRUE)))
    master$kill()
    expect_true(wait_until(function() !any(vapply(pids, pid_alive, TRUE)), 5))
    # the master could not clean up; the next pool start removes what it
    # left (any pool start of this user's does: one of a suite running
    # beside this one may come first)
    left <- function() grep(lines[1], list.files("/dev/shm"), value = TRUE, fixed = TRUE)
    expect_true(wait_until(function() !master$is_alive(), 5))
    q <- pool_start(1)
    pool_stop(q)
    expect_identical(left(), character())
    unlink(info)
  }
})

test_that("an interrupt sent the way a terminal does ends the map; the pool maps again", {
  # forked workers start in the master's process group and must leave it
  for (fork in c(FALSE, TRUE)) {
    script <- tempfile(fileext = ".R")
    out <- tempfile()
    writeLines(c(
      "library(norbIPC)",
      sprintf("p <- pool_start(2, fork = %s)", fork),
      "pids <- vapply(p$workers, function(w) w$pid, 1)",
      "cat('ready\\n')",
      "r <- tryCatch(pool_map(1:20, function(i) { Sys.sleep(0.5); i }, .pool = p, .chunk_size = 1),",
      "              interrupt = function(c) 'interrupted')",
      "cat(r[[1]], '\\n')",
      "cat(identical(pool_map(1:6, function(i) i * 2, .pool = p), as.list((1:6) * 2)), '\\n')",
      "cat(identical(vapply(p$workers, function(w) w$pid, 1), pids), '\\n')",
      "pool_stop(p)",
      "cat('end\\n')"), script)
    proc <- processx::process$new(file.path(R.home("bin"), "Rscript"), script,
                                  stdout = out, stderr = "2>&1",
                                  env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
    expect_true(wait_until(function() any(grepl("ready", readLines(out, warn = FALSE))), 20))
    Sys.sleep(0.7)
    # the whole foreground group, as a Ctrl-C typed in a terminal
    system2("kill", c("-INT", paste0("-", proc$get_pid())))
    proc$wait(20000)
    expect_false(proc$is_alive())
    proc$kill()
    lines <- trimws(readLines(out, warn = FALSE))
    expect_identical(lines, c("ready", "interrupted", "TRUE", "TRUE", "end"), info = paste("fork:", fork))
    unlink(c(script, out))
  }
})
