# A norbIPC worker: opens the task queue named on the command line and
# serves it until the queue is shut down. What to compute comes with the
# queue's environment (see set_work() in common.R): a function `f` and the
# codec of the task data.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(norbIPC))

make_step <- function(f, codec) {
  switch(codec,
    serial = function(d) serialize(f(unserialize(d)), NULL, xdr = FALSE),
    bytes = f,
    stop("unknown codec ", codec))
}

serve <- function(q) {
  step <- identity
  repeat {
    task <- queue_dequeue(q)
    if (is.null(task)) break
    env <- queue_getTaskEnv(q, task)
    if (!is.null(env)) {
      env <- unserialize(env)
      step <- make_step(env$f, env$codec)
    }
    if (!queue_returnResult(q, task, step(queue_getTaskData(q, task))))
      break
  }
}

q <- queue_open(args[1])
if (is.null(q)) {
  message("no task queue named ", args[1])
  quit(status = 2)
}
cat("ready\n")
flush(stdout())
serve(q)
queue_release(q)
