test_that(".Call reaches each named-object routine by its R name with its argument count", {
  # R name, number of arguments, and the refusal its first check gives for
  # arguments that are all NULL.
  mutex_name <- "Mutex name must be a string giving the name of the mutex."
  rmutex_name <- "Recursive mutex name must be a string giving the name of the mutex."
  sem_name <- "Semaphore name must be a string giving the name of the semaphore."
  mq_name <- "Message queue name must be a string giving the name of the queue."
  not_mutex <- "Object is not a mutex."
  not_rmutex <- "Object is not a recursive mutex."
  not_sem <- "Object is not a semaphore."
  not_mq <- "Object is not a message queue."
  not_raw <- "Message sent to a message queue must be 'raw' data."
  table <- list(
    list("sem_create", 2, sem_name), list("sem_open", 1, sem_name), list("sem_get", 2, sem_name),
    list("sem_release", 1, not_sem), list("sem_destroy", 1, sem_name), list("sem_wait", 1, not_sem),
    list("sem_waitTry", 1, not_sem), list("sem_post", 1, not_sem),
    list("mutex_create", 1, mutex_name), list("mutex_open", 1, mutex_name),
    list("mutex_get", 1, mutex_name), list("mutex_release", 1, not_mutex),
    list("mutex_destroy", 1, mutex_name), list("mutex_lock", 1, not_mutex),
    list("mutex_lockTry", 1, not_mutex), list("mutex_unlock", 1, not_mutex),
    list("rmutex_create", 1, rmutex_name), list("rmutex_open", 1, rmutex_name),
    list("rmutex_get", 1, rmutex_name), list("rmutex_release", 1, not_rmutex),
    list("rmutex_destroy", 1, rmutex_name), list("rmutex_lock", 1, not_rmutex),
    list("rmutex_lockTry", 1, not_rmutex), list("rmutex_unlock", 1, not_rmutex),
    list("mq_create", 3, mq_name), list("mq_open", 1, mq_name), list("mq_get", 3, mq_name),
    list("mq_release", 1, not_mq), list("mq_destroy", 1, mq_name), list("mq_send", 3, not_raw),
    list("mq_sendTry", 3, not_raw), list("mq_receive", 1, not_mq), list("mq_receiveTry", 1, not_mq),
    list("mq_getMaxMsgs", 1, not_mq), list("mq_getNumMsgs", 1, not_mq), list("mq_getMaxSize", 1, not_mq)
  )
  registered <- getDLLRegisteredRoutines("norbIPC")$.Call
  counts <- vapply(registered, function(r) as.numeric(r$numParameters), numeric(1))
  names(counts) <- vapply(registered, function(r) r$name, character(1))
  for (row in table) {
    name <- row[[1]]; nargs <- row[[2]]
    expect_identical(unname(counts[name]), nargs, info = name)
    args <- rep(list(NULL), nargs)
    expect_identical(error_text(do.call(rt, c(list(name), args))), row[[3]], info = name)
    expect_match(error_text(do.call(rt, c(list(name), c(args, list(NULL))))),
                 "Incorrect number of arguments", info = name)
    # The R wrapper of the same name calls the same routine.
    wrapper <- get(name, envir = asNamespace("norbIPC"))
    expect_identical(error_text(do.call(wrapper, args[seq_along(formals(wrapper))])), row[[3]], info = name)
  }
  # The routines are also exported from the library under their own names.
  for (symbol in c("ipc_sem_create", "ipc_mutex_lock_try", "ipc_rmutex_unlock",
                   "ipc_mqueue_get_max_msgs", "ipc_mqueue_receive_try")) {
    expect_true(is.loaded(symbol, PACKAGE = "norbIPC"), info = symbol)
  }
})
