# Section 10 of the summary: the targets of the pool's routes
# (bench/routes.R and, for "nothing slows down", bench/map.R), with the
# figures of bench/baseline/ -- the run on the code before the redesign --
# beside them. Sourced by report.R, whose helpers (medians, med, fmt_*,
# md_table, emit, target) it uses; routes_plot() draws results/routes.png.

read_baseline <- function(b) {
  p <- file.path(bench_dir, "baseline", paste0(b, ".csv"))
  if (!file.exists(p)) return(NULL)
  d <- utils::read.csv(p, stringsAsFactors = FALSE)
  if (!nrow(d)) NULL else d
}
ro <- medians(read_result("routes"))
ro_before <- medians(read_baseline("routes"))
mp_before <- medians(read_baseline("map"))
read_mem <- function(d) {
  p <- file.path(d, "routes_memory.csv")
  if (file.exists(p)) utils::read.csv(p, stringsAsFactors = FALSE)
}
mem <- read_mem(results_dir)
mem_before <- read_mem(file.path(bench_dir, "baseline"))

# The first case of `m` whose name matches `pattern`.
case_of <- function(m, pattern) {
  if (is.null(m)) return(NA_character_)
  cs <- unique(m$case[grepl(pattern, m$case)])
  if (length(cs)) cs[1] else NA_character_
}

# One target: `ours` and `ref` are c(case, impl); "faster" is ref / ours
# (at least `goal`), "cost" ours / ref (at most `goal`). `col` is the
# median per operation or, for whole runs, the median wall time.
routes_rows <- list()
routes_margin <- c()
route_target <- function(label, m, before, ours, ref, kind, goal, col = "median_us", fmt = fmt_us,
                         goal_text = NULL) {
  v <- function(mm, x) med(mm, x[1], x[2], col)
  ratio_of <- function(mm) if (kind == "faster") v(mm, ref) / v(mm, ours) else v(mm, ours) / v(mm, ref)
  r <- ratio_of(m); r0 <- ratio_of(before)
  met <- if (is.na(r) || is.na(goal)) NA else if (kind == "faster") r >= goal else r <= goal
  if (is.null(goal_text)) goal_text <- sprintf("%s %gx", if (kind == "faster") ">=" else "<=", goal)
  scale <- if (col == "median_s") 1e6 else 1
  missing <- c(if (is.na(v(m, ours))) ours[2], if (is.na(v(m, ref))) ref[2])
  verdict <- if (is.na(goal)) "no goal" else if (is.na(met))
    sprintf("not measured (no figure for %s: see the peers and failures above)", paste(unique(missing), collapse = ", "))
    else if (met) "met" else "**missed**"
  routes_rows[[length(routes_rows) + 1L]] <<- c(label, fmt(v(m, ours) * scale),
    sprintf("%s: %s", ref[2], fmt(v(m, ref) * scale)), fmt_x(r), goal_text, fmt_x(r0), verdict)
  if (is.na(goal) || startsWith(goal_text, "(reference)")) return(invisible())
  routes_margin[label] <<- if (kind == "faster") r / goal else goal / r
  target(paste("10.", label), goal_text, fmt_x(r), met,
         if (isFALSE(met)) sprintf("before the redesign: %s", fmt_x(r0)) else "")
}

routes_section <- function() {
  emit("", "## 10. The pool's routes", "")
  lab <- file.path(results_dir, "routes_label.txt")
  if (file.exists(lab)) emit(sprintf("**Measured on %s.**", readLines(lab)[1]), "")
  emit("`bench/routes.R`: each target measured side by side in one run, on one pool of 4 workers (the peers on",
       "4 nodes, daemons or cores) unless the target says otherwise; pools, clusters and daemons are started outside the",
       "timing and warmed up first. Ratios follow each target's sense: *x faster* is the reference's time over",
       "norbIPC's, *x the time* norbIPC's over the reference's. *before* is the same ratio in the run on the code",
       "before the redesign (`bench/baseline/`), when that run had the same case.", "")
  if (is.null(ro)) {
    emit("No figures: `routes.csv` is missing (the benchmark failed or did not run).")
    return(invisible())
  }
  m <- ro; b <- ro_before
  pm <- "norbIPC pool_map"
  cc <- case_of(m, "^compiled: 16")
  route_target("R code: 16 x global helper, pool_map vs lapply", m, b, c(cc, pm), c(cc, "lapply (sequential)"),
               "faster", 3.5)
  route_target("R code: 16 x global helper, pool_map vs parLapply after clusterExport", m, b, c(cc, pm),
               c(cc, "PSOCK parLapply after clusterExport"), "faster", 1)
  for (n in c(2, 4, 8, 16, 64)) {
    cs <- sprintf("small map: %d x (x + 1)", n)
    route_target(sprintf("small map of %d, pool_map vs parLapply", n), m, b, c(cs, pm), c(cs, "PSOCK parLapply"),
                 "faster", 5)
  }
  cs <- "one call: x + 1"
  route_target("one call, pool_value(pool_submit(function(x) x + 1, i)) vs clusterCall", m, b,
               c(cs, "norbIPC pool_value(pool_submit(function(x) x + 1, i))"), c(cs, "PSOCK clusterCall, 1 node"),
               "faster", 10)
  cs <- case_of(m, "^seeds: ")
  route_target(sprintf("%s, seeded vs unseeded", sub("seeds: ", "", cs)), m, b,
               c(cs, "norbIPC pool_map(.seed = 42)"), c(cs, pm), "cost", 1.5)
  cs <- case_of(m, "^results: ")
  route_target(sprintf("%s, pool_map vs mirai_map", cs), m, b, c(cs, pm), c(cs, "mirai_map"), "faster", 1.5)
  route_target(sprintf("%s, pool_map vs parLapply", cs), m, b, c(cs, pm), c(cs, "PSOCK parLapply"), "faster", 3)
  cs <- case_of(m, "^arguments: ")
  route_target(sprintf("%s, pool_map vs mirai_map", cs), m, b, c(cs, pm), c(cs, "mirai_map"), "faster", 1)
  fe <- unique(m$case[startsWith(m$case, "foreach: ")])
  fe <- fe[order(as.numeric(sub("foreach: ([0-9e.+]+) x.*", "\\1", fe)))]
  if (length(fe) == 2) {
    for (im in c("norbIPC registerDoNorb", "doParallel (4 forked cores)")) {
      nm <- sprintf("foreach on %s, time of %s over %s", sub("norbIPC ", "", im),
                    sub("foreach: ([^ ]+) .*", "\\1", fe[2]), sub("foreach: ([^ ]+) .*", "\\1", fe[1]))
      route_target(nm, m, b, c(fe[2], im), c(fe[1], im), "cost", 2.5, col = "median_s",
                   fmt = function(us) fmt_us(us), goal_text = if (startsWith(im, "norbIPC")) "<= 2.5x" else "(reference) <= 2.5x")
    }
  }
  cs <- "future: value(future(x + 1))"
  route_target("future: shm_multisession vs sequential", m, b, c(cs, "plan(shm_multisession)"),
               c(cs, "plan(sequential)"), "cost", 1.3)
  route_target("future: shm_multisession vs multisession", m, b, c(cs, "plan(shm_multisession)"),
               c(cs, "plan(multisession)"), "faster", 5)
  cs <- "cluster: clusterCall, 2 nodes"
  route_target("cluster API: clusterCall, pool_cluster vs PSOCK, 2 nodes", m, b, c(cs, "norbIPC pool_cluster"),
               c(cs, "PSOCK"), "faster", 3)
  routes_memory_targets()
  routes_unchanged_targets()
  emit(md_table(c("target", "norbIPC", "reference", "measured", "goal", "before", "verdict"), routes_rows))
  emit("", "The foreach rows compare the time of the larger loop with that of the smaller one on the same backend",
       "(linear growth: 2x); the doParallel row is for reference. *R code* times the whole map of 16 elements, each",
       "repetition with a helper of its own (a first map of its function, as a user's map is; parLapply's time",
       "includes its clusterExport). The helper's element as each worker timed it shows whether the helper kept its",
       "byte code there: about 5 ms compiled, about 8 times that interpreted (the sequential row is the master's own).")
  pc <- "compiled: one element of the helper, in the worker"
  if (any(m$case == pc)) {
    prow <- lapply(unique(m$impl[m$case == pc]), function(im)
      c(im, fmt_us(med(m, pc, im)), fmt_us(med(m, pc, im, "max_us")), fmt_us(med(b, pc, im, "max_us"))))
    emit("", md_table(c("one element of the helper", "median", "slowest", "slowest, before"), prow))
  }
  rows <- list()
  for (cs in unique(m$case)) for (im in unique(m$impl[m$case == cs])) {
    rows[[length(rows) + 1L]] <- c(cs, im, fmt_us(med(m, cs, im)), sprintf("%.4f s", med(m, cs, im, "median_s")),
                                   fmt_us(med(b, cs, im)), as.character(med(m, cs, im, "reps")))
  }
  emit("", "Every row of the run (per element, call or map, and the median wall time of one repetition):", "",
       md_table(c("case", "implementation", "per op", "median wall", "before, per op", "reps"), rows))
  if (!is.null(mem)) {
    mrows <- lapply(seq_len(nrow(mem)), function(i) {
      bv <- if (is.null(mem_before)) NA else
        mem_before$cells_per_op[mem_before$case == mem$case[i] & mem_before$impl == mem$impl[i]][1]
      c(mem$case[i], mem$impl[i], sprintf("%.4f", mem$cells_per_op[i]), if (is.na(bv)) "–" else sprintf("%.4f", bv))
    })
    emit("", "Memory: R cells in use after a full collection that each iteration of a loop left behind (the",
         "measure of *memory* above is the pool's loop less the same loop without the pool, over the cells of a new symbol):", "",
         md_table(c("loop", "implementation", "cells left per iteration", "before"), mrows))
  }
  tr <- file.path(results_dir, "routes_trace.md")
  if (file.exists(tr)) emit("", readLines(tr))
}

# Symbols (cells never freed) kept per call and per map: the pool's loop
# less the same loop without it, over the cells of one new symbol.
routes_memory_targets <- function() {
  sym <- function(d, pattern) {
    if (is.null(d)) return(NA_real_)
    per_sym <- d$cells_per_op[d$case == "a new symbol"][1]
    cs <- d$case[grepl(pattern, d$case)][1]
    pool <- d$cells_per_op[d$case == cs & startsWith(d$impl, "norbIPC")][1]
    base <- d$cells_per_op[d$case == cs & startsWith(d$impl, "the same loop")][1]
    (pool - base) / per_sym
  }
  for (w in list(c("calls", " calls$", "call"), c("maps", " maps of 4", "4-element map"))) {
    s <- sym(mem, w[2]); s0 <- sym(mem_before, w[2])
    n <- if (is.null(mem)) "" else sub(" .*", "", mem$case[grepl(w[2], mem$case)][1])
    label <- sprintf("memory: symbols kept per %s (over %s %s)", w[3], n, w[1])
    met <- if (is.na(s)) NA else s < 0.01
    routes_rows[[length(routes_rows) + 1L]] <<- c(label, sprintf("%.4f", s), "–", sprintf("%.4f", s), "< 0.01",
      if (is.na(s0)) "–" else sprintf("%.4f", s0), if (is.na(met)) "not measured" else if (met) "met" else "**missed**")
    routes_margin[label] <<- 0.01 / max(s, 1e-4)
    target(paste("10.", label), "< 0.01", sprintf("%.4f", s), met,
           if (isFALSE(met)) sprintf("before the redesign: %.4f", s0) else "")
  }
}

# "Nothing slows down": bench/map.R's figures, against the same ratios of the
# run before the redesign less 10% (run-to-run noise on this shared machine),
# or the figures of that time when no such run has the same case.
routes_unchanged_targets <- function() {
  if (is.null(mp)) {
    routes_rows[[length(routes_rows) + 1L]] <<- c("nothing slows down", "–", "–", "–", "–", "–",
                                                  "not measured (no map.csv)")
    return(invisible())
  }
  one <- list(
    list(pattern = "x tiny \\(v \\+ 1\\), 4 workers$", ours = "norbIPC pool_map", ref = "mclapply (prescheduled)",
         then = 2.8, what = "million-element map"),
    list(pattern = "^[0-9]+ x \\(x \\+ 1\\), 4 workers$", ours = "norbIPC pool_map", ref = "mclapply (prescheduled)",
         then = 8.6, what = "tiny map"),
    list(pattern = "^one tiny object, 1 worker$", ours = "norbIPC pool_map (1 element)", ref = "PSOCK clusterCall",
         then = NA, what = "one-element map"))
  for (o in one) {
    cs <- case_of(mp, o$pattern)
    r0 <- med(mp_before, cs, o$ref) / med(mp_before, cs, o$ours)
    goal <- if (!is.na(r0)) 0.9 * r0 else o$then
    gt <- if (!is.na(r0)) sprintf(">= %.2fx (before, less 10%%)", goal) else if (!is.na(goal)) sprintf(">= %gx", goal) else "no before figure"
    route_target(sprintf("nothing slows down: %s (map.R: %s)", o$what, cs), mp, mp_before,
                 c(cs, o$ours), c(cs, o$ref), "faster", goal, goal_text = gt)
  }
}

routes_plot <- function() {
  if (is.null(ro)) return(invisible())
  open_png("routes", width = 1700, height = 850)
  op <- par(mar = c(5, 5, 4, 1)); on.exit({ par(op); dev.off() })
  layout(matrix(1:2, 1), widths = c(1, 1.6))
  ns <- c(2, 4, 8, 16, 64)
  series <- list(list("norbIPC pool_map", ro, "norbIPC pool_map", "#b2182b", 1),
                 list("PSOCK parLapply", ro, "PSOCK parLapply", "grey30", 1),
                 list("norbIPC pool_map, before", ro_before, "norbIPC pool_map", "#ef8a62", 2))
  ys <- lapply(series, function(s) vapply(ns, function(n) med(s[[2]], sprintf("small map: %d x (x + 1)", n), s[[3]]), 0))
  rng <- range(unlist(ys), na.rm = TRUE)
  if (all(is.finite(rng))) {
    plot(range(ns), rng * c(0.5, 2), log = "xy", type = "n", xaxt = "n", xlab = "elements of the map",
         ylab = "µs per map (log)", main = "Small maps of tiny elements, 4 workers")
    axis(1, at = ns)
    mtext(sprintf("%d cores; median of repetitions", parallel::detectCores()), side = 3, line = 0.3, cex = 0.8)
    for (i in seq_along(series)) if (any(!is.na(ys[[i]])))
      lines(ns, ys[[i]], col = series[[i]][[4]], lty = series[[i]][[5]], lwd = 2, type = "b", pch = 16)
    legend("topleft", legend = vapply(series, `[[`, "", 1), col = vapply(series, `[[`, "", 4),
           lty = vapply(series, `[[`, 0, 5), lwd = 2, bty = "n", cex = 0.8)
  } else plot.new()
  mg <- routes_margin[is.finite(routes_margin) & routes_margin > 0]
  par(mar = c(5, 25, 4, 2))
  if (length(mg)) {
    mg <- rev(pmin(pmax(mg, 0.01), 100))   # bars drawn within 1/100 and 100
    barplot(mg, horiz = TRUE, log = "x", las = 1, cex.names = 0.6, border = NA,
            col = ifelse(mg >= 1, "#4daf4a", "#e41a1c"), xlab = "measured / goal in the target's sense (log; >= 1: met)",
            xlim = c(0.005, 100), main = "The routes' targets", names.arg = vapply(names(mg), function(s) paste(strwrap(s, 55), collapse = "\n"), ""))
    abline(v = 1, lty = 2)
  }
}
