# Default paths on data whose grid has a dense end, and where that end is cut.
#
#   Rscript bench/bench_dense_end.R CASE [threads] [lib]
#
# CASE is one of
#   twogroup   default vorn_path(x, tau = 0.1): two groups, n = 100, p = 200,
#              a dense weak truth (covariance I + F F', three factors)
#   stocks     default vorn_path(x, tau = 0.1, pairs = "chain") on all 452
#              stocks of huge::stockdata in three periods (standardised log
#              returns)
#   stockfit   vorn_fit on the same data at lambda1 = 0.6, lambda2 = 0.03,
#              tau = 0.1
#   p1000      default vorn_path(x, tau = Inf): p = 1000, L = 3, n = 200,
#              neighbouring variables correlated (a chain)
#   (bench_grid_criteria.R checks where the criteria choose against the
#   cut.)
#   dump FILE  writes the twogroup problem at lambda1 = 0.1512, lambda2 =
#              0.05, tau = 0.1 (a dense point whose passes need more than
#              20) for build/bench/bench_passes FILE
# threads: the library's threads; lib: a library path holding the Vorn build
# to time (default: the installed one). Prints seconds, the grid, the grid
# points at a limit and an MD5 hash of the final fits; nothing is asserted.
# With a fourth argument `profile`, a path case also prints each native
# call's seconds and busy cores (process CPU over elapsed), when each grid
# point was reported done, and per point its sweeps, passes, components and
# edges; on the path from data each point's call and, for the call fitting
# the rows after the first side by side, each item's start, end, threads
# and edges, and for each point the call reported done its wait (seconds
# from its fit's end to its report) and the longest time the path went
# without reporting a point. Busy cores fall with the machine's load as well as with idle
# threads (a thread descheduled inside its work uses no CPU), so each call
# also prints the 1-minute load average before and after it.
args <- commandArgs(trailingOnly = TRUE)
case <- if (length(args) >= 1) args[1] else "twogroup"
threads <- if (length(args) >= 2 && case != "dump") as.integer(args[2]) else 4L
lib <- if (length(args) >= 3 && args[3] != "") args[3] else NULL
profile <- length(args) >= 4 && args[4] == "profile"
suppressPackageStartupMessages(library(Vorn, lib.loc = lib))
# One BLAS thread for the data: the hashes then do not depend on the cores.
invisible(Vorn:::blas_threads(1L))

hash <- function(mats) {
  f <- tempfile()
  on.exit(unlink(f))
  con <- file(f, "wb")
  for (m in mats) writeBin(as.vector(m), con)
  close(con)
  unname(tools::md5sum(f))
}
path_hash <- function(path) hash(unlist(lapply(path$fits, function(f) f$omega), recursive = FALSE))
elapsed <- function(expr) system.time(expr)[["elapsed"]]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "bench_problems.R"))

report_path <- function(t, path) {
  conv <- path$convergence
  cat(sprintf("default path: %.1f s, %d x %d grid points, lambda1 down to %.4g, ",
              t, length(path$lambda1), length(path$lambda2), min(path$lambda1)))
  cat(sprintf("densest fit %d edges per group, %d points at a limit, hash %s\n",
              max(vapply(path$fits, function(f) max(vapply(f$edges, nrow, 1L)), 1L)),
              if (is.null(conv)) NA else sum(conv$limit != "none"), path_hash(path)))
  if (!is.null(conv)) {
    cat(sprintf("passes: at most %d, %d sweeps of truncation passes in all\n",
                max(conv$passes), sum(conv$pass_sweeps)))
  }
}

# Timing hooks for `profile`: every native path call and every grid point
# the calling thread reports done (seconds since the path started).
point_times <- numeric(0)
batch_ends <- numeric(0)
# The 1-minute load average (NA where /proc/loadavg is missing).
load_average <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_real_)
  scan("/proc/loadavg", n = 1, quiet = TRUE)
}
if (profile) {
  t0 <- NULL
  ns <- asNamespace("Vorn")
  native_path0 <- get("native_path", ns)
  utils::assignInNamespace("native_path", function(...) {
    if (is.null(t0)) t0 <<- proc.time()[["elapsed"]]
    load0 <- load_average()
    a <- proc.time()
    res <- native_path0(...)
    b <- proc.time() - a
    cat(sprintf("  native call: %d points, %.1f s, %.2f cores busy, load %.1f -> %.1f\n",
                ncol(res$reports), b[["elapsed"]],
                (b[["user.self"]] + b[["sys.self"]]) / max(b[["elapsed"]], 1e-3), load0,
                load_average()))
    res
  }, "Vorn")
  native_progress0 <- get("native_progress", ns)
  utils::assignInNamespace("native_progress", function(steps, kinds, label, envir = parent.frame()) {
    function(kind, index, total, change) {
      if (is.null(t0)) t0 <<- proc.time()[["elapsed"]]
      if (code_name(kind, library_conventions()$progress_kinds) == "grid_point") {
        point_times <<- c(point_times, proc.time()[["elapsed"]] - t0)
      }
      invisible(NULL)
    }
  }, "Vorn")
  # The path from data fits its points through native_data_point.
  if (exists("native_data_point", ns)) {
    native_data_point0 <- get("native_data_point", ns)
    utils::assignInNamespace("native_data_point", function(handle, lambda1, lambda2, ...) {
      if (is.null(t0)) t0 <<- proc.time()[["elapsed"]]
      a <- proc.time()
      res <- native_data_point0(handle, lambda1, lambda2, ...)
      b <- proc.time() - a
      cat(sprintf("  data point (%.4f, %.4f): %.1f s, %.2f cores busy, done at %.1f s\n",
                  lambda1, lambda2, b[["elapsed"]],
                  (b[["user.self"]] + b[["sys.self"]]) / max(b[["elapsed"]], 1e-3),
                  proc.time()[["elapsed"]] - t0))
      res
    }, "Vorn")
  }
  # Rows after the first go through native_data_batch, their points side by side.
  if (exists("native_data_batch", ns)) {
    native_data_batch0 <- get("native_data_batch", ns)
    utils::assignInNamespace("native_data_batch", function(handle, lambda1, lambda2, ...) {
      if (is.null(t0)) t0 <<- proc.time()[["elapsed"]]
      a <- proc.time()
      began <- a[["elapsed"]] - t0
      res <- native_data_batch0(handle, lambda1, lambda2, ...)
      # When each kept point's fit ended (a probe, cond_first > 0, is none).
      probe <- list(...)[[3L]] > 0L
      kept <- vapply(res$items, function(r) r$state == 1L, TRUE) & !probe
      batch_ends <<- began + vapply(res$items[kept], function(r) r$times[2], 1)
      b <- proc.time() - a
      cat(sprintf("  batch of %d items: %.1f s, %.2f cores busy, done at %.1f s\n",
                  length(lambda1), b[["elapsed"]],
                  (b[["user.self"]] + b[["sys.self"]]) / max(b[["elapsed"]], 1e-3),
                  proc.time()[["elapsed"]] - t0))
      state <- c("not fitted", "fitted", "failed", "not needed")
      for (i in seq_along(res$items)) {
        r <- res$items[[i]]
        if (r$state == 0L) next
        cat(sprintf("    item %d (%.4f, %.4f): %s, %.1f to %.1f s (%.1f s) on %d threads, %d edges\n",
                    i, lambda1[i], lambda2[i], state[r$state + 1L], r$times[1], r$times[2],
                    r$times[2] - r$times[1], as.integer(r$times[3]), as.integer(r$edges)))
      }
      res
    }, "Vorn")
  }
  code_name <- get("code_name", ns)
  library_conventions <- get("library_conventions", ns)
}
profile_points <- function(path) {
  conv <- path$convergence
  N2 <- length(path$lambda2)
  cat("point  lambda1  lambda2  sweeps  passes  pass_sweeps  components  edges/group\n")
  for (g in seq_along(path$fits)) {
    f <- path$fits[[g]]
    cat(sprintf("%3d,%d  %7.4f  %7.4f  %6d  %6d  %11d  %10d  %s\n", (g - 1L) %/% N2 + 1L,
                (g - 1L) %% N2 + 1L, f$lambda1, f$lambda2, f$convergence$sweeps,
                f$convergence$passes, f$convergence$pass_sweeps, f$convergence$components,
                paste(vapply(f$edges, nrow, 1L), collapse = "/")))
  }
  if (length(point_times)) {
    cat("grid points reported done at (s):", sprintf("%.1f", point_times), "\n")
    gaps <- diff(c(0, point_times))
    w <- which.max(gaps)
    cat(sprintf("longest time without a point reported: %.1f s (up to %.1f s)\n", gaps[w],
                point_times[w]))
  }
  if (length(batch_ends)) {
    # The batch's points are the path's last ones.
    told <- utils::tail(point_times, length(batch_ends))
    wait <- told - batch_ends
    cat(sprintf("batch points: reported %.1f s (median) and %.1f s (most) after their fits ended\n",
                stats::median(wait), max(wait)))
  }
}

cat(sprintf("case %s, threads %d\n", case, threads))
if (case == "dump") {
  prep <- Vorn:::prepare_problem(Vorn:::check_problem(dense_weak(200, 100), "complete",
                                                      "equal", FALSE, 1e-5, 1e-5, FALSE), 1L)
  con <- file(args[2], "wb")
  writeBin(as.integer(c(prep$p, prep$L, prep$M)), con)
  for (s in prep$groups$covs) writeBin(as.vector(t(s)), con)
  writeBin(as.double(prep$weights), con)
  writeBin(as.integer(t(prep$pairs) - 1L), con)
  writeBin(c(0.1512386, 0.05, 0.1, 1e-5), con)
  close(con)
  quit(save = "no")
}
# In `profile`, the path from data reports its grid points to the timing hook.
if (profile) {
  record_point <- function(amount, message) {
    point_times <<- c(point_times, rep(proc.time()[["elapsed"]] - t0, amount))
  }
  vorn_path <- function(...) Vorn:::with_outer_progress(record_point, Vorn::vorn_path(...))
}
if (case %in% c("twogroup", "stocks", "p1000")) {
  if (case == "twogroup") {
    x <- dense_weak(200, 100)
    t <- elapsed(path <- vorn_path(x, tau = 0.1, threads = threads))
  } else if (case == "stocks") {
    x <- stocks()
    t <- elapsed(path <- vorn_path(x, tau = 0.1, pairs = "chain", threads = threads))
  } else {
    x <- chain(1000, 200, 3, strength = 0.3)
    t <- elapsed(path <- vorn_path(x, tau = Inf, threads = threads))
  }
  report_path(t, path)
  if (profile) profile_points(path)
} else if (case == "stockfit") {
  x <- stocks()
  t <- elapsed(fit <- vorn_fit(x, 0.6, 0.03, tau = 0.1, pairs = "chain", threads = threads))
  cat(sprintf("fit at lambda1 = 0.6: %.1f s, %s edges, hash %s\n", t,
              paste(vapply(fit$edges, nrow, 1L), collapse = " / "), hash(fit$omega)))
  str(fit$convergence)
}
