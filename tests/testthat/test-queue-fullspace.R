# A full /dev/shm and a full spill disk, each a small tmpfs mounted in a
# private mount namespace (skipped where the machine does not allow one).

test_that("a full /dev/shm and a full spill disk give clear errors, and everything works again", {
  skip_if_not(can_mount(), "no private mount namespace with tmpfs here")
  spill <- tempfile("spill")
  dir.create(spill)
  on.exit(unlink(spill, recursive = TRUE), add = TRUE)
  code <- sprintf('
    library(norbIPC)
    spill <- "%s"
    fill <- function(dir) {
      f <- file.path(dir, "filler")
      system2("dd", c("if=/dev/zero", paste0("of=", f), "bs=4k"), stdout = FALSE, stderr = FALSE)
      f
    }
    outcome <- function(expr) tryCatch({
      v <- expr
      if (is.null(v)) "NULL" else "made"
    }, error = function(e) paste("error:", conditionMessage(e)),
       warning = function(w) paste("warning:", conditionMessage(w)))
    q <- queue_create("fs_q", file.path(spill, "q"), shm_size = 262144, file_threshold = 1000)
    # more than the whole tmpfs: refused when it is made, never at a write
    cat("big:", outcome(queue_create("fs_q3", file.path(spill, "q3"), shm_size = 8e6)), "\\n")
    filler <- fill("/dev/shm")
    cat("mutex:", outcome(mutex_create("fs_m")), "\\n")
    cat("rmutex:", outcome(rmutex_create("fs_r")), "\\n")
    cat("sem:", outcome(sem_create("fs_s", 0)), "\\n")
    cat("mq:", outcome(mq_create("fs_mq", 10, 100)), "\\n")
    cat("queue:", outcome(queue_create("fs_q2", file.path(spill, "q2"), shm_size = 262144)), "\\n")
    # nothing of the failed creates is left, under their names or others
    cat("left:", grep("draft|fs_q2|fs_q3|fs_m|fs_r", list.files("/dev/shm"), value = TRUE), "|\\n")
    # the queue made before keeps working in its reserved segment
    cat("enqueue:", queue_enqueue(q, as.raw(1:100)), "\\n")
    unlink(filler)
    cat("after:", outcome(mutex_create("fs_m")), outcome(rmutex_create("fs_r")),
        outcome(queue_create("fs_q2", file.path(spill, "q2"), shm_size = 262144)), "\\n")
    filler <- fill(spill)
    cat("spill:", outcome(queue_enqueue(q, raw(1e5))), "\\n")
    unlink(filler)
    cat("spill after:", queue_enqueue(q, as.raw(rep(3, 1e5))), "\\n")
    w <- queue_open("fs_q")
    t1 <- queue_dequeue(w); t2 <- queue_dequeue(w)
    cat("data:", identical(queue_getTaskData(w, t1), as.raw(1:100)),
        identical(queue_getTaskData(w, t2), as.raw(rep(3, 1e5))), "\\n")
    cat("alive\\n")
  ', spill)
  out <- run_in_small_mounts(code, spill)
  expect_identical(out$status, 0L, label = out$output)
  o <- out$output
  for (kind in c("mutex", "rmutex", "sem", "mq", "queue")) {
    expect_match(o, sprintf("%s: (error|warning):[^\n]*(No space left on device|not enough shared memory)", kind),
                 label = kind)
  }
  expect_match(o, "big: (error|warning):[^\n]*No space left on device")
  expect_match(o, "left: +\\|\n")
  expect_match(o, "enqueue: 1000")
  expect_match(o, "after: made made made")
  expect_match(o, "spill: error: [^\n]*No space left on device")
  expect_match(o, "spill after: 1002")
  expect_match(o, "data: TRUE TRUE")
  expect_match(o, "alive")
})

test_that("a result that finds no room in /dev/shm fails its element; the worker serves on", {
  skip_if_not(can_mount(), "no private mount namespace with tmpfs here")
  spill <- tempfile("spill")
  dir.create(spill)
  on.exit(unlink(spill, recursive = TRUE), add = TRUE)
  code <- sprintf('
    library(norbIPC)
    spill <- "%s"
    p <- pool_start(2, fork = TRUE, shm_size = 2^20)
    pids <- vapply(p$workers, function(w) w$pid, 1)
    # A large result travels through a shared-memory segment of its worker.
    filler <- file.path("/dev/shm", "filler")
    system2("dd", c("if=/dev/zero", paste0("of=", filler), "bs=4k"), stdout = FALSE, stderr = FALSE)
    big <- function(i) if (i == 2) rep(1, 4e5) else i
    r <- pool_map(1:3, big, .pool = p, .chunk_size = 1, .errors = "collect")
    cat("unsent:", class(r[[2]])[1], conditionMessage(r[[2]]), "\n")
    cat("others:", identical(r[c(1, 3)], list(1L, 3L)), "\n")
    r <- pool_map(1:3, big, .pool = p, .chunk_size = 1, .retries = 2, .errors = "collect")
    cat("retried:", class(r[[2]])[1], "\n")
    unlink(filler)
    cat("after:", identical(pool_map(1:3, big, .pool = p, .chunk_size = 1), list(1L, rep(1, 4e5), 3L)), "\n")
    cat("workers:", identical(vapply(p$workers, function(w) w$pid, 1), pids), all(norbIPC:::.pool_alive(p)), "\n")
    pool_stop(p)
  ', spill)
  out <- run_in_small_mounts(code, spill, size = "8m", spill_tmp = TRUE)
  expect_identical(out$status, 0L, label = out$output)
  o <- out$output
  expect_match(o, "unsent: norbIPC_result_unsent the result could not be sent: No shared memory for a payload [^\n]*No space left on device")
  expect_match(o, "others: TRUE")
  expect_match(o, "retried: norbIPC_result_unsent")
  expect_match(o, "after: TRUE")
  expect_match(o, "workers: TRUE TRUE")
})
