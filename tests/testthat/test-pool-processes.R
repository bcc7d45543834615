# The pool's processes among the session's others: children of parallel's,
# forked workers that end the way R sessions end, what workers leave on
# disk and in /dev/shm, and what the stale sweep takes.

# Runs an R script in a fresh Rscript process (at most `timeout` seconds)
# and gives its output and error lines.
run_script <- function(lines, timeout = 90) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  out <- processx::run(file.path(R.home("bin"), "Rscript"), c("--no-init-file", script),
                       env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")),
                       error_on_status = FALSE, timeout = timeout, stderr_to_stdout = TRUE)
  strsplit(out$stdout, "\n", fixed = TRUE)[[1]]
}

# The start time of process `pid` (clock ticks since boot, field 22 of its
# stat line), as the package's names carry it.
start_time <- function(pid) {
  stat <- readLines(sprintf("/proc/%d/stat", pid), warn = FALSE)
  strsplit(sub("^.*\\) ", "", stat), " ", fixed = TRUE)[[1]][20]
}

# What pools of ended sessions left is removed when a pool starts.
sweep_stale <- function() {
  q <- pool_start(1)
  pool_stop(q)
}

test_that("mclapply leaves no zombie once a pool has started, also after it replaced a worker", {
  for (fork in c(FALSE, TRUE)) {
    out <- run_script(c(
      "library(norbIPC)",
      "zombies <- function() {",
      "  kids <- unlist(lapply(Sys.glob(sprintf('/proc/%d/task/*/children', Sys.getpid())),",
      "                        function(f) scan(f, quiet = TRUE)))",
      "  state <- vapply(kids, function(k) tryCatch(suppressWarnings(",
      "    strsplit(sub('^.*\\\\) ', '', readLines(sprintf('/proc/%d/stat', k))), ' ')[[1]][1]),",
      "    error = function(e) 'gone'), '')",
      "  sum(state == 'Z')",
      "}",
      "wait_until <- function(cond, timeout) {",
      "  deadline <- Sys.time() + timeout",
      "  while (!cond() && Sys.time() < deadline) Sys.sleep(0.02)",
      "  cond()",
      "}",
      sprintf("p <- pool_start(2, fork = %s)", fork),
      "for (round in 1:2) {",
      # the second time after the pool replaced a worker (started a process anew)
      "  if (round == 2) {",
      "    old <- p$workers[[1]]$pid",
      "    tools::pskill(old, tools::SIGKILL)",
      "    stopifnot(wait_until(function() { pool_map(1:2, identity, .pool = p)",
      "      !old %in% vapply(p$workers, function(w) w$pid, 1) }, 20))",
      "  }",
      "  r <- parallel::mclapply(1:8, function(i) i * 2, mc.cores = 4)",
      "  cat('results', identical(r, as.list((1:8) * 2)), '\\n')",
      "  cat('reaped', wait_until(function() zombies() == 0, 5), '\\n')",
      "}",
      "cat('pool', identical(pool_map(1:3, function(i) -i, .pool = p), as.list(-(1:3))), '\\n')",
      "pool_stop(p)",
      "cat('end\\n')"))
    info <- paste(c(paste("fork:", fork), out), collapse = "\n")
    expect_identical(trimws(out), c(rep(c("results TRUE", "reaped TRUE"), 2), "pool TRUE", "end"),
                     info = info)
  }
})

test_that("a forked worker that quits or crashes leaves the master's temporary directory and pool alone", {
  res <- callr::r(function() {
    library(norbIPC)
    mine <- file.path(tempdir(), "mine.txt")
    writeLines("the master's", mine)
    p <- pool_start(2, fork = TRUE)
    before <- vapply(p$workers, function(w) w$pid, 1)
    ends <- pool_map(1:2, function(i) {
      if (i == 1) quit(save = "no") else tools::pskill(Sys.getpid(), 11)
      Sys.sleep(5)
    }, .pool = p, .chunk_size = 1, .errors = "collect")
    kept <- c(dir = dir.exists(tempdir()), file = file.exists(mine), spill = dir.exists(p$dir))
    again <- pool_map(1:6, function(i) i * 2, .pool = p)
    # the replacements are new processes that serve as the others did
    replaced <- !any(vapply(p$workers, function(w) w$pid, 1) %in% before)
    name <- p$name
    pids <- vapply(p$workers, function(w) w$pid, 1)
    pool_stop(p)
    left <- c(grep(name, list.files("/dev/shm"), value = TRUE, fixed = TRUE),
              if (dir.exists(p$dir)) p$dir)
    alive <- vapply(pids, function(pid) file.exists(sprintf("/proc/%d", pid)), NA)
    list(ends = vapply(ends, function(e) class(e)[1], ""), kept = kept,
         again = identical(again, as.list((1:6) * 2)), replaced = replaced, left = left,
         alive = alive, tmp_after = dir.exists(tempdir()))
  }, libpath = .libPaths(), timeout = 90)
  expect_identical(res$ends, rep("norbIPC_worker_died", 2))
  expect_identical(res$kept, c(dir = TRUE, file = TRUE, spill = TRUE))
  expect_true(res$again)
  expect_true(res$replaced)
  expect_identical(res$left, character())
  expect_false(any(res$alive))
  expect_true(res$tmp_after)
})

test_that("forked workers, first ones and replacements, never finalize the master's garbage", {
  # Finalizers that must not run in a fork exist (nanonext's end the
  # process: its library's threads are not there). A fork's collections
  # find what was garbage in the master when it forked; here the garbage has
  # a finalizer that notes the process it ran in, and is old (a young
  # collection in the master does not take it). The pool collects before it
  # forks while nanonext is loaded.
  skip_if_not_installed("nanonext")
  res <- callr::r(function() {
    library(norbIPC)
    loadNamespace("nanonext")
    master <- Sys.getpid()
    notes <- file.path(tempdir(), "finalized")
    dir.create(notes)
    leave_garbage <- function(tag) {
      local({
        e <- new.env()
        reg.finalizer(e, function(e) file.create(file.path(notes, paste(tag, Sys.getpid() == master))))
        for (i in 1:2) gc()
      })
      invisible(NULL)
    }
    collect_in_workers <- function(p) {
      unlist(pool_map(1:4, function(i) {
        gc()
        Sys.getpid()
      }, .pool = p, .chunk_size = 1))
    }
    alive <- function(pid) {
      s <- tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE), error = function(e) "")
      nzchar(s[1]) && !grepl("^[0-9]+ \\(.*\\) [ZX] ", s[1])
    }
    leave_garbage("start")
    p <- pool_start(2, fork = TRUE)
    first <- collect_in_workers(p)
    # Both workers killed: what follows runs in replacements, forked after
    # more garbage was left.
    leave_garbage("replacement")
    old <- vapply(p$workers, function(w) w$pid, 1)
    for (pid in old) tools::pskill(pid, tools::SIGKILL)
    deadline <- Sys.time() + 20
    while (any(vapply(old, alive, NA)) && Sys.time() < deadline) Sys.sleep(0.02)
    second <- collect_in_workers(p)
    pool_stop(p)
    list(notes = sort(list.files(notes)), first = first %in% old,
         second = length(intersect(second, c(old, master))))
  }, libpath = .libPaths(), timeout = 90)
  expect_true(all(res$first))
  expect_identical(res$second, 0L)
  # each ran once, in the master
  expect_identical(res$notes, c("replacement TRUE", "start TRUE"))
})

test_that("workers keep their temporary files in the pool's directory; pool_stop removes them", {
  for (fork in c(FALSE, TRUE)) {
    p <- local_pool(2, fork = fork)
    seen <- pool_map(1:2, function(i) {
      f <- tempfile()
      writeLines("x", f)
      list(pid = Sys.getpid(), env = Sys.getenv("TMPDIR"), dir = tempdir(), file = f)
    }, .pool = p, .chunk_size = 1)
    envs <- vapply(seen, function(s) s$env, "")
    expect_true(all(startsWith(envs, paste0(p$dir, "/"))), info = paste("fork:", fork))
    if (!fork) {
      # an Rscript worker's own temporary directory is there
      dirs <- vapply(seen, function(s) s$dir, "")
      expect_true(all(startsWith(dirs, paste0(p$dir, "/"))))
      expect_true(all(file.exists(vapply(seen, function(s) s$file, ""))))
    }
    # killed workers remove nothing themselves
    for (pid in worker_pids(p)) tools::pskill(pid, tools::SIGKILL)
    expect_true(wait_until(function() !any(vapply(worker_pids(p), pid_alive, TRUE))))
    pool_stop(p)
    expect_false(any(dir.exists(envs)), info = paste("fork:", fork))
    expect_false(dir.exists(p$dir))
    if (!fork) expect_false(any(dir.exists(vapply(seen, function(s) s$dir, ""))))
  }
})

test_that("what a worker share()d goes when the pool stops, also when the worker was killed", {
  cases <- list(list(fork = TRUE, kill = FALSE), list(fork = TRUE, kill = TRUE),
                list(fork = FALSE, kill = TRUE), list(fork = FALSE, kill = FALSE))
  for (case in cases) {
    info <- sprintf("fork: %s, kill: %s", case$fork, case$kill)
    p <- local_pool(1, fork = case$fork)
    seg <- pool_map(1, function(i) {
      s <- share(as.numeric(1:1000))
      assign(".kept_by_the_task", s, envir = globalenv())
      norbIPC:::.share_info(s)$segment
    }, .pool = p)[[1]]
    expect_true(file.exists(file.path("/dev/shm", seg)), info = info)
    if (case$kill) {
      pid <- worker_pids(p)
      tools::pskill(pid, tools::SIGKILL)
      expect_true(wait_until(function() !pid_alive(pid)), info = info)
    }
    pool_stop(p)
    expect_false(file.exists(file.path("/dev/shm", seg)), info = info)
  }
})

test_that("the stale sweep goes by process id and start time, and takes all a dead pool left", {
  # A live process, and a pool it runs: its names carry its id and start time.
  peer <- callr::r_bg(function() {
    library(norbIPC)
    p <- pool_start(1)
    cat(p$name, "\n", p$dir, "\n", tempdir(), "\n", sep = "")
    Sys.sleep(60)
  }, libpath = .libPaths(), supervise = TRUE, stdout = "|")
  on.exit(peer$kill(), add = TRUE)
  lines <- character()
  expect_true(wait_until(function() {
    peer$poll_io(50)
    lines <<- c(lines, peer$read_output_lines())
    length(lines) >= 3
  }, 30))
  live <- lines[1]
  on.exit(unlink(lines[3], recursive = TRUE), add = TRUE)
  pid <- peer$get_pid()
  # A pool of an earlier process with the same id: its master ended, and the
  # id is in use again (the start time differs).
  reused <- sprintf("norbpool_%d_%.0f_%d", pid, as.numeric(start_time(pid)) + 1, 7L)
  spill <- file.path(tempdir(), reused)
  on.exit(unlink(spill, recursive = TRUE), add = TRUE)
  callr::r(function(name, dir) {
    library(norbIPC)
    q <- queue_create(name, dir)
    sem_create(paste0(name, "_ready"), 0L)
    mq_create(paste0(name, "_cl1_1"), 2, 64)  # a node of its cluster
    queue_enqueue(q, serialize(runif(1e5), NULL))  # a spill file
    invisible(NULL)
  }, args = list(name = reused, dir = spill), libpath = .libPaths(), timeout = 30)
  share_left <- sprintf("norbshare_%d_%.0f_1", pid, as.numeric(start_time(pid)) + 1)
  file.create(file.path("/dev/shm", share_left))
  Sys.chmod(file.path("/dev/shm", share_left), "600")
  entries <- function(name) grep(name, list.files("/dev/shm"), value = TRUE, fixed = TRUE)
  expect_true(file.exists(file.path("/dev/shm", paste0(reused, "_cl1_1"))))
  expect_length(list.files(spill), 1)
  sweep_stale()
  expect_identical(entries(reused), character())
  expect_false(dir.exists(spill))
  expect_false(file.exists(file.path("/dev/shm", share_left)))
  # the live process's pool is kept, all of it
  expect_gt(length(entries(live)), 1)
  expect_true(any(startsWith(entries(live), "sem.") & endsWith(entries(live), "_ready")))
  peer$kill()
  expect_true(wait_until(function() !peer$is_alive(), 5))
  sweep_stale()
  expect_identical(entries(live), character())
  expect_false(dir.exists(lines[2]))
})
