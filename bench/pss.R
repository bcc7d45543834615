# Memory of a process and the processes it started: the sum of their
# proportional set sizes (Pss in /proc/PID/smaps_rollup), in MB.
#
# The family of `root`: root, its descendants, and every process of root's
# session that started no earlier than root (with their descendants).
# Several peers start their workers in the background through a shell, so
# the workers are handed to init and are no longer descendants of the
# process that started them; they keep its session. Others (processx) start
# them in a session of their own, as children.

proc_stat <- function(pid) {
  s <- tryCatch(readLines(sprintf("/proc/%s/stat", pid), warn = FALSE),
                error = function(e) "", warning = function(w) "")
  if (!length(s) || !nzchar(s[1])) return(c(ppid = NA_real_, sid = NA_real_, start = NA_real_))
  # Fields after the command name (in parentheses) start with the state;
  # then ppid, pgrp, session; the start time is field 22.
  f <- strsplit(sub("^.*\\) ", "", s[1]), " ")[[1]]
  c(ppid = as.numeric(f[2]), sid = as.numeric(f[4]), start = as.numeric(f[20]))
}

family_pids <- function(root) {
  procs <- list.files("/proc", pattern = "^[0-9]+$")
  me <- proc_stat(root)
  st <- vapply(procs, proc_stat, c(ppid = 0, sid = 0, start = 0))
  pids <- as.integer(procs)
  ok <- !is.na(st["sid", ])
  family <- unique(c(root, pids[ok & st["sid", ] == me[["sid"]] & st["start", ] >= me[["start"]]]))
  repeat {
    more <- setdiff(pids[ok & st["ppid", ] %in% family], family)
    if (!length(more)) break
    family <- c(family, more)
  }
  family
}

# Pss of a process and its parts: shared memory (Pss_Shmem, the segments
# of shared data among them) and anonymous memory (Pss_Anon: R's heap).
pss_parts_mb <- function(pid) {
  l <- tryCatch(readLines(sprintf("/proc/%d/smaps_rollup", pid), warn = FALSE),
                error = function(e) character(), warning = function(w) character())
  get <- function(key) {
    v <- grep(sprintf("^%s:", key), l, value = TRUE)
    if (length(v)) as.numeric(sub("^\\S+\\s+(\\d+).*", "\\1", v[1])) / 1024 else 0
  }
  c(pss = get("Pss"), shmem = get("Pss_Shmem"), anon = get("Pss_Anon"))
}

pss_mb <- function(pid) pss_parts_mb(pid)[["pss"]]

family_pss_parts_mb <- function(root = Sys.getpid(), exclude = integer()) {
  rowSums(vapply(setdiff(family_pids(root), exclude), pss_parts_mb, c(pss = 0, shmem = 0, anon = 0)))
}

family_pss_mb <- function(root = Sys.getpid(), exclude = integer()) {
  family_pss_parts_mb(root, exclude)[["pss"]]
}
