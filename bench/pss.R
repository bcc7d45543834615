# Memory of a process and the processes it started: the sum of their
# proportional set sizes (Pss in /proc/PID/smaps_rollup), in MB.
#
# Several peers start their workers in the background through a shell, so
# the workers are handed to init and are no longer descendants of the
# process that started them; they keep its session, though. The family of
# `root` is every process of root's session that started no earlier than
# root.

proc_stat <- function(pid) {
  s <- tryCatch(readLines(sprintf("/proc/%s/stat", pid), warn = FALSE),
                error = function(e) "", warning = function(w) "")
  if (!length(s) || !nzchar(s[1])) return(c(sid = NA, start = NA))
  # Fields after the command name (in parentheses) start with the state;
  # the session is field 6, the start time field 22.
  f <- strsplit(sub("^.*\\) ", "", s[1]), " ")[[1]]
  c(sid = as.numeric(f[4]), start = as.numeric(f[20]))
}

family_pids <- function(root) {
  procs <- list.files("/proc", pattern = "^[0-9]+$")
  me <- proc_stat(root)
  st <- vapply(procs, proc_stat, c(sid = 0, start = 0))
  keep <- !is.na(st["sid", ]) & st["sid", ] == me[["sid"]] & st["start", ] >= me[["start"]]
  as.integer(procs[keep])
}

pss_mb <- function(pid) {
  l <- tryCatch(readLines(sprintf("/proc/%d/smaps_rollup", pid), warn = FALSE),
                error = function(e) character(), warning = function(w) character())
  v <- grep("^Pss:", l, value = TRUE)
  if (!length(v)) return(0)
  as.numeric(sub("^Pss:\\s+(\\d+).*", "\\1", v[1])) / 1024
}

family_pss_mb <- function(root = Sys.getpid(), exclude = integer()) {
  sum(vapply(setdiff(family_pids(root), exclude), pss_mb, 0))
}
