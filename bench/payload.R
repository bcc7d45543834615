# Payload round trip: a RAW vector sent to one worker, which returns it as
# it is. norbIPC passes the bytes as they are, in-line in the shared segment
# or spilled to files; the peers serialize the vector (R's serialization of
# a RAW vector is a short header plus the bytes). The floor is the time of
# two plain copies of the same bytes in this process (two R duplicates,
# each allocating its vector, as a receiving side must).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
rec <- new_recorder("payload")

KiB <- 1024L
MiB <- 1024L^2
sizes <- c(`1 KiB` = KiB, `64 KiB` = 64L * KiB, `1 MiB` = MiB,
           `8 MiB` = 8L * MiB, `64 MiB` = 64L * MiB)
payloads <- lapply(sizes, function(n) rep_len(as.raw(0:250), n))
case_of <- function(s) sprintf("%s round trip", s)
reps <- settings$reps

# Runs `call(x)` for every size: checks one answer, then measures.
sweep <- function(label, call) {
  for (s in names(sizes)) {
    x <- payloads[[s]]
    check(identical(call(x), x), paste(label, s))
    m <- measure(function(k) for (i in seq_len(k)) y <- call(x), reps = reps)
    rec$add(case_of(s), label, m$seconds, m$ops, m$cpu)
  }
}

copy2 <- function(x) {
  y <- x
  y[1L] <- as.raw(1L)   # first copy
  z <- y
  z[1L] <- x[1L]        # second copy
  z
}
attempt("floor", sweep("floor: two copies", compiler::cmpfun(copy2)))

largest <- max(sizes)
norb <- function(label, ...) attempt(label, {
  pool <- start_pool(1L, ...)
  on.exit(stop_pool(pool))
  set_work(pool, identity, "bytes")
  sweep(label, function(x) pool_call(pool, x))
})
# In-line: the threshold admits the largest payload, and the segment holds
# a task and its result of that size at once with room to spare.
norb("norbIPC in-line", file_threshold = largest + KiB,
     shm_size = 3L * largest + 16L * MiB)
# Spilled: every payload above 512 bytes goes through a spill file.
norb("norbIPC spilled", file_threshold = 512L)

with_mirai_daemon(function(label) sweep(label, function(x) mirai::mirai(x, x = x)[]))

attempt("PSOCK", {
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl))
  sweep("PSOCK", function(x) parallel::clusterCall(cl, identity, x)[[1]])
})

rec$save()
