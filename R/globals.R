# The globals of the code a map or a foreach loop sends: found with the
# globals package, also through the functions the code calls that live
# outside packages, and kept between calls for the last function seen.

# The globals `f` uses from outside itself, and the packages they come
# from. The functions it calls that live outside packages (a helper of the
# global environment, a closure of a local frame) are searched in turn, so
# that the constants they use travel too. Searching costs about a
# millisecond per function, so what was found is kept for the last function
# seen (one per cache); the values are read anew on every call. What was
# found still holds while `f` is the same, no name that was missing exists
# now and every function searched through is still the same object.
#
# `globals` are what the workers get for `f`: the values of the global
# environment (and of attached environments), then those of local frames
# under other names. Of these, `path` are the ones of the global (and
# attached) environments, which a function of the global environment sees,
# and `locals` the ones `f` itself takes from local frames (the frames of
# its own environment travel with it; a foreach body has no environment of
# its own). Objects a package does not export travel as globals too.
# The cache keeps nothing alive that would not live anyway: environments
# that are not lasting ones (the global environment, a package's) are held
# through weak references, and functions without their environments.
.globals_cache <- new.env(parent = emptyenv())

.globals_find <- function(f, cache = .globals_cache) {
  if (is.primitive(f)) return(list(globals = NULL, path = NULL, locals = NULL, packages = character()))
  found <- if (.globals_same_fun(cache, f)) .globals_unweak(cache$found)
  vals <- NULL
  if (!is.null(found) && !.globals_appeared(found)) {
    vals <- .globals_read(found)
    if (!is.null(vals) && !.globals_same_closures(found, vals)) vals <- NULL
  }
  if (is.null(vals)) {
    cache$found <- NULL
    found <- .globals_search(f)
    vals <- .globals_read(found)
    .globals_keep(cache, f, found)
  }
  list(globals = if (length(found$shared)) vals[found$shared],
       path = if (length(found$path)) vals[found$path],
       locals = if (length(found$local)) vals[found$local],
       packages = found$packages)
}

# The values of the globals found, or NULL when one can no longer be read.
.globals_read <- function(found) {
  nm <- found$names
  if (!length(nm)) return(list())
  where <- found$where
  gone <- .globals_cache
  vals <- vector("list", length(nm))
  for (i in seq_along(nm)) {
    v <- if (nm[i] == "...") eval(quote(list(...)), where[[i]])
         else get0(nm[i], envir = where[[i]], inherits = FALSE, ifnotfound = gone)
    if (identical(v, gone)) return(NULL)
    if (!is.null(v)) vals[[i]] <- v
  }
  names(vals) <- nm
  vals
}

.globals_appeared <- function(found) {
  for (u in found$unresolved) if (exists(u[[1]], envir = u[[2]])) return(TRUE)
  FALSE
}

.globals_same_closures <- function(found, vals) {
  for (j in seq_along(found$scanned))
    if (!identical(vals[[found$scanned[j]]], found$closures[[j]])) return(FALSE)
  TRUE
}

# Environments that live as long as the session (or their package).
.globals_lasting <- function(e) {
  identical(e, globalenv()) || identical(e, baseenv()) || isNamespace(e) ||
    startsWith(environmentName(e), "package:")
}
.globals_ref <- function(e) if (.globals_lasting(e)) e else .Call(C_pool_weak_ref, e)
.globals_deref <- function(w) if (typeof(w) == "weakref") .Call(C_pool_weak_key, w) else w

# What the cache keeps of `f` and of what was found in it.
.globals_keep <- function(cache, f, found) {
  env <- environment(f)
  cache$env <- if (!.globals_lasting(env)) .Call(C_pool_weak_ref, env)
  if (!is.null(cache$env)) environment(f) <- emptyenv()
  found$where <- lapply(found$where, .globals_ref)
  found$unresolved <- lapply(found$unresolved, function(u) list(u[[1L]], .globals_ref(u[[2L]])))
  found$closures <- lapply(found$closures, function(fn) {
    e <- environment(fn)
    environment(fn) <- emptyenv()
    list(fn, .globals_ref(e))
  })
  cache$f <- f
  cache$found <- found
}

.globals_same_fun <- function(cache, f) {
  if (is.null(cache$found)) return(FALSE)
  if (is.null(cache$env)) return(identical(cache$f, f))
  bare <- f
  environment(bare) <- emptyenv()
  identical(cache$f, bare) && identical(.globals_deref(cache$env), environment(f))
}

# What was found, with its environments back; NULL when one of them has
# gone (then nothing found can hold).
.globals_unweak <- function(found) {
  if (!length(found$where) && !length(found$unresolved) && !length(found$closures)) return(found)
  where <- lapply(found$where, .globals_deref)
  if (any(vapply(where, is.null, NA))) return(NULL)
  unresolved <- lapply(found$unresolved, function(u) list(u[[1L]], .globals_deref(u[[2L]])))
  if (any(vapply(unresolved, function(u) is.null(u[[2L]]), NA))) return(NULL)
  closures <- lapply(found$closures, function(c) {
    e <- .globals_deref(c[[2L]])
    if (is.null(e)) return(NULL)
    fn <- c[[1L]]
    environment(fn) <- e
    fn
  })
  if (any(vapply(closures, is.null, NA))) return(NULL)
  found$where <- where
  found$unresolved <- unresolved
  found$closures <- closures
  found
}

# Searches `f`, then every closure among its globals that lives outside
# packages, each once. Each global found is kept with the environment it
# was found in; a name found in two places is kept twice.
.globals_search <- function(f) {
  s <- new.env(parent = emptyenv())
  s$names <- character()
  s$where <- list()
  s$top <- s$path <- logical()
  s$unresolved <- s$closures <- s$queue <- list()
  s$pkgs <- character()
  s$scanned <- integer()
  seen <- list(f)
  .globals_search_one(s, f, top = TRUE)
  while (length(s$queue)) {
    fn <- s$queue[[1L]]
    s$queue <- s$queue[-1L]
    if (any(vapply(seen, identical, NA, fn))) next
    seen[[length(seen) + 1L]] <- fn
    .globals_search_one(s, fn, top = FALSE)
  }
  names <- s$names
  on_path <- which(s$path)
  on_path <- on_path[!duplicated(names[on_path])]
  shared <- c(on_path, which(!s$path))
  shared <- shared[!duplicated(names[shared])]
  local <- which(!s$path & s$top)
  list(names = names, where = s$where, unresolved = s$unresolved, scanned = s$scanned,
       closures = s$closures, shared = shared, path = on_path,
       local = local[!duplicated(names[local])],
       packages = setdiff(unique(s$pkgs), "base"))
}

# Adds the globals of `fn` to the search state `s`; queues the closures
# among them that live outside packages.
.globals_search_one <- function(s, fn, top) {
  env <- environment(fn)
  g <- suppressWarnings(globals::globalsOf(fn, envir = env, mustExist = FALSE, recursive = FALSE))
  gw <- attr(g, "where")
  for (i in seq_along(g)) {
    w <- gw[[i]]
    name <- names(g)[i]
    if (is.null(w)) {
      s$unresolved[[length(s$unresolved) + 1L]] <- list(name, env)
      next
    }
    kind <- .globals_kind(w, name)
    if (!is.na(kind[2])) s$pkgs <- c(s$pkgs, kind[2])
    if (kind[1] == "package") next
    if (any(vapply(s$where[s$names == name], identical, NA, w))) next
    s$names <- c(s$names, name)
    s$where[[length(s$where) + 1L]] <- w
    s$top <- c(s$top, top)
    s$path <- c(s$path, kind[1] == "path")
    v <- g[[i]]
    if (typeof(v) == "closure" && !isNamespace(topenv(environment(v)))) {
      s$queue[[length(s$queue) + 1L]] <- v
      s$scanned <- c(s$scanned, length(s$names))
      s$closures[[length(s$closures) + 1L]] <- v
    }
  }
  invisible(s)
}

# Where the global `name` lives: c("package", package) for base, an
# attached package or what a namespace exports; c("path", package) for what
# a namespace keeps to itself (the workers load the package and get the
# object); "path" for the global environment and the environments attached
# after it; "frame" for any other (a local frame).
.globals_kind <- function(w, name) {
  if (identical(w, baseenv()) || identical(w, emptyenv())) return(c("package", "base"))
  if (isNamespace(w)) {
    pkg <- getNamespaceName(w)
    exported <- pkg == "base" || exists(name, envir = getNamespaceInfo(w, "exports"), inherits = FALSE)
    return(c(if (exported) "package" else "path", pkg))
  }
  wn <- environmentName(w)
  if (startsWith(wn, "package:")) return(c("package", substring(wn, 9L)))
  e <- globalenv()
  while (!identical(e, emptyenv())) {
    if (identical(e, w)) return(c("path", NA))
    e <- parent.env(e)
  }
  c("frame", NA)
}

# `fn`, a closure of the global environment, with `env` as its environment
# and its byte code kept. R's `environment<-` gives a compiled closure back
# its interpreted form, and the JIT does not compile such a copy again, so
# a compiled helper placed under the globals a worker got for it would run
# interpreted (several times slower in R loops). The copy is made by R's
# own serialization: `fn` is written after a placeholder environment that
# the reference hook names, the closure's mark of the global environment
# (four bytes right after its flags, once its attributes are set aside) is
# turned into a reference to that placeholder, and reading the stream back
# with the hook giving `env` for it makes the closure with its body code as
# it was. Every other environment or external pointer in the stream is
# named by the hook too and comes back as the same object. About 15 µs for
# a small function; compiling it again would cost a millisecond or more.
.closure_state <- new.env(parent = emptyenv())

.closure_in <- function(fn, env) {
  st <- .closure_state
  at <- st$at
  if (is.null(at)) {
    # Where the second element of a list whose first is the placeholder starts.
    at <- st$at <- length(serialize(list(st), NULL, version = 3L, refhook = function(e) "1"))
  }
  attrs <- attributes(fn)
  # S4 function objects (their attributes are their slots) go the plain way.
  if (isS4(fn)) {
    environment(fn) <- env
    return(fn)
  }
  if (!is.null(attrs)) attributes(fn) <- NULL
  refs <- list()
  bytes <- serialize(list(st, fn), NULL, version = 3L, refhook = function(e) {
    refs[[length(refs) + 1L]] <<- e
    as.character(length(refs))
  })
  # The closure's flags (type 3, no attributes), then the global environment's mark.
  if (bytes[at + 4L] != as.raw(3L) || (as.integer(bytes[at + 3L]) %% 4L) >= 2L ||
      !identical(bytes[at + 5:8], as.raw(c(0L, 0L, 0L, 0xfdL)))) {
    environment(fn) <- env
    if (!is.null(attrs)) attributes(fn) <- attrs
    return(fn)
  }
  # A reference to the first object the stream named: the placeholder.
  bytes[at + 5:8] <- as.raw(c(0L, 0L, 1L, 0xffL))
  refs[[1L]] <- env
  out <- unserialize(bytes, refhook = function(name) refs[[as.integer(name)]])[[2L]]
  if (!is.null(attrs)) attributes(out) <- attrs
  out
}

# The globals of a future as its worker gets them (future's evaluator
# places them in the worker's global environment). future gives every
# function among them that lives in the global environment that same
# environment again, with environment<-, which drops its byte code; such a
# function is marked as found outside the global environment, so that it
# is placed as it came, compiled, with the same environment.
.globals_future <- function(globals) {
  where <- attr(globals, "where")
  if (is.null(where)) return(globals)
  for (name in names(globals)) {
    g <- globals[[name]]
    if (typeof(g) == "closure" && identical(environment(g), globalenv()) &&
        identical(where[[name]], globalenv())) where[[name]] <- baseenv()
  }
  attr(globals, "where") <- where
  globals
}
