# The seeds of the elements of a map made with pool_map(.seed = ).

# One L'Ecuyer-CMRG seed per element, made as future.apply makes them: the
# first is the next substream of the initial seed, each further one the
# next stream of the one before.
.seeds_make <- function(seed, n) {
  first <- .seeds_first(seed)
  if (!is.null(first)) .seeds_streams(first, 1, n)
}

# The initial seed of a map's streams (see .seeds_streams), or NULL for a
# map without seeds. A map keeps this one seed: the seeds of its elements
# are made where they are needed.
.seeds_first <- function(seed) {
  if (!is.null(seed) && !isFALSE(seed)) .seeds_initial(seed)
}

# The seeds a chunk of the elements `idx` (increasing) carries, of a map
# whose initial seed is `first`: of a run of elements, its first element's
# seed alone (the chunk runner steps to the next stream for each further
# element, see src/pool/worker_loop.cpp); else one per element.
.seeds_chunk <- function(first, idx) {
  n <- length(idx)
  from <- idx[1L]
  if (idx[n] - from + 1L == n) return(.Call(C_seeds_streams, first, from, 1)[[1L]])
  .Call(C_seeds_streams, first, from, idx[n] - from + 1)[idx - from + 1L]
}

# The seeds of the elements `from` to `from + n - 1` of a map whose initial
# seed is `first` (from .seeds_initial). The generator's jumps ahead are
# made in C (src/seeds/): element `from` is reached in a few products of
# the jump matrices, without the elements before it, so that the seed of
# any one element (a chunk's first) costs a microsecond or so.
.seeds_streams <- function(first, from, n) {
  .Call(C_seeds_streams, first, as.numeric(from), as.numeric(n))
}

.seeds_initial <- function(seed) {
  genv <- globalenv()
  if (isTRUE(seed)) {
    if (!exists(".Random.seed", envir = genv, inherits = FALSE)) stats::runif(1)
    s0 <- get(".Random.seed", envir = genv, inherits = FALSE)
    kinds <- RNGkind()
    if (identical(kinds[1], "L'Ecuyer-CMRG")) {
      stats::runif(1)
      return(s0)
    }
    RNGkind("L'Ecuyer-CMRG")
    first <- get(".Random.seed", envir = genv, inherits = FALSE)
    RNGkind(kinds[1], kinds[2], kinds[3])
    assign(".Random.seed", s0, envir = genv)
    # The session's stream moves on as it does under future.apply.
    stats::runif(2)
    return(first)
  }
  if (is.numeric(seed) && length(seed) == 7L && !anyNA(seed)) {
    seed <- as.integer(seed)
    if (seed[1] %% 100L != 7L) stop("pool_map: a seed of seven integers must be a L'Ecuyer-CMRG seed")
    return(seed)
  }
  if (!is.numeric(seed) || length(seed) != 1L || is.na(seed))
    stop("pool_map: '.seed' must be NULL, TRUE, FALSE, one integer or a L'Ecuyer-CMRG seed")
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  kinds <- RNGkind()
  on.exit({
    RNGkind(kinds[1], kinds[2], kinds[3])
    if (had) assign(".Random.seed", old, envir = genv) else rm(".Random.seed", envir = genv)
  })
  set.seed(as.integer(seed), kind = "L'Ecuyer-CMRG")
  get(".Random.seed", envir = genv, inherits = FALSE)
}

# A task with seeds sets `.Random.seed` for its elements; the worker's own
# stream (its generator's kind and state, or none yet) is put back once the
# task ends, so that what runs after it without seeds draws from the
# worker's own stream, not on from the task's last seed (and at the speed
# of the worker's own generator: L'Ecuyer-CMRG's normal draws take about
# twice as long as Mersenne-Twister's).
.rng_save <- function() {
  g <- globalenv()
  list(seed = if (exists(".Random.seed", envir = g, inherits = FALSE)) get(".Random.seed", envir = g),
       kind = RNGkind())
}

# A worker that had drawn nothing yet gets its kind back, with a new seed of
# its own (R's, from the time and the process id).
.rng_restore <- function(saved) {
  if (!is.null(saved$seed)) assign(".Random.seed", saved$seed, envir = globalenv())
  else RNGkind(saved$kind[1L], saved$kind[2L], saved$kind[3L])
}
