# pool_map on mirai's daemons (pool_start(engine = "mirai")) against
# mirai's own mirai_map on the same local daemons, and the ways a map's
# environment and shared data reach them.
#
#   1ms        1,000 elements of ~1 ms: pool_map on the mirai pool,
#              mirai_map on the same daemons, pool_map on a shm pool
#   env        a map with a 4 MB global on the mirai pool: the environment
#              with every chunk (inline) against once per daemon through
#              mirai::everywhere()
#   shared     a 100 MB shared vector read by every element (sum) on local
#              daemons: by reference (mapped in place) against the same
#              data as an ordinary argument of mirai_map (copied); the
#              anonymous memory the map added to a daemon is recorded in
#              the rows "daemon anonymous MB added" (us_per_op = MB)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
rec <- new_recorder("engine")
if (!have_pkg("mirai")) {
  say("mirai is not installed: nothing to measure")
  rec$save()
  quit(save = "no")
}
daemons_n <- 4L
reps <- settings$reps
n_elems <- 1000L

cal <- calibrate_work()
work1ms <- make_work(as.integer(cal$iters * 100))
say(sprintf("1 ms task: %d iterations", as.integer(cal$iters * 100)))

# Warm-up, then timed repetitions (bench/common.R).
timed <- function(case, impl, ops, run, k = reps) time_reps(rec, case, impl, ops, run, k)

mirai::daemons(daemons_n)
on.exit(mirai::daemons(0), add = TRUE)
mp <- pool_start(engine = "mirai")
xs <- seq_len(n_elems)
want <- as.list(xs + 1)

timed("1000 x 1 ms", "mirai_map", n_elems, function() {
  out <- mirai::mirai_map(xs, work1ms)[]
  check(identical(out, want), "mirai_map values")
})
timed("1000 x 1 ms", "norbIPC pool_map (mirai engine)", n_elems, function() {
  out <- norbIPC::pool_map(xs, work1ms, .pool = mp)
  check(identical(out, want), "pool_map values")
})
sp <- pool_start(daemons_n)
timed("1000 x 1 ms", "norbIPC pool_map (shm engine)", n_elems, function() {
  out <- norbIPC::pool_map(xs, work1ms, .pool = sp)
  check(identical(out, want), "pool_map values")
})
pool_stop(sp)

# A map's environment: with every chunk, or once per daemon.
g4 <- runif(5e5)
uses_g <- function(x) x + g4[1]
envs <- c("with every chunk (inline)" = Inf, "once per daemon (everywhere)" = 0)
for (form in names(envs)) {
  old <- options(norbIPC.mirai_inline_bytes = envs[[form]], norbIPC.share_threshold = Inf)
  timed("env: 200 x tiny, 4 MB global", form, 200L, function() {
    out <- norbIPC::pool_map(1:200, uses_g, .pool = mp)
    check(identical(out[[3]], 3 + g4[1]), "values")
  })
  options(old)
}

# 100 MB shared: mapped by every daemon in place, or copied to each.
v <- runif(12.5e6)
s <- share(v)
anon_mb <- function() {
  l <- grep("^RssAnon:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", l)) / 1024
}
# Each on fresh daemons: their anonymous memory (memory of their own, not
# the shared pages they map) after the map, less what it was before.
fresh <- function() {
  mirai::daemons(0)
  mirai::daemons(daemons_n)
  max(unlist(mirai::everywhere(anon_mb(), anon_mb = anon_mb)[]))
}
grow <- list()
base <- fresh()
mp <- pool_start(engine = "mirai")
timed("100 MB read by 8 elements", "norbIPC pool_map, share()d (in place)", 8L, function() {
  out <- norbIPC::pool_map(1:8, function(i, s) c(sum(s), anon_mb()), s = s, .pool = mp, .chunk_size = 1)
  grow$shared <<- max(vapply(out, `[`, 1, 2)) - base
})
base <- fresh()
timed("100 MB read by 8 elements", "mirai_map, ordinary argument (copied)", 8L, function() {
  out <- mirai::mirai_map(1:8, function(i, v, anon_mb) c(sum(v), anon_mb()),
                          .args = list(v = v, anon_mb = anon_mb))[]
  grow$copied <<- max(vapply(out, `[`, 1, 2)) - base
})
say(sprintf("daemon anonymous memory added by the map: %.0f MB shared in place, %.0f MB copied",
            grow$shared, grow$copied))
rec$add("daemon anonymous MB added", "norbIPC pool_map, share()d (in place)", grow$shared * 1e-6, 1)
rec$add("daemon anonymous MB added", "mirai_map, ordinary argument (copied)", grow$copied * 1e-6, 1)
pool_stop(mp)
rec$save()
