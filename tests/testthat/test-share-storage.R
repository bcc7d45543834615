# Shared data stored by R or by other packages hold the data, not a
# reference to the segment; norbIPC's own transports still pass references.

# How each way of storing writes an object `x` to a file and reads it back.
# Self-contained (base environment), so that other R processes can be given
# them.
storage_writers <- lapply(list(
  saveRDS = list(write = function(x, file) saveRDS(x, file, compress = FALSE),
                 read = function(file) readRDS(file)),
  serialize = list(write = function(x, file) writeBin(serialize(x, NULL), file),
                   read = function(file) unserialize(readBin(file, "raw", file.size(file)))),
  save = list(write = function(x, file) save(x, file = file, compress = FALSE),
              read = function(file) { e <- new.env(); load(file, envir = e); e$x })
), lapply, function(f) { environment(f) <- baseenv(); f })

test_that("saveRDS, serialize and save of shared data write the data, readable after the creator ended", {
  n <- 2.5e5                                        # 2 MB of doubles: shared by pool_map too
  values <- list(vector = as.numeric(seq_len(n)) / 7,
                 data_frame = data.frame(x = (1:1e4) / 3, s = sprintf("s%05d", 1:1e4),
                                         stringsAsFactors = FALSE))
  values$map_result <- values$vector
  dir <- tempfile("norbt_store_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)

  # The creator: a session that shares the data (by share(), and by
  # pool_map for a large argument whose column a map returns), stores every
  # object every way, and ends.
  made <- callr::r(function(values, writers, dir) {
    library(norbIPC)
    pool <- pool_start(1)
    objects <- list(
      vector = share(values$vector),
      data_frame = share(values$data_frame),
      map_result = pool_map(1, function(i, d) d$a, d = data.frame(a = values$map_result),
                            .pool = pool)[[1]])
    for (obj in names(objects)) for (w in names(writers))
      writers[[w]]$write(objects[[obj]], file.path(dir, paste(obj, w, sep = ".")))
    out <- list(shared = vapply(objects, is_shared, NA),
                segments = vapply(objects, function(o) {
                  norbIPC:::.share_info(if (is.data.frame(o)) o[[1]] else o)$segment
                }, ""))
    pool_stop(pool)
    out
  }, list(values, storage_writers, dir), libpath = .libPaths(), timeout = 120)
  expect_true(all(made$shared))
  expect_false(any(file.exists(file.path("/dev/shm", made$segments))))

  # A fresh session reads them: ordinary objects with the values.
  read <- callr::r(function(writers, dir) {
    files <- list.files(dir)
    values <- lapply(files, function(f) writers[[sub("^.*[.]", "", f)]]$read(file.path(dir, f)))
    names(values) <- files
    list(values = values, shared = vapply(values, function(v) {
      "norbIPC" %in% loadedNamespaces() && norbIPC::is_shared(v)
    }, NA))
  }, list(storage_writers, dir), libpath = .libPaths(), timeout = 60)

  for (obj in names(values)) for (w in names(storage_writers)) {
    file <- paste(obj, w, sep = ".")
    expect_identical(read$values[[file]], values[[obj]], label = file)
    expect_false(read$shared[[file]], label = file)
    # The very bytes of the ordinary object written the same way.
    plain <- file.path(dir, paste0("plain.", file))
    storage_writers[[w]]$write(values[[obj]], plain)
    expect_identical(file.size(file.path(dir, file)), file.size(plain), label = file)
    expect_identical(readBin(file.path(dir, file), "raw", file.size(plain)),
                     readBin(plain, "raw", file.size(plain)), label = file)
  }
})

test_that("norbIPC's own transports pass a shared vector as a reference, also after a failed send", {
  big <- share(as.numeric(seq_len(12.5e6)))          # 100 MB
  segment <- norbIPC:::.share_info(big)$segment
  # The pool: through a map's ... to the workers, and back as a result.
  p <- local_pool(1)
  seen <- pool_map(1:2, function(i, x) {
    list(shared = norbIPC::is_shared(x), segment = norbIPC:::.share_info(x)$segment,
         last = x[length(x)])
  }, x = big, .pool = p)
  expect_identical(seen[[2]], list(shared = TRUE, segment = segment, last = 12.5e6))
  back <- pool_map(1, function(i, x) x, x = big, .pool = p)[[1]]
  expect_identical(norbIPC:::.share_info(back)[c("segment", "creator", "changed")],
                   list(segment = segment, creator = TRUE, changed = FALSE))
  # Nothing as large as the data was spilled to files.
  expect_lt(sum(file.size(list.files(p$dir, full.names = TRUE, recursive = TRUE))), 1e6)

  # Object messages: a reference fits a message of 4 kB.
  name <- local_name("mq")
  q <- mq_create(name, 2, 4096)
  expect_true(mq_sendObject(q, big))
  expect_lt(length(mq_receive(q, timeout = 5)), 1000)
  # A send that fails while serializing leaves base serialize() writing the
  # data, and the next send passing a reference again.
  expect_match(error_text(mq_sendObject(q, list(big, runif(1000)))), "does not fit")
  expect_gt(length(serialize(big, NULL)), 1e8)
  expect_true(mq_sendObject(q, big))
  expect_identical(mq_receiveObject(q, timeout = 5)[12.5e6], 12.5e6)
  pool_stop(p)
  drop_shared(big, back)
  expect_false(file.exists(file.path("/dev/shm", segment)))
})
