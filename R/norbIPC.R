#' norbIPC: inter-process synchronisation and task queues for R
#'
#' Every function of the package is a thin wrapper over one native routine
#' of the same name (the task-queue routines carry the prefix `queue_`).
#' Named objects live until their destroy function removes the name;
#' handles are released explicitly or by the garbage collector.
"_PACKAGE"
