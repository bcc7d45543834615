# How a map's chunks are cut, packed and put back together: the results
# must be lapply's, whatever path the elements and values took.

test_that("results are lapply's: names, order, NULL elements, attributes, language", {
  p <- local_pool(2)
  when <- as.POSIXct("2024-03-01 12:00:00", tz = "UTC") + c(0, 3600, 7200)
  cases <- list(
    list("named list", list(a = 1, b = 2L, c = "x"), identity),
    list("unnamed list of ints", as.list(1:50), function(v) v * 2L),
    list("atomic with names", c(a = 1.5, b = NA, c = NaN, d = -Inf), identity),
    list("factor", factor(c("x", "y", "x")), identity),
    list("list of NULLs", list(NULL, NULL, NULL), identity),
    list("NULL results among values", as.list(1:30), function(v) if (v %% 3 == 0) NULL else v),
    list("Dates", as.Date("2024-01-01") + 0:9, identity),
    list("POSIXct elements", as.list(when), function(v) v + 1),
    list("data frame (a column list)", data.frame(u = 1:3, w = c("a", "b", "c")), rev),
    list("attributed scalars", list(c(a = 1), 2, structure(3, class = "k")), identity),
    list("scalar results with names", as.list(1:20), function(v) c(v = v)),
    list("one type among others", list(1L, 2.5, "a", TRUE), identity),
    list("symbols and calls", list(quote(a), quote(f(x, 1)), 3), identity),
    list("expression", expression(a + b, 1), identity),
    list("long vector", seq_len(1e4), function(v) v %% 7L))
  for (case in cases) {
    want <- lapply(case[[2]], case[[3]])
    for (size in list(NULL, 1, 7)) {
      expect_identical(pool_map(case[[2]], case[[3]], .pool = p, .chunk_size = size), want,
                       label = sprintf("%s, chunk size %s", case[[1]], format(size %||% "default")))
    }
  }
})

test_that("scalars of each type travel packed and come back identical; others do not pack", {
  pack <- function(x) .Call(norbIPC:::C_pool_map_pack, x, NULL)
  plain <- list(
    int = list(1L, NA_integer_, -5L),
    dbl = list(1.5, NA_real_, NaN, Inf, -0),
    lgl = list(TRUE, NA, FALSE),
    chr = list("a", NA_character_, ""),
    cpl = list(1+2i, complex(real = NA, imaginary = 1)),
    raw = list(as.raw(1), as.raw(255)))
  p <- local_pool(2)
  for (nm in names(plain)) {
    x <- plain[[nm]]
    expect_false(is.null(pack(x)), label = nm)
    # the worker packs the values, the master expands them
    expect_identical(pool_map(x, identity, .pool = p), x, label = nm)
    out <- vector("list", length(x) + 2L)
    .Call(norbIPC:::C_pool_map_place, out, seq_along(x) + 1L, pack(x))
    expect_identical(out, c(list(NULL), x, list(NULL)), label = nm)
  }
  # NaN and NA stay apart through the packed path
  got <- pool_map(list(NA_real_, NaN), identity, .pool = p)
  expect_true(is.na(got[[1]]) && !is.nan(got[[1]]) && is.nan(got[[2]]))
  unplain <- list(
    names = list(1, c(a = 2)), class = list(1, structure(2, class = "k")),
    factor = list(factor("a"), factor("b")), date = list(Sys.Date(), Sys.Date()),
    mixed = list(1L, 2), null = list(1, NULL), long = list(1, 1:2), list = list(list(1)),
    empty = list())
  for (nm in names(unplain)) expect_null(pack(unplain[[nm]]), label = nm)
  # of positions only
  expect_identical(.Call(norbIPC:::C_pool_map_pack, list(1, "a", 2), c(1L, 3L)), c(1, 2))
  expect_error(.Call(norbIPC:::C_pool_map_pack, list(1), 2L), "outside")
  expect_error(.Call(norbIPC:::C_pool_map_place, vector("list", 2), 3L, 1), "outside")
  expect_error(.Call(norbIPC:::C_pool_map_place, vector("list", 2), 1:2, 1), "one value")
})

test_that("collected errors keep their places among NULL elements and values", {
  p <- local_pool(2)
  f <- function(v) if (v %% 3 == 0) stop("bad ", v) else if (v %% 3 == 1) NULL else v
  x <- stats::setNames(1:20, paste0("e", 1:20))
  for (size in list(NULL, 20)) {
    got <- pool_map(x, f, .pool = p, .errors = "collect", .chunk_size = size)
    expect_identical(names(got), names(x))
    bad <- x %% 3 == 0
    expect_true(all(vapply(got[bad], inherits, TRUE, "error")))
    expect_identical(unname(vapply(got[bad], conditionMessage, "")), paste("bad", x[bad]))
    expect_identical(got[!bad], lapply(x[!bad], f))
  }
})

test_that("chunks take every element once, in order, on 1 to 4 workers", {
  chunks <- norbIPC:::.map_chunks
  for (n in c(1, 2, 7, 1e5)) for (w in 1:4) for (size in list(NULL, 3)) {
    got <- chunks(n, size, w)
    what <- sprintf("n = %g, %d workers, size %s", n, w, format(size %||% "default"))
    expect_identical(unlist(got), seq_len(n), label = what)
    if (!is.null(size)) expect_true(all(lengths(got)[-length(got)] == size), label = what)
    # a worker retiring after max_tasks elements: no chunk is longer
    expect_true(all(lengths(chunks(n, size, w, most = 2)) <= 2), label = what)
  }
  # fewer chunks than equal ones of the same last size, and a short tail
  got <- lengths(chunks(1e4, NULL, 2))
  expect_lte(length(got), 3 * 2)
  expect_lte(got[length(got)], 1e4 / (4 * 2))
  # the cost seen: short work in fewer chunks, slow elements as by default,
  # large values in small chunks; a chunk size asked for stays
  expect_identical(chunks(64, NULL, 4, per = 1e-6), list(1:64))
  expect_length(chunks(64, NULL, 4, per = 1e-5), 2)
  expect_identical(chunks(16, NULL, 4, per = 5e-3), chunks(16, NULL, 4))
  expect_identical(lengths(chunks(400, NULL, 4, bytes = 8e5)), rep(1L, 400))
  expect_identical(chunks(400, NULL, 4, bytes = 8), chunks(400, NULL, 4))
  expect_identical(lengths(chunks(7, 3, 4, per = 1e-6, bytes = 8e5)), c(3L, 3L, 1L))
  for (n in c(1, 7, 1e5)) for (per in c(1e-7, 1e-3)) for (bytes in c(8, 1e6))
    expect_identical(unlist(chunks(n, NULL, 3, per = per, bytes = bytes)), seq_len(n))
  p <- local_pool(3)
  x <- seq_len(1e5)
  expect_identical(pool_map(x, function(v) v, .pool = p), as.list(x))
})

test_that("seeds are the same whatever the chunking", {
  p <- local_pool(3)
  f <- function(i) runif(1)
  runs <- lapply(list(NULL, 1, 4, 50), function(size) pool_map(1:50, f, .pool = p, .seed = 9,
                                                                .chunk_size = size))
  for (r in runs[-1]) expect_identical(r, runs[[1]])
})

test_that("within a chunk, conditions keep their order and the right element fails", {
  p <- local_pool(2)
  f <- function(i) {
    if (i %% 2 == 0) warning("w", i)
    if (i %% 3 == 0) message("m", i)
    if (i == 8) stop("eight")
    i
  }
  seen <- character()
  record <- function(c) seen <<- c(seen, trimws(conditionMessage(c)))
  err <- tryCatch(withCallingHandlers(
    pool_map(1:12, f, .pool = p, .chunk_size = 12),
    warning = function(w) { record(w); invokeRestart("muffleWarning") },
    message = function(m) { record(m); invokeRestart("muffleMessage") }), error = function(e) e)
  expect_identical(err$element, 8L)
  expect_match(conditionMessage(err), "element 8 failed: eight")
  # what came before the failing element's error, nothing after it
  expect_identical(seen, c("w2", "m3", "w4", "w6", "m6", "w8"))
  seen <- character()
  got <- withCallingHandlers(
    pool_map(1:12, f, .pool = p, .chunk_size = 5, .errors = "collect"),
    warning = function(w) { record(w); invokeRestart("muffleWarning") },
    message = function(m) { record(m); invokeRestart("muffleMessage") })
  expect_identical(seen, c("w2", "m3", "w4", "w6", "m6", "w8", "m9", "w10", "w12", "m12"))
  expect_s3_class(got[[8]], "error")
  expect_identical(got[-8], as.list(1:12)[-8])
})
