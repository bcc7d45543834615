# Reads the CSVs of bench/results/ and writes summary.md (medians, ratios,
# targets) and one PNG per benchmark, with base graphics.
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
elapsed <- suppressWarnings(as.numeric(sub("^--elapsed=", "", grep("^--elapsed=", args, value = TRUE))))
bench_dir <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
results_dir <- file.path(bench_dir, "results")

read_result <- function(b) {
  p <- file.path(results_dir, paste0(b, ".csv"))
  if (!file.exists(p)) return(NULL)
  d <- utils::read.csv(p, stringsAsFactors = FALSE)
  if (!nrow(d)) NULL else d
}
read_tsv <- function(f) {
  p <- file.path(results_dir, f)
  if (!file.exists(p)) return(list())
  lapply(strsplit(readLines(p), "\t"), function(r) r)
}

# Median per case and implementation, with the spread and the counts.
medians <- function(d) {
  if (is.null(d)) return(NULL)
  key <- unique(d[c("case", "impl")])
  key$median_us <- NA_real_; key$min_us <- NA_real_; key$max_us <- NA_real_
  key$reps <- NA_integer_; key$ops <- NA_integer_; key$median_s <- NA_real_
  for (i in seq_len(nrow(key))) {
    r <- d[d$case == key$case[i] & d$impl == key$impl[i], ]
    key$median_us[i] <- median(r$us_per_op)
    key$min_us[i] <- min(r$us_per_op)
    key$max_us[i] <- max(r$us_per_op)
    key$reps[i] <- nrow(r)
    key$ops[i] <- r$ops[1]
    key$median_s[i] <- median(r$seconds)
  }
  key
}
med <- function(m, case, impl, col = "median_us") {
  if (is.null(m)) return(NA_real_)
  v <- m[[col]][m$case == case & m$impl == impl]
  if (length(v)) v[1] else NA_real_
}

fmt_us <- function(us) {
  ifelse(is.na(us), "–",
  ifelse(us < 10, sprintf("%.2f µs", us),
  ifelse(us < 1000, sprintf("%.1f µs", us),
  ifelse(us < 1e6, sprintf("%.2f ms", us / 1000), sprintf("%.2f s", us / 1e6)))))
}
fmt_x <- function(r) ifelse(is.na(r), "–", ifelse(r >= 10, sprintf("%.0fx", r), sprintf("%.2fx", r)))
md_table <- function(header, rows) {
  c(paste0("| ", paste(header, collapse = " | "), " |"),
    paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"),
    vapply(rows, function(r) paste0("| ", paste(r, collapse = " | "), " |"), ""))
}

out <- character()
emit <- function(...) out <<- c(out, ...)

# --- header ------------------------------------------------------------------
cpu <- tryCatch({
  l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  sub(".*:\\s*", "", l[1])
}, error = function(e) "unknown")
peers <- read_tsv("peers.tsv")
outcome <- read_tsv("outcome.tsv")
norb_version <- tryCatch(as.character(utils::packageVersion("norbIPC")), error = function(e) "not installed")

emit("# norbIPC benchmarks", "",
     sprintf("Run of %s, %s mode%s. Machine: **%d cores** (%s), %s, Linux %s.",
             format(Sys.time(), "%Y-%m-%d %H:%M"), if (quick) "quick" else "full",
             if (length(elapsed) && !is.na(elapsed)) sprintf(", %.0f s in all", elapsed) else "",
             parallel::detectCores(), cpu, R.version.string, Sys.info()[["release"]]),
     "",
     "Every figure is the median of the repetitions in the CSV beside this file (each benchmark warms up first);",
     "ratios are *peer time / norbIPC time*, so a ratio above 1 means norbIPC is that many times faster.",
     "Regenerate with `make bench` (about 17 minutes) or `make bench-quick` (about three minutes, fewer and shorter repetitions).",
     "",
     sprintf("Versions: norbIPC %s; %s.", norb_version,
             paste(vapply(peers, function(r) if (r[2] == "NA") sprintf("%s **not installed** (%s)", r[1], r[3]) else sprintf("%s %s", r[1], r[2]), ""), collapse = ", ")))
# A note on how this run went, written by hand beside the results.
notes <- file.path(results_dir, "notes.md")
if (file.exists(notes)) emit("", readLines(notes))
missing <- Filter(function(r) r[2] == "NA", peers)
if (length(missing))
  emit("", sprintf("Peers that did not install and are left out: %s.",
                   paste(vapply(missing, `[`, "", 1), collapse = ", ")))
bad <- Filter(function(r) !startsWith(r[2], "done"), outcome)
if (length(bad))
  emit("", vapply(bad, function(r) sprintf("**Benchmark %s %s**; its figures are partial or missing.", r[1], r[2]), ""))
fails <- read_tsv("failures.tsv")
if (length(fails))
  emit("", "Implementations that failed during the run (nothing recorded for them):", "",
       vapply(fails, function(r) sprintf("- %s: %s", r[1], r[2]), ""))

targets <- list()
target <- function(what, goal, value, met, note = "") {
  targets[[length(targets) + 1L]] <<- c(what, goal, value,
    if (is.na(met)) "not measured" else if (met) "met" else "**missed**", note)
}
# A target of "at least `goal` times faster": `ratio` is peer time / norbIPC time.
# A `note` is added to the verdict of a missed target.
target_at_least <- function(what, ratio, goal, goal_text = sprintf(">= %gx", goal),
                            value = fmt_x(ratio), note = "") {
  missed <- !is.na(ratio) && ratio < goal
  target(what, goal_text, value, ratio >= goal,
         if (missed) paste0(sprintf("short by a factor of %.2f", goal / ratio),
                            if (nzchar(note)) paste0("; ", note)) else "")
}
best_of <- function(m, case, impls) {
  v <- vapply(impls, function(i) med(m, case, i), 0)
  if (all(is.na(v))) return(c(impl = NA, us = NA))
  c(impl = impls[which.min(v)], us = min(v, na.rm = TRUE))
}

# --- 1. round trip -------------------------------------------------------------
rt <- medians(read_result("roundtrip"))
if (!is.null(rt)) {
  ref <- "norbIPC (serialize)"
  case <- rt$case[1]
  r0 <- med(rt, case, ref)
  rows <- lapply(seq_len(nrow(rt)), function(i) c(rt$impl[i], fmt_us(rt$median_us[i]),
    sprintf("%s – %s", fmt_us(rt$min_us[i]), fmt_us(rt$max_us[i])),
    sprintf("%d x %d", rt$reps[i], rt$ops[i]), fmt_x(rt$median_us[i] / r0)))
  emit("", "## 1. Tiny-task round trip", "",
       "One worker, one task at a time: submit x, the worker computes x + 1, collect the answer. Time per round trip.", "",
       md_table(c("implementation", "median", "range", "reps x round trips", "vs norbIPC (serialize)"), rows), "",
       "What travels: *norbIPC (serialize)* sends `serialize(x)` and gets `serialize(x + 1)` back; the worker's function",
       "`function(x) x + 1` reached it once, serialized in the queue's environment. *norbIPC (queue only)* sends 8 bytes that",
       "the worker returns unchanged: the queue's own round trip through R, without the serialize/unserialize pairs",
       "(together about 12 µs on either side's R code here). mirai sends the expression `x + 1` with x (`mirai(x + 1, x = i)`),",
       "PSOCK the function and x (`clusterCall`), callr the function and its arguments (`r_session$run`), each serialized per call.")
  m <- best_of(rt, case, c("mirai", "mirai (no dispatcher)"))
  n <- med(rt, case, ref)
  ratio <- as.numeric(m[["us"]]) / n
  target_at_least(sprintf("round trip, %s vs %s", ref, m[["impl"]]), ratio, 5, ">= 5x faster",
                  sprintf("%s vs %s: %s", fmt_us(n), fmt_us(as.numeric(m[["us"]])), fmt_x(ratio)))
  for (v in c("norbIPC (queue only)", "norbIPC (serialize)")) {
    n <- med(rt, case, v)
    target(sprintf("round trip, %s, absolute", v), "< 20 µs", fmt_us(n), n < 20,
           if (!is.na(n) && n >= 20) sprintf("%.1fx over", n / 20) else "")
  }
}

# --- 2. throughput -----------------------------------------------------------
tp <- medians(read_result("throughput"))
if (!is.null(tp)) {
  work <- read_tsv("throughput_work.tsv")
  work_iter <- if (length(work)) work[[1]][2] else "?"
  cases <- unique(tp$case[!startsWith(tp$case, "startup")])
  impls <- unique(tp$impl)
  rows <- list()
  for (cs in cases) {
    ref <- med(tp, cs, "norbIPC (serialize)")
    for (im in impls) {
      v <- med(tp, cs, im)
      if (is.na(v)) next
      rows[[length(rows) + 1L]] <- c(cs, im, sprintf("%.0f", 1e6 / v),
        sprintf("%.3f s", med(tp, cs, im, "median_s")), fmt_x(v / ref),
        as.character(med(tp, cs, im, "reps")))
    }
  }
  emit("", "## 2. Tiny-task throughput", "",
       sprintf("All tasks submitted at once, results collected in any order. The ~10 µs task is a counted loop of %s iterations", work_iter),
       "(calibrated in the master to about 10 µs per call) returning x + 1. norbIPC's queue is created with one slot per task",
       "(queue_length = tasks + 16, 256 MiB segment), so every task is enqueued before the first result is collected;",
       "the same function reaches each worker once in the queue's environment and each task carries `serialize(x)`.",
       "mirai_map, parLapply, clusterApplyLB, mclapply and future_lapply get the function and the list of x.", "",
       md_table(c("workload", "implementation", "tasks/s", "median wall", "vs norbIPC (serialize)", "reps"), rows))
  st <- tp[startsWith(tp$case, "startup"), ]
  if (nrow(st)) {
    srows <- lapply(seq_len(nrow(st)), function(i) c(st$case[i], st$impl[i],
      sprintf("%.3f s", st$median_s[i]), as.character(st$reps[i])))
    emit("", "Worker start-up, timed apart from the work (from nothing to a pool whose every worker is ready; mclapply forks inside each call and has none):", "",
         md_table(c("pool", "implementation", "median start-up", "samples"), srows))
  }
  for (cs in cases[grepl("4 workers", cases)]) {
    v <- "norbIPC (serialize)"
    n <- med(tp, cs, v)
    m <- best_of(tp, cs, c("mirai", "mirai (no dispatcher)"))
    target_at_least(sprintf("throughput %s, %s vs %s", cs, v, m[["impl"]]),
                    as.numeric(m[["us"]]) / n, 3)
    target_at_least(sprintf("throughput %s, %s vs PSOCK clusterApplyLB", cs, v),
                    med(tp, cs, "PSOCK clusterApplyLB") / n, 10)
  }
}

# --- 3. payload --------------------------------------------------------------
pl <- medians(read_result("payload"))
if (!is.null(pl)) {
  cases <- unique(pl$case)
  impls <- unique(pl$impl)
  rows <- lapply(cases, function(cs) {
    fl <- med(pl, cs, "floor: two copies")
    c(sub(" round trip", "", cs), vapply(impls, function(im) fmt_us(med(pl, cs, im)), ""),
      fmt_x(med(pl, cs, "norbIPC in-line") / fl), fmt_x(med(pl, cs, "norbIPC spilled") / fl))
  })
  emit("", "## 3. Payload round trip", "",
       "A RAW vector sent to one worker and returned unchanged; median time per round trip. norbIPC moves the bytes as they",
       "are (in-line: file_threshold above 64 MiB and a segment of three times that; spilled: file_threshold 512 bytes, spill",
       "files under the R session's temporary directory). mirai and PSOCK serialize the vector (a header plus the bytes).",
       "The floor is two plain copies of the same bytes in the master (two R duplicates, each allocating its vector).", "",
       md_table(c("payload", impls, "in-line / floor", "spilled / floor"), rows))
  for (v in c("norbIPC in-line", "norbIPC spilled")) {
    cs <- "8 MiB round trip"
    m <- best_of(pl, cs, c("mirai", "mirai (no dispatcher)"))
    target_at_least(sprintf("8 MiB round trip, %s vs %s", v, m[["impl"]]),
                    as.numeric(m[["us"]]) / med(pl, cs, v), 5, ">= 5x faster")
    for (cs in cases) {
      f <- med(pl, cs, v) / med(pl, cs, "floor: two copies")
      target(sprintf("%s, %s vs two-copy floor", cs, v), "<= 4x floor", fmt_x(f), f <= 4,
             if (!is.na(f) && f > 4) sprintf("%.2fx over the target", f / 4) else "")
    }
  }
}

# --- 4. primitives -----------------------------------------------------------
pr <- medians(read_result("primitives"))
if (!is.null(pr)) {
  cases <- unique(pr$case)
  impls <- unique(pr$impl)
  rows <- lapply(cases, function(cs) {
    n <- med(pr, cs, "norbIPC")
    peers_here <- setdiff(impls[!is.na(vapply(impls, function(i) med(pr, cs, i), 0))], c("norbIPC", "norbIPC (recursive mutex)"))
    best <- if (length(peers_here)) min(vapply(peers_here, function(i) med(pr, cs, i), 0)) else NA
    c(cs, vapply(impls, function(im) fmt_us(med(pr, cs, im)), ""), fmt_x(best / n))
  })
  emit("", "## 4. Named primitives", "",
       "Time per operation within one process (lock then unlock; post then waitTry; send then receive of a 100-byte message),",
       "and per round trip between two processes: *lock hand-off* takes three mutexes hand over hand around a ring, the partner",
       "one step behind, so every step waits for the other process (a round trip is one step of each); *post/wait ping-pong*",
       "posts the partner's semaphore and waits on its own; *send/receive ping-pong* sends 100 bytes and receives them back.",
       "norbIPC sends a RAW vector of 100 bytes, interprocess a string of 100 characters (its queues carry strings).",
       "synchronicity and filelock have no semaphores or message queues.", "",
       md_table(c("operation", impls, "fastest peer / norbIPC"), rows))
  for (cs in cases) {
    n <- med(pr, cs, "norbIPC")
    for (im in setdiff(impls, c("norbIPC", "norbIPC (recursive mutex)"))) {
      p <- med(pr, cs, im)
      if (is.na(p)) next
      target(sprintf("%s vs %s", cs, im), "no slower", fmt_x(p / n), n <= p,
             if (n > p) sprintf("%.2fx slower", n / p) else "")
    }
  }
}

# --- 5. the pool and pool_map -------------------------------------------------
mp <- medians(read_result("map"))
if (!is.null(mp)) {
  emit("", "## 5. The pool and pool_map", "",
       "`bench/map.R`: every pool is started outside the timing and warmed up with one untimed run first; ratios are",
       "*peer time / pool_map time* (above 1: pool_map is faster). The ~10 µs and ~5 ms tasks are counted loops calibrated",
       "in the master; every implementation gets the function and the list of x.")
  tbl <- function(cases, ref) {
    rows <- list()
    for (cs in cases) {
      r0 <- med(mp, cs, ref)
      for (im in unique(mp$impl[mp$case == cs])) {
        v <- med(mp, cs, im)
        rows[[length(rows) + 1L]] <- c(cs, im, fmt_us(v), sprintf("%.4f s", med(mp, cs, im, "median_s")),
                                       fmt_x(v / r0), as.character(med(mp, cs, im, "reps")))
      }
    }
    md_table(c("case", "implementation", "per element", "median wall", sprintf("vs %s", ref), "reps"), rows)
  }
  rt_case <- "one tiny object, 1 worker"
  if (any(mp$case == rt_case)) {
    emit("", "### One tiny object", "", "One element at a time through one worker: submit x, get x + 1 back.", "",
         tbl(rt_case, "norbIPC pool_map (1 element)"), "",
         "*pool routines* is the native path alone: one `.Call` serializes the task (the function and x) straight into a",
         "slot and posts it, one `.Call` waits for the reply and unserializes it straight out of its slot; in the worker the",
         "C++ loop takes the task and calls one R handler that evaluates `fun(x)` inside `tryCatch`. *.pool_submit +",
         "`.pool_poll`* adds the R bookkeeping of the internal interface (the store of results, the check for dead",
         "workers). *pool_map (1 element)* adds what a map does once per call in R: checking arguments, finding the",
         "globals (kept per function), comparing the map's environment with the last one sent, cutting chunks, ordering",
         "relayed conditions and placing results; in the worker, the chunk runner installs its calling handlers",
         "(warnings, messages, errors) once per chunk. At about 2 µs per R closure call on this machine, these fixed",
         "costs are what separates a one-element map from the routines' round trip.")
    call_rt <- med(mp, rt_case, "norbIPC pool_submit + pool_value")
    one_rt <- med(mp, rt_case, "norbIPC pool_map (1 element)")
    target_at_least("1. pool_value(pool_submit()) vs PSOCK clusterCall",
                    med(mp, rt_case, "PSOCK clusterCall") / call_rt, 10)
    target_at_least("1. pool_value(pool_submit()) vs mirai (no dispatcher)",
                    med(mp, rt_case, "mirai") / call_rt, 20)
    target_at_least("1. pool_map (1 element) vs PSOCK clusterCall",
                    med(mp, rt_case, "PSOCK clusterCall") / one_rt, 5)
    best_rt <- min(vapply(c("norbIPC pool_map (1 element)", "norbIPC .pool_submit + .pool_poll",
                            "norbIPC pool_submit + pool_value",
                            "norbIPC pool routines (submit + collect)"), function(i) med(mp, rt_case, i), 0), na.rm = TRUE)
    target("1. one tiny object, round trip (best norbIPC path)", "<= 15 µs", fmt_us(best_rt), best_rt <= 15,
           if (best_rt > 15) sprintf("%.1fx over", best_rt / 15) else "")
  }
  map_cases <- unique(mp$case[grepl(" x ", mp$case) & !startsWith(mp$case, "chunking")])
  if (length(map_cases)) {
    emit("", "### Maps", "", tbl(map_cases, "norbIPC pool_map"))
    for (cs in map_cases[grepl("x \\(x \\+ 1\\), [0-9] workers", map_cases)]) {
      n <- med(mp, cs, "norbIPC pool_map")
      target_at_least(sprintf("2. %s, pool_map vs mclapply (prescheduled)", cs), med(mp, cs, "mclapply (prescheduled)") / n, 3)
      target_at_least(sprintf("2. %s, pool_map vs parLapply", cs), med(mp, cs, "PSOCK parLapply") / n, 10)
      target_at_least(sprintf("2. %s, pool_map vs mirai_map", cs), med(mp, cs, "mirai_map") / n, 20)
    }
    for (cs in map_cases[grepl("x tiny \\(v \\+ 1\\), 4 workers", map_cases)]) {
      n <- med(mp, cs, "norbIPC pool_map")
      target_at_least(sprintf("2. %s, pool_map vs mclapply(mc.cores = 4)", cs),
                      med(mp, cs, "mclapply (prescheduled)") / n, 1.5)
      target_at_least(sprintf("2. %s, pool_map vs lapply", cs), med(mp, cs, "lapply (sequential)") / n, 1,
                      "ahead of lapply")
    }
    for (cs in map_cases[grepl("~", map_cases) & grepl("workers", map_cases)]) {
      n <- min(med(mp, cs, "norbIPC pool_map"), med(mp, cs, "norbIPC pool_map (fork)"), na.rm = TRUE)
      peers_here <- setdiff(unique(mp$impl[mp$case == cs]), c("norbIPC pool_map", "norbIPC pool_map (fork)"))
      best <- min(vapply(peers_here, function(i) med(mp, cs, i), 0), na.rm = TRUE)
      target_at_least(sprintf("3. %s, best pool_map vs fastest peer", cs), best / n, 1, "ahead of every peer")
    }
    for (cs in map_cases[grepl("~5ms, 4 workers", map_cases)]) {
      seq_case <- sub(", 4 workers", "", cs)
      ideal <- med(mp, seq_case, "lapply (sequential)") / 4
      for (im in c("norbIPC pool_map", "norbIPC pool_map (fork)")) {
        eff <- ideal / med(mp, cs, im)
        target(sprintf("3. %s, %s: share of the ideal speed-up", cs, im), ">= 90%",
               sprintf("%.0f%%", 100 * eff), eff >= 0.9,
               if (!is.na(eff) && eff < 0.9) sprintf("%.0f points short", 100 * (0.9 - eff)) else "")
      }
    }
  }
  big_cases <- unique(mp$case[grepl("data frame", mp$case)])
  if (length(big_cases)) {
    emit("", "### A large data frame in `...`", "",
         "Every element reads the data frame. Each timed map gets a data frame of its own (one value changed outside the",
         "timing), so nothing sent before can be reused; *again* maps the very same data a second time, which pool_map",
         "does not send again (the workers keep the last map's environment: one copy per worker).", "",
         tbl(big_cases, "norbIPC pool_map"))
    for (cs in big_cases) {
      n <- med(mp, cs, "norbIPC pool_map")
      target_at_least(sprintf("4. %s, pool_map vs future_lapply", cs), med(mp, cs, "future_lapply") / n, 5)
      target_at_least(sprintf("4. %s, pool_map vs parLapply", cs), med(mp, cs, "PSOCK parLapply") / n, 5)
    }
  }
  st_cases <- unique(mp$case[startsWith(mp$case, "startup")])
  if (length(st_cases)) {
    rows <- list()
    for (cs in st_cases) for (im in unique(mp$impl[mp$case == cs]))
      rows[[length(rows) + 1L]] <- c(cs, im, sprintf("%.3f s", med(mp, cs, im, "median_s")),
                                     as.character(med(mp, cs, im, "reps")))
    emit("", "### Start-up", "", "From nothing to every worker waiting for tasks.", "",
         md_table(c("pool", "implementation", "median", "samples"), rows))
    cs <- "startup, 4 workers"
    v <- med(mp, cs, "norbIPC pool_start", "median_s")
    target("5. pool_start(4), Rscript workers", "<= 0.3 s", sprintf("%.3f s", v), v <= 0.3)
    v <- med(mp, cs, "norbIPC pool_start (fork)", "median_s")
    target("5. pool_start(4, fork = TRUE)", "<= 50 ms", sprintf("%.1f ms", v * 1000), v <= 0.05)
  }
  ch_cases <- unique(mp$case[startsWith(mp$case, "chunking")])
  if (length(ch_cases)) {
    emit("", "### Chunking", "",
         "The same maps on 4 Rscript workers with the default chunks (a first round of half of each worker's share, then",
         "quarter shares) and with equal chunks of `ceiling(n / (k * workers))` for k chunks per worker.", "",
         tbl(ch_cases, "default (decreasing sizes)"))
  }
}

# --- 6. large read-only data ------------------------------------------------
sh <- read_result("share")
if (!is.null(sh)) {
  ref <- "norbIPC share + pool_map"
  impls <- unique(sh$impl)
  agg <- function(impl, col) median(sh[[col]][sh$impl == impl])
  t0 <- if (ref %in% impls) agg(ref, "seconds") else NA
  mb <- sh$matrix_mb[1]
  fmt_mb <- function(v) ifelse(is.na(v), "–", ifelse(abs(v) >= 1024, sprintf("%.2f GB", v / 1024), sprintf("%.0f MB", v)))
  rows <- lapply(impls, function(im) c(im, sprintf("%.2f s", agg(im, "seconds")),
    fmt_mb(agg(im, "mem_added_mb")), fmt_mb(agg(im, "mem_after_mb")),
    fmt_mb(agg(im, "mem_after_shmem_mb")), fmt_mb(agg(im, "mem_after_anon_mb")),
    sprintf("%d", sum(sh$impl == im)), fmt_x(agg(im, "seconds") / t0)))
  emit("", "## 6. Large read-only data for every worker", "",
       sprintf("A %s double matrix made available to %s, then colSums over %s; one task per block.", fmt_mb(mb),
               sub(".*, ", "", sh$case[1]), sub(", .*", "", sub("colSums over ", "", sh$case[1]))),
       "The time is the whole job (making the data available included; workers started before and counted in the baseline).",
       "Memory added: the sum of the proportional set sizes (Pss) of the master and the processes it started, peak while",
       "the job runs (sampled every 50 ms) and right after it, minus the sum before; the last is split into shared memory",
       "(Pss_Shmem: the shared segment) and anonymous memory (Pss_Anon: R heaps). mclapply forks, the copy-on-write floor.",
       "", md_table(c("implementation", "time", "memory added (peak)", "memory added (after)", "of which shared",
                      "of which anonymous", "reps", "time / norbIPC"), rows))
  ops <- file.path(results_dir, "share_ops.csv")
  if (file.exists(ops)) {
    o <- utils::read.csv(ops, stringsAsFactors = FALSE)
    emit("", sprintf("Cost of operations on a shared %.0f MB matrix in a worker (anonymous memory the worker added):", o$shared_mb[1]), "",
         md_table(c("operation", "memory added", "result", "shared vector changed", "sent afterwards by norbIPC"),
                  lapply(seq_len(nrow(o)), function(i) c(sprintf("`%s`", o$operation[i]), sprintf("%.1f MB", o$memory_added_mb[i]),
                    sprintf("%.1f MB", o$result_mb[i]), if (o$x_changed[i]) "yes" else "no",
                    sprintf("%d bytes", o$x_sent_bytes[i])))))
  }
  copying <- setdiff(impls, c(ref, grep("mclapply", impls, value = TRUE)))
  if (!is.na(t0)) {
    added <- agg(ref, "mem_added_mb")
    target(sprintf("memory added, %s of data to the workers", fmt_mb(mb)), sprintf("<= %s", fmt_mb(1.1 * mb)),
           fmt_mb(added), added <= 1.1 * mb,
           if (added > 1.1 * mb) sprintf(paste("%s of it shared pages (the data, once), %s the workers' R heaps:",
                                               "garbage of the block copies x[, j] not collected yet"),
                                         fmt_mb(agg(ref, "mem_after_shmem_mb")), fmt_mb(agg(ref, "mem_after_anon_mb"))) else "")
    if (length(copying)) {
      times <- vapply(copying, function(im) agg(im, "seconds"), 0)
      target_at_least(sprintf("large read-only data, vs fastest copying peer (%s)", copying[which.min(times)]),
                      min(times) / t0, 5)
    }
  }
}

# --- 7. future and foreach front ends ----------------------------------------
fe <- medians(read_result("frontends"))
if (!is.null(fe)) {
  rows <- list()
  for (cs in unique(fe$case)) {
    ours <- fe$impl[fe$case == cs & startsWith(fe$impl, "norbIPC")][1]
    ref <- med(fe, cs, ours)
    for (im in fe$impl[fe$case == cs]) {
      rows[[length(rows) + 1L]] <- c(cs, im, fmt_us(med(fe, cs, im)),
        sprintf("%.3f s", med(fe, cs, im, "median_s")), fmt_x(med(fe, cs, im) / ref),
        as.character(med(fe, cs, im, "reps")))
    }
  }
  emit("", "## 7. future and foreach front ends", "",
       "4 workers for every backend, started outside the timing. `future_lapply` with its default chunking (one future",
       "per worker); the 5 ms elements sleep, so that the figure is the scheduling and not the load of the machine.",
       "`foreach(..., .combine = c) %dopar% (i + 1)`. *sequential (floor)* and *doSEQ (floor)* run the same call",
       "without workers: what future.apply or foreach cost in the master alone, which no backend can go below.", "",
       md_table(c("workload", "implementation", "per element", "median wall", "vs norbIPC", "reps"), rows))
  ft <- unique(fe$case[startsWith(fe$case, "future_lapply")])
  for (cs in ft) {
    n <- med(fe, cs, "norbIPC shm_multisession")
    tiny <- grepl("x + 1", cs, fixed = TRUE)
    for (peer in c("multisession", "mirai_multisession")) {
      p <- med(fe, cs, peer)
      if (is.na(p)) next
      if (tiny) {
        goal <- if (peer == "multisession") 3 else 2
        floor_x <- p / med(fe, cs, "sequential (floor)")
        target_at_least(sprintf("%s, shm_multisession vs %s", cs, peer), p / n, goal,
                        note = sprintf("the floor itself is only %s faster than %s", fmt_x(floor_x), peer))
      } else {
        target(sprintf("%s, shm_multisession vs %s", cs, peer), "no slower", fmt_x(p / n), n <= p,
               if (n > p) sprintf("%.2fx slower", n / p) else "")
      }
    }
  }
  cs <- unique(fe$case[startsWith(fe$case, "foreach")])
  for (c1 in cs) {
    n <- med(fe, c1, "norbIPC registerDoNorb")
    target_at_least(sprintf("%s, doNorb vs doParallel PSOCK", c1), med(fe, c1, "doParallel PSOCK") / n, 10)
    target_at_least(sprintf("%s, doNorb vs doFuture multisession", c1), med(fe, c1, "doFuture multisession") / n, 3)
  }
}

# --- 8. named pools and the CPU budget ------------------------------------------
nm <- medians(read_result("named"))
if (!is.null(nm)) {
  rows <- list()
  for (cs in unique(nm$case)) {
    impls <- nm$impl[nm$case == cs]
    ref <- med(nm, cs, impls[1])
    for (im in impls) {
      rows[[length(rows) + 1L]] <- c(cs, im, fmt_us(med(nm, cs, im)), fmt_x(med(nm, cs, im) / ref),
                                     as.character(med(nm, cs, im, "reps")))
    }
  }
  emit("", "## 8. Named pools and the CPU budget", "",
       "`bench/named.R`: a named pool of 4 workers mapped from its owner and from a session attached to it (the same",
       "workers; each session has its own queue, which the workers serve in turn), and tiny maps on pools with and",
       "without `budget = TRUE` (a token per chunk); ratios are *time / the first row's time*.", "",
       md_table(c("workload", "implementation", "per element", "vs first", "reps"), rows))
  tiny <- unique(nm$case[grepl("4 workers$", nm$case)])[1]
  a <- med(nm, tiny, "session attached to it") / med(nm, tiny, "owner of a named pool")
  target("8. attached session vs owner, tiny map", "<= 1.2x", fmt_x(a), !is.na(a) && a <= 1.2)
}

# --- 9. the mirai engine ------------------------------------------------------
en <- medians(read_result("engine"))
if (!is.null(en)) {
  rows <- list()
  for (cs in unique(en$case)) for (im in en$impl[en$case == cs]) {
    v <- med(en, cs, im)
    rows[[length(rows) + 1L]] <- c(cs, im, if (startsWith(cs, "daemon anonymous MB")) sprintf("%.0f MB", v) else fmt_us(v))
  }
  emit("", "## 9. pool_map on mirai's daemons", "",
       "`bench/engine.R`: 4 local daemons (`mirai::daemons(4)`), `pool_start(engine = \"mirai\")` on them. The ~1 ms",
       "elements are counted loops; *env* compares a map's environment sent with every chunk against once per daemon",
       "(`mirai::everywhere()`); *100 MB* reads a shared vector on each daemon, and the rows *MB added* give the",
       "anonymous memory the map added to a fresh daemon.", "",
       md_table(c("case", "implementation", "per element"), rows))
  cs <- "1000 x 1 ms"
  n <- med(en, cs, "norbIPC pool_map (mirai engine)")
  target(sprintf("9. %s, mirai engine vs mirai_map", cs), "within 10%", fmt_x(med(en, cs, "mirai_map") / n),
         !is.na(n) && n <= 1.1 * med(en, cs, "mirai_map"))
}

# --- 10. the pool's routes ---------------------------------------------------
source(file.path(bench_dir, "report_routes.R"), local = TRUE)
routes_section()

# --- targets -----------------------------------------------------------------
if (length(targets)) {
  emit("", "## Targets", "",
       md_table(c("figure", "target", "measured", "verdict", "note"), targets))
  missed <- vapply(targets, function(t) t[4] == "**missed**", TRUE)
  emit("", sprintf("%d of %d targets met.", sum(!missed), length(targets)))
  if (any(missed)) emit("", "### Where the missed targets lose their time", "",
    "The figures behind this reading are in \"Where the time goes\" below.", "",
    "- *Tiny round trip with serialize, absolute*: the queue's own share is the *queue only* line; the rest is",
    "  serialize() and unserialize() of x and x + 1 in the two processes, R code outside the queue.",
    "- *Throughput against clusterApplyLB*: the master is the bottleneck, not the workers. For every task it",
    "  calls serialize, enqueue, waitResult, getId, getResultData, unserialize and discardResult: the queue calls",
    "  alone cost the sum in the one-process table, and more while the workers take the same lock and cache",
    "  lines. parLapply and mclapply (prescheduled) are faster still because they send one chunk per worker instead",
    "  of one message per task. Closing the gap would need routines that enqueue and collect many tasks per call.",
    "- *8 MiB against mirai*: five times mirai's time is below the two-copy floor. A round trip copies the bytes",
    "  four times (master's vector to the segment, segment to the worker's new vector, and back the same way) and",
    "  allocates two fresh R vectors, whose first touch costs page faults.",
    "- *1 KiB and 64 KiB against the floor*: the fixed cost of a round trip (the *queue only* line: R calls in",
    "  both processes and two hand-offs) is many times the cost of copying so few bytes twice.",
    "- *1 MiB against the floor*, where it misses: in one process the same path stays within about 1.5x the floor",
    "  (the payload table below); between two processes the bytes are read from another core's cache, and each",
    "  fresh vector's first touch costs page faults.",
    "- *Spilled payloads*: every spill file costs a create, a write and a close on one side and an open, fstat,",
    "  mmap, close, munmap and unlink on the other, twice per round trip. With the default threshold (64 KiB)",
    "  payloads this small are never spilled; this run forces it with a threshold of 512 bytes.",
    "- *future_lapply over tiny elements*: the time goes to future.apply and future in the master (globals search,",
    "  one future per worker with its evaluation data) and to future's evaluator in the worker (about 2.5 ms per",
    "  future): *sequential (floor)* runs the same call with no worker at all and is itself less than 3x",
    "  multisession and 2x mirai_multisession. Over that floor come future's evaluator in each worker and the",
    "  futures being created one after another in the master; the pool's own trip is about 0.3 ms per future.",
    "  The targets would need a cheaper future.apply and future, not a faster backend.",
    "- *future_lapply over 5 ms elements against mirai_multisession*: both are at the same time within noise;",
    "  the elements sleep, and both backends reach the default chunking's limit (the slowest of four chunks).")
}
pool_missed <- vapply(targets, function(t) t[4] == "**missed**" && grepl("^[1-5]\\. ", t[1]), TRUE)
if (length(targets) && any(pool_missed)) emit("", "### Where the pool's missed targets lose their time", "",
  "- *1. One tiny object*: the best path is the pool routines' round trip (section 5). Its parts, measured one by one",
  "  in one process: serializing the task with its function (about 5 µs), unserializing it in the worker (about",
  "  10 µs, most of it the closure), the worker's R handler with its `tryCatch` and `do.call` (15 to 20 µs), then the",
  "  reply back. A one-element `pool_map` adds its R bookkeeping in the master (argument checks, globals, the",
  "  environment check, chunking, the result table), at about 2 µs per R closure call here. Closing the gap needs a",
  "  task that carries only x (the function already in the workers, as a map's is), the per-task protection done",
  "  in C rather than by an R `tryCatch`, and one routine that submits, waits and collects in one call.",
  "- *2. Against parLapply on 2 workers*: parLapply sends two chunks and runs one `lapply` per worker; pool_map",
  "  sends about eight and pays its per-chunk costs in R on both sides (the chunk runner's handlers, the result",
  "  table). The remaining cost is per element in the workers (one R closure call each), the same for both.",
  "- *3. Share of the ideal speed-up*: figures of the ~5 ms case move by 20 points or more between runs on this",
  "  shared machine (other test and benchmark runs use its cores meanwhile); the Rscript and forked pools run the",
  "  same code.",
  "- *4. The 100 MB data frame*: pool_map places the data frame once in shared memory (its columns are large",
  "  enough: see `?pool_map`), so no worker unserializes a copy; what is left is writing the 100 MB into the",
  "  segment (the kernel allocating its pages, then one copy) and the map's own costs. On 2 workers the peers'",
  "  cost is only two copies, which is why the factor there is the smallest.",
  "- *5. Start-up*: an Rscript worker is ready when R has started and loaded norbIPC (about 0.2 s here, more",
  "  while the machine is busy); the four start in parallel. A forked pool is ready in about 20 ms: creating the",
  "  segment and the forks.")
prof <- file.path(results_dir, "profile.md")
if (file.exists(prof)) emit("", readLines(prof))
writeLines(out, file.path(results_dir, "summary.md"))
message("wrote ", file.path(results_dir, "summary.md"))

# --- plots -------------------------------------------------------------------
palette_for <- function(impls) {
  cols <- grDevices::hcl.colors(max(3L, length(impls)), "Dark 3")[seq_along(impls)]
  cols[startsWith(impls, "norbIPC")] <- c("#b2182b", "#ef8a62", "#fddbc7")[seq_len(sum(startsWith(impls, "norbIPC")))]
  cols[impls == "floor: two copies"] <- "grey40"
  stats::setNames(cols, impls)
}
open_png <- function(name, width = 1100, height = 700) {
  grDevices::png(file.path(results_dir, paste0(name, ".png")), width = width, height = height, res = 110)
}
subtitle <- sprintf("%d cores; median of repetitions (points: every repetition)", parallel::detectCores())

plot_bars <- function(d, m, title, ylab, value = function(x) x, per_case_note = NULL) {
  cases <- unique(m$case); impls <- unique(m$impl); cols <- palette_for(impls)
  mat <- sapply(cases, function(cs) vapply(impls, function(im) value(med(m, cs, im)), 0))
  mat <- matrix(mat, nrow = length(impls), dimnames = list(impls, cases))
  op <- par(mar = c(6, 5, 4, 13)); on.exit(par(op))
  rng <- range(c(mat, value(d$us_per_op)), na.rm = TRUE)
  labels <- vapply(cases, function(cs) paste(strwrap(cs, 18), collapse = "\n"), "")
  bp <- barplot(mat, beside = TRUE, log = "y", col = cols, border = NA, las = 1,
                names.arg = labels, ylim = c(rng[1] / 2, rng[2] * 2), ylab = ylab,
                main = title, cex.names = 0.75)
  mtext(subtitle, side = 3, line = 0.3, cex = 0.8)
  for (j in seq_along(cases)) for (i in seq_along(impls)) {
    v <- value(d$us_per_op[d$case == cases[j] & d$impl == impls[i]])
    if (length(v)) points(rep(bp[i, j], length(v)), v, pch = 16, cex = 0.5)
  }
  legend(par("usr")[2], 10^par("usr")[4], legend = impls, fill = cols, border = NA,
         cex = 0.75, bty = "n", xpd = TRUE)
}

if (!is.null(rt)) {
  d <- read_result("roundtrip")
  open_png("roundtrip")
  plot_bars(d, rt, "Tiny-task round trip (x + 1, one worker)", "µs per round trip (log)")
  dev.off()
}
if (!is.null(tp)) {
  d <- read_result("throughput")
  open_png("throughput", width = 1400, height = 800)
  par(mfrow = c(1, 2))
  w <- !startsWith(tp$case, "startup")
  plot_bars(d[!startsWith(d$case, "startup"), ], tp[w, ], "Tiny-task throughput",
            "tasks per second (log)", value = function(us) 1e6 / us)
  s <- tp[!w, ]
  if (nrow(s)) {
    s$median_us <- s$median_s * 1e6; ds <- d[startsWith(d$case, "startup"), ]
    ds$us_per_op <- ds$seconds * 1e6
    plot_bars(ds, s, "Worker start-up", "seconds to a ready pool (log)", value = function(us) us / 1e6)
  }
  dev.off()
}
if (!is.null(pl)) {
  d <- read_result("payload")
  open_png("payload")
  impls <- unique(pl$impl); cols <- palette_for(impls)
  sizes <- c(`1 KiB` = 1, `64 KiB` = 64, `1 MiB` = 1024, `8 MiB` = 8192, `64 MiB` = 65536)
  xs <- sizes[sub(" round trip", "", unique(pl$case))]
  op <- par(mar = c(5, 5, 4, 1))
  plot(range(xs), range(pl$median_us / 1000, na.rm = TRUE) * c(0.5, 2), log = "xy", type = "n",
       xaxt = "n", xlab = "payload", ylab = "ms per round trip (log)",
       main = "Payload round trip (RAW vector to one worker and back)")
  axis(1, at = xs, labels = names(xs))
  mtext(subtitle, side = 3, line = 0.3, cex = 0.8)
  for (im in impls) {
    y <- vapply(unique(pl$case), function(cs) med(pl, cs, im), 0) / 1000
    lines(xs, y, col = cols[[im]], lwd = 2, lty = if (startsWith(im, "floor")) 2 else 1)
    points(xs, y, col = cols[[im]], pch = 16)
    for (cs in unique(pl$case)) {
      v <- d$us_per_op[d$case == cs & d$impl == im] / 1000
      points(rep(xs[sub(" round trip", "", cs)], length(v)), v, col = cols[[im]], pch = 1, cex = 0.5)
    }
  }
  legend("topleft", legend = impls, col = cols, lwd = 2, bty = "n", cex = 0.8)
  par(op)
  dev.off()
}
if (!is.null(fe)) {
  d <- read_result("frontends")
  open_png("frontends", width = 1300, height = 800)
  plot_bars(d, fe, "future and foreach front ends (4 workers)", "µs per element (log)")
  dev.off()
}
if (!is.null(pr)) {
  d <- read_result("primitives")
  open_png("primitives", width = 1300, height = 800)
  plot_bars(d, pr, "Named primitives", "µs per operation or round trip (log)")
  dev.off()
}
routes_plot()
message("wrote the plots")
