# The L'Ecuyer-CMRG streams of `.seed`: each element runs with the seed
# future.apply gives it, the first the next substream of the initial seed,
# each further one the next stream of the one before.

# The seeds as parallel's own stream functions make them from the first.
reference_seeds <- function(first, n) {
  out <- vector("list", n)
  s <- parallel::nextRNGSubStream(first)
  for (i in seq_len(n)) {
    out[[i]] <- s
    s <- parallel::nextRNGStream(s)
  }
  out
}

# The L'Ecuyer-CMRG seed set.seed(seed) makes, this session's RNG left as it was.
lecuyer_of <- function(seed) {
  old <- RNGkind()
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  saved <- if (had) get(".Random.seed", envir = globalenv())
  on.exit({
    RNGkind(old[1], old[2], old[3])
    if (had) assign(".Random.seed", saved, envir = globalenv())
  })
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  .Random.seed
}

test_that("elements run with future.apply's streams for every kind of seed", {
  own <- function(i) .Random.seed
  ecu <- lecuyer_of(99)
  # A 7-integer seed whose numbers are past 2^31 (negative as integers).
  high <- c(10407L, -5L, -2147483000L, 12L, -100000L, 1L, -7L)
  cases <- list(list(seed = 42L, first = lecuyer_of(42L)), list(seed = 3, first = lecuyer_of(3)),
                list(seed = ecu, first = ecu), list(seed = high, first = high),
                list(seed = TRUE, first = NULL))
  set.seed(5)
  untouched <- runif(1)
  p <- local_pool(2)
  for (n in c(1L, 7L, 130L)) {
    for (case in cases) {
      label <- sprintf("n = %d, seed = %s", n, deparse(case$seed)[1])
      set.seed(5)
      got <- pool_map(seq_len(n), own, .pool = p, .seed = case$seed, .chunk_size = 3)
      after <- runif(1)
      if (!is.null(case$first)) expect_identical(got, reference_seeds(case$first, n), label = label)
      if (n == 1L) {
        set.seed(5)
        expect_identical(pool_value(pool_submit(own, 1, .seed = case$seed, .pool = p)), got[[1]],
                         label = label)
      }
      skip_if_not_installed("future.apply")
      future::plan(future::sequential)
      set.seed(5)
      expect_identical(future.apply::future_lapply(seq_len(n), own, future.seed = case$seed), got,
                       label = label)
      # The session's stream moves on as under future.apply with TRUE, and
      # is left as it was by a seed given.
      if (isTRUE(case$seed)) expect_identical(runif(1), after, label = label)
      else expect_identical(after, untouched, label = label)
    }
  }
})

test_that("bad seeds are refused before anything runs", {
  p <- local_pool(1)
  bad <- list("a", NA, c(1, 2), c(1L, 2L, 3L, 4L, 5L, 6L, 7L), list(1))
  for (seed in bad) expect_error(pool_map(1:2, identity, .pool = p, .seed = seed), "seed")
  expect_identical(pool_map(1:2, function(i) i, .pool = p, .seed = FALSE), list(1L, 2L))
})

test_that("the seeds from any element on are those of the whole map", {
  # What a chunk's first seed is made from: the map's initial seed and the
  # element's position, reached without the elements before it.
  streams <- get(".seeds_streams", envir = asNamespace("norbIPC"))
  first <- lecuyer_of(42)
  all <- reference_seeds(first, 600)
  for (from in c(1, 2, 3, 255, 256, 257, 599)) {
    expect_identical(streams(first, from, 2), all[from:(from + 1)], label = sprintf("from %d", from))
  }
  expect_identical(streams(first, 5, 0), list())
  expect_error(streams(first, 0, 1), "first element")
  expect_error(streams(first[1:6], 1, 1), "length 7")
})

test_that("elements that draw leave the streams of the next elements as they are", {
  # A chunk carries its first element's seed; the runner steps to the next
  # stream for each further element, whatever the element did with its own.
  p <- local_pool(2)
  seeds <- reference_seeds(lecuyer_of(7), 20)
  want <- withr::with_preserve_seed(lapply(seeds, function(s) {
    assign(".Random.seed", s, envir = globalenv())
    runif(3)
  }))
  for (size in c(1, 6, 20))
    expect_identical(pool_map(1:20, function(i) runif(3), .pool = p, .seed = 7, .chunk_size = size),
                     want, label = sprintf("chunks of %d", size))
  # A chunk of elements that are not a run (the rest of a chunk run again)
  # carries a seed for each.
  chunk <- get(".seeds_chunk", envir = asNamespace("norbIPC"))
  first <- lecuyer_of(7)
  expect_identical(chunk(first, c(3L, 5L, 6L)), lapply(c(3, 5, 6), function(i) seeds[[i]]))
  expect_identical(chunk(first, 4:9), seeds[[4]])
})

test_that("a seeded map or call leaves the workers' own streams as they were", {
  # Each worker draws from a stream of its own, of its own generator's kind;
  # a seeded task sets .Random.seed for its elements only.
  p <- pool_start(2)
  on.exit(pool_stop(p))
  kinds <- function() unlist(pool_map(1:4, function(i) RNGkind()[1], .pool = p, .chunk_size = 1))
  before <- kinds()
  invisible(pool_map(1:20, function(i) runif(1), .pool = p, .seed = 1, .chunk_size = 5))
  expect_identical(kinds(), before)
  # Draws after a seeded map are not those the seeded streams go on with.
  a <- pool_map(1:2, function(i) runif(1), .pool = p, .seed = 7, .chunk_size = 1)
  b <- pool_map(1:2, function(i) runif(1), .pool = p, .chunk_size = 1)
  next_of_stream <- lapply(pool_map(1:2, function(i) { x <- runif(1); runif(1) }, .pool = p,
                                    .seed = 7, .chunk_size = 1), identity)
  expect_false(any(unlist(b) %in% unlist(next_of_stream)))
  expect_identical(kinds(), before)
  invisible(lapply(1:4, function(i) pool_value(pool_submit(function() runif(1), .pool = p, .seed = i))))
  expect_identical(kinds(), before)
})
