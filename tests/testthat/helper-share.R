# Fixtures of the shared-data tests.

# The /dev/shm path of a shared vector's segment.
segment_path <- function(s) {
  if (is.data.frame(s)) s <- s[[1]]
  file.path("/dev/shm", norbIPC:::.share_info(s)$segment)
}

# The names of this process's shared-data segments now in /dev/shm.
my_segments <- function() {
  grep(sprintf("^norbshare_%d_", Sys.getpid()), list.files("/dev/shm"), value = TRUE)
}

# Forgets the caller's shared objects and collects them, so that their
# segments go.
drop_shared <- function(..., env = parent.frame()) {
  rm(list = vapply(substitute(list(...))[-1], deparse, ""), envir = env)
  invisible(gc())
}

# The bytes of `x` as norbIPC's own transports serialize it (shared vectors
# as references): sent as an object through a message queue, taken back raw.
reference_bytes <- function(x, max_size = 1e6) {
  name <- test_name("ref")
  q <- mq_create(name, 1, max_size)
  on.exit(mq_destroy(name))
  stopifnot(mq_sendObject(q, x, timeout = 5))
  mq_receive(q, timeout = 5)
}
