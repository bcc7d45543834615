# Tiny-task round trip: one worker, one task at a time. Each operation
# submits x, has the worker compute x + 1 and collects the answer.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
rec <- new_recorder("roundtrip")
case <- "x + 1, 1 worker"
plus1 <- function(x) x + 1

# norbIPC: the function reaches the worker once, with the queue's
# environment; each task carries only x.
norb_case <- function(label, codec, enc, dec) {
  attempt(label, {
    pool <- start_pool(1L)
    on.exit(stop_pool(pool))
    set_work(pool, plus1, codec)
    m <- measure(function(k) {
      for (i in seq_len(k)) y <- dec(pool_call(pool, enc(i)))
      check(identical(y, k + 1), label)
    })
    rec$add(case, label, m$seconds, m$ops, m$cpu)
  })
}
invisible(norb_case("norbIPC (serialize)", "serial", enc_serial, unserialize))
# The queue's own share: 8 bytes that the worker returns as they are, with
# no encoding on either side.
queue_only <- function(label) {
  pool <- start_pool(1L)
  on.exit(stop_pool(pool))
  set_work(pool, identity, "bytes")
  x <- as.raw(1:8)
  m <- measure(function(k) {
    for (i in seq_len(k)) y <- pool_call(pool, x)
    check(identical(y, x), label)
  })
  rec$add(case, label, m$seconds, m$ops, m$cpu)
}
invisible(attempt("norbIPC (queue only)", queue_only("norbIPC (queue only)")))

with_mirai_daemon(function(label) {
  m <- measure(function(k) {
    for (i in seq_len(k)) y <- mirai::mirai(x + 1, x = i)[]
    check(identical(y, k + 1), label)
  })
  rec$add(case, label, m$seconds, m$ops, m$cpu)
})

attempt("PSOCK", {
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl))
  m <- measure(function(k) {
    for (i in seq_len(k)) y <- parallel::clusterCall(cl, plus1, i)[[1]]
    check(identical(y, k + 1), "PSOCK")
  })
  rec$add(case, "PSOCK", m$seconds, m$ops, m$cpu)
})

if (peer_available("callr")) {
  attempt("callr r_session", {
    rs <- callr::r_session$new()
    on.exit(rs$close())
    m <- measure(function(k) {
      for (i in seq_len(k)) y <- rs$run(plus1, list(x = i))
      check(identical(y, k + 1), "callr r_session")
    }, reps = min(settings$reps, 5L))
    rec$add(case, "callr r_session", m$seconds, m$ops, m$cpu)
  })
}

rec$save()
