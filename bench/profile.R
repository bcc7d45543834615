# Where the time of a norbIPC round trip goes. Writes results/profile.md,
# which the summary includes:
#  - the master's view of one tiny round trip, call by call;
#  - the same calls in one process with no worker (enqueue, dequeue,
#    getTaskData, returnResult, waitResult, getResultData, discardResult),
#    which is the CPU cost of the queue path without any process switch;
#  - a payload round trip in one process, against the two-copy floor;
#  - `perf stat` of master and worker during tiny round trips, and the top
#    symbols of `perf record`, where perf works on this machine.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

out <- c("## Where the time goes", "")
emit <- function(...) out <<- c(out, ...)
fmt <- function(us) sprintf("%.2f µs", us)
if (!exists("queue_create", envir = asNamespace("norbIPC"))) {
  emit("The installed norbIPC has no task queue yet: nothing to profile.")
  writeLines(out, file.path(results_dir, "profile.md"))
  quit(status = 0)
}
q_ <- function(f) get(paste0("queue_", f), envir = asNamespace("norbIPC"))
enqueue <- q_("enqueue"); dequeue <- q_("dequeue"); getTaskData <- q_("getTaskData")
getTaskEnv <- q_("getTaskEnv"); returnResult <- q_("returnResult")
waitResult <- q_("waitResult"); getResultData <- q_("getResultData")
discardResult <- q_("discardResult")
n <- if (quick) 2000L else 20000L

# --- the master's view, call by call ------------------------------------------
pool <- start_pool(1L)
set_work(pool, identity, "bytes")
q <- pool$q
x8 <- as.raw(1:8)
for (i in 1:200) pool_call(pool, x8)
split <- compiler::cmpfun(function() {
  phase <- matrix(0, n, 4, dimnames = list(NULL, c("enqueue", "waitResult", "getResultData", "discardResult")))
  for (i in seq_len(n)) {
    t1 <- now(); enqueue(q, x8)
    t2 <- now(); r <- waitResult(q)
    t3 <- now(); getResultData(q, r)
    t4 <- now(); discardResult(q, r)
    t5 <- now()
    phase[i, ] <- c(t2 - t1, t3 - t2, t4 - t3, t5 - t4)
  }
  phase
})
phase <- split()
clock <- compiler::cmpfun(function() {
  t0 <- now(); for (i in 1:10000) now(); (now() - t0) / 10000
})()
med_phase <- apply(phase, 2, median) * 1e6
emit("Master's view of one tiny round trip (norbIPC (queue only): 8 bytes returned unchanged by one worker), median per call over ",
     sprintf("%d round trips; each figure includes one clock read of about %s:", n, fmt(clock * 1e6)), "",
     "| call | median | mean |", "|---|---|---|",
     sprintf("| %s | %s | %s |", colnames(phase), fmt(med_phase), fmt(colMeans(phase) * 1e6)),
     sprintf("| whole round trip | %s | %s |", fmt(median(rowSums(phase)) * 1e6), fmt(mean(rowSums(phase)) * 1e6)),
     "",
     "waitResult is the time from the task's enqueue to its result being taken by the master: the worker's wake-up,",
     "its dequeue, getTaskEnv, getTaskData and returnResult, and the master's wake-up.")

# --- perf, while the worker serves tiny round trips ----------------------------
perf_ok <- nzchar(Sys.which("perf")) &&
  system2("perf", c("stat", "-e", "task-clock", "true"), stdout = FALSE, stderr = FALSE) == 0
if (perf_ok) {
  secs <- if (quick) 1 else 3
  worker_pid <- pool$procs[[1]]$get_pid()
  files <- c(master = tempfile(), worker = tempfile())
  pids <- c(master = Sys.getpid(), worker = worker_pid)
  for (w in names(pids)) {
    system2("perf", c("stat", "-e", "task-clock,context-switches,cpu-migrations,page-faults",
                      "-p", pids[[w]], "-o", files[[w]], "--", "sleep", secs),
            wait = FALSE, stdout = FALSE, stderr = FALSE)
  }
  Sys.sleep(0.3)
  t0 <- now(); trips <- 0L
  while (now() - t0 < secs + 0.5) {
    for (i in 1:200) pool_call(pool, x8)
    trips <- trips + 200L
  }
  Sys.sleep(0.5)
  per_trip <- (now() - t0 - 0.5) / trips
  grab <- function(f, ev) {
    l <- grep(ev, readLines(f), value = TRUE, fixed = TRUE)
    if (!length(l)) return(NA_real_)
    as.numeric(gsub(",", "", strsplit(trimws(l[1]), "\\s+")[[1]][1]))
  }
  rows <- vapply(names(files), function(w) {
    tc <- grab(files[[w]], "task-clock"); cs <- grab(files[[w]], "context-switches")
    mg <- grab(files[[w]], "cpu-migrations"); pf <- grab(files[[w]], "page-faults")
    sprintf("| %s | %.0f%% of a core | %.2f | %.3f | %.3f |", w, tc / (secs * 1000) * 100,
            cs / (secs / per_trip), mg / (secs / per_trip), pf / (secs / per_trip))
  }, "")
  emit("", sprintf("`perf stat` of both processes over %d s of back-to-back tiny round trips (%s each):", secs, fmt(per_trip * 1e6)), "",
       "| process | CPU busy | context switches per round trip | migrations per round trip | page faults per round trip |",
       "|---|---|---|---|---|", rows)

  rec_file <- c(master = tempfile(), worker = tempfile())
  for (w in names(pids)) {
    system2("perf", c("record", "-q", "-F", "2000", "-g", "-p", pids[[w]], "-o", rec_file[[w]], "--", "sleep", secs),
            wait = FALSE, stdout = FALSE, stderr = FALSE)
  }
  Sys.sleep(0.3)
  t0 <- now()
  while (now() - t0 < secs + 0.5) for (i in 1:200) pool_call(pool, x8)
  Sys.sleep(1)
  for (w in names(pids)) {
    if (!file.exists(rec_file[[w]])) next
    rep <- suppressWarnings(system2("perf", c("report", "-i", rec_file[[w]], "--stdio", "--no-children",
                                              "--sort", "dso,symbol", "-g", "none", "--percent-limit", "3"),
                                    stdout = TRUE, stderr = FALSE))
    rep <- grep("^\\s+[0-9.]+%", rep, value = TRUE)
    if (length(rep))
      emit("", sprintf("Top of `perf record` in the %s (self time, symbols with 3%% or more):", w), "",
           "```", head(gsub("\\s+", " ", sub("(\\s+-)+\\s*$", "", trimws(rep))), 15), "```")
  }
  unlink(c(files, rec_file))
} else {
  emit("", "perf is not usable here: no counts.")
}
invisible(stop_pool(pool))

# --- the queue path with no worker ------------------------------------------------
solo <- function(shm_size = NULL, file_threshold = NULL, queue_length = NULL) {
  name <- bench_name("solo")
  dir <- file.path(tempdir(), name)
  q <- norbIPC::queue_create(name, dir, shm_size = shm_size, queue_length = queue_length,
                             file_threshold = file_threshold)
  norbIPC::queue_setEnvironment(q, serialize(NULL, NULL))
  list(q = q, dir = dir)
}
# Each routine is timed over a batch of n calls (a clock read costs
# microseconds here, too much to read around every call): n tasks are
# enqueued, then dequeued, and so on, so that every batch repeats one call.
batches <- compiler::cmpfun(function(n) {
  tk <- vector("list", n); rs <- vector("list", n)
  el <- numeric(8)
  t <- now(); for (i in seq_len(n)) NULL; base <- now() - t
  t <- now(); for (i in seq_len(n)) enqueue(q, x8); el[1] <- now() - t
  t <- now(); for (i in seq_len(n)) tk[[i]] <- dequeue(q); el[2] <- now() - t
  t <- now(); for (i in seq_len(n)) getTaskData(q, tk[[i]]); el[3] <- now() - t
  t <- now(); for (i in seq_len(n)) getTaskEnv(q, tk[[i]]); el[4] <- now() - t
  t <- now(); for (i in seq_len(n)) returnResult(q, tk[[i]], x8); el[5] <- now() - t
  t <- now(); for (i in seq_len(n)) rs[[i]] <- waitResult(q); el[6] <- now() - t
  t <- now(); for (i in seq_len(n)) getResultData(q, rs[[i]]); el[7] <- now() - t
  t <- now(); for (i in seq_len(n)) discardResult(q, rs[[i]]); el[8] <- now() - t
  pmax(el - base, 0) / n
})
nb <- 200L
s <- solo(queue_length = nb + 16L)
q <- s$q
invisible(batches(nb))
per <- t(replicate(if (quick) 5L else 25L, batches(nb)))
invisible(norbIPC::queue_destroy(q)); unlink(s$dir, recursive = TRUE)
colnames(per) <- c("enqueue", "dequeue", "getTaskData", "getTaskEnv", "returnResult",
                   "waitResult", "getResultData", "discardResult")
mc <- apply(per, 2, median) * 1e6
emit("", sprintf("The same path in one process with no worker (8-byte tasks; each call timed over batches of %d calls, median of the batches; no process switch, no wait):", nb), "",
     "| call | per call |", "|---|---|", sprintf("| %s | %s |", colnames(per), fmt(mc)),
     sprintf("| all calls of one round trip | %s |", fmt(sum(mc))), "",
     "This sum is the CPU cost of one round trip's queue calls through R; the rest of a round trip is the",
     "two hand-offs between the processes and the worker's R code around its calls.")

# --- payloads in one process ------------------------------------------------------
MiB <- 1024L^2
sizes <- c(`1 MiB` = MiB, `8 MiB` = 8L * MiB, `64 MiB` = 64L * MiB)
copy2 <- compiler::cmpfun(function(x) { y <- x; y[1L] <- as.raw(1L); z <- y; z[1L] <- x[1L]; z })
rows <- character()
for (variant in c("in-line", "spilled")) {
  s <- if (variant == "in-line") solo(shm_size = 3L * 64L * MiB + 16L * MiB, file_threshold = 64L * MiB + 1024L)
       else solo(file_threshold = 512L)
  q <- s$q
  for (sz in names(sizes)) {
    x <- rep_len(as.raw(0:250), sizes[[sz]])
    k <- if (sizes[[sz]] > 8L * MiB) 3L else 10L
    tm <- matrix(0, k, 4)
    for (i in seq_len(k)) {
      t0 <- now(); enqueue(q, x)
      t1 <- now(); tk <- dequeue(q); y <- getTaskData(q, tk)
      t2 <- now(); returnResult(q, tk, y)
      t3 <- now(); r <- waitResult(q); z <- getResultData(q, r); discardResult(q, r)
      t4 <- now()
      tm[i, ] <- c(t1 - t0, t2 - t1, t3 - t2, t4 - t3)
    }
    fl <- median(vapply(1:k, function(i) { t0 <- now(); copy2(x); now() - t0 }, 0))
    m <- apply(tm, 2, median)
    rows <- c(rows, sprintf("| %s | %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2fx |", variant, sz,
                            m[1] * 1e3, m[2] * 1e3, m[3] * 1e3, m[4] * 1e3, fl * 1e3, sum(m) / fl))
  }
  invisible(norbIPC::queue_destroy(q)); unlink(s$dir, recursive = TRUE)
}
emit("", "Payload path in one process with no worker (each step copies the payload once; median):", "",
     "| variant | payload | enqueue | dequeue + getTaskData | returnResult | waitResult + getResultData + discard | two-copy floor | sum / floor |",
     "|---|---|---|---|---|---|---|---|", rows)

writeLines(out, file.path(results_dir, "profile.md"))
say("wrote ", file.path(results_dir, "profile.md"))
