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
#   criteria   small seeded problems: the points EBIC, BIC, cross-validation
#              and StARS choose on the default (cut) grid and on the whole
#              grid of the same levels
#   dump FILE  writes the twogroup problem at lambda1 = 0.1512, lambda2 =
#              0.05, tau = 0.1 (a dense point whose passes need more than
#              20) for build/bench/bench_passes FILE
# threads: the library's threads; lib: a library path holding the Vorn build
# to time (default: the installed one). Prints seconds, the grid, the grid
# points at a limit and an MD5 hash of the final fits; nothing is asserted.
# With a fourth argument `profile`, a path case also prints each native
# call's seconds and busy cores (process CPU over elapsed), when each grid
# point was reported done, and per point its sweeps, passes, components and
# edges.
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

# Covariance I + F F' with three factors, each group's loadings perturbed:
# a precision matrix with every entry small and none zero.
dense_weak <- function(p, n, L = 2, seed = 1) {
  set.seed(seed)
  f <- matrix(rnorm(p * 3, sd = 0.35), p, 3)
  lapply(seq_len(L), function(k) {
    fk <- f + matrix(rnorm(p * 3, sd = 0.1), p, 3)
    scale(matrix(rnorm(n * p), n, p) %*% chol(diag(p) + tcrossprod(fk)))
  })
}
chain <- function(p, n, L, seed = 1, strength = 0.4) {
  set.seed(seed)
  om <- diag(p)
  for (i in seq_len(p - 1)) om[i, i + 1] <- om[i + 1, i] <- strength
  r <- chol(solve(om))
  lapply(seq_len(L), function(k) matrix(rnorm(n * p), n, p) %*% r)
}
stocks <- function() {
  data("stockdata", package = "huge", envir = environment())
  returns <- diff(log(stockdata$data))
  period <- cut(seq_len(nrow(returns)), 3, labels = FALSE)
  lapply(split(seq_len(nrow(returns)), period), function(rows) scale(returns[rows, ]))
}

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
if (profile) {
  t0 <- NULL
  ns <- asNamespace("Vorn")
  native_path0 <- get("native_path", ns)
  utils::assignInNamespace("native_path", function(...) {
    if (is.null(t0)) t0 <<- proc.time()[["elapsed"]]
    a <- proc.time()
    res <- native_path0(...)
    b <- proc.time() - a
    cat(sprintf("  native call: %d points, %.1f s, %.2f cores busy\n", ncol(res$reports),
                b[["elapsed"]], (b[["user.self"]] + b[["sys.self"]]) / max(b[["elapsed"]], 1e-3)))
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
} else if (case == "criteria") {
  problems <- list(
    "dense weak, p = 50, n = 30 x 2" = dense_weak(50, 30, seed = 1),
    "chain, p = 50, n = 30 x 2" = chain(50, 30, 2, seed = 2),
    "dense weak, p = 80, n = 60 x 2" = dense_weak(80, 60, seed = 7),
    "chain, p = 80, n = 40 x 3" = chain(80, 40, 3, seed = 8),
    "dense weak, p = 60, n = 100 x 2" = dense_weak(60, 100, seed = 4))
  for (label in names(problems)) {
    x <- problems[[label]]
    cut <- suppressMessages(suppressWarnings(
      vorn_path(x, tau = 0.1, nlambda2 = 3, threads = threads)))
    levels <- Vorn:::log_grid(Vorn:::lambda1_max(cut$covs), 10, 0.1)
    whole <- suppressWarnings(vorn_path(x, lambda1 = levels, lambda2 = cut$lambda2,
                                        tau = 0.1, threads = threads))
    cat(sprintf("%s: %d of 10 lambda1 rows kept\n", label, length(cut$lambda1)))
    for (criterion in c("ebic", "bic", "cv", "stars")) {
      chosen <- lapply(list(cut, whole), function(path) {
        set.seed(3)
        suppressWarnings(vorn_select(path, criterion))$selection$index
      })
      cat(sprintf("  %-5s cut grid (%d, %d), whole grid (%d, %d)%s\n", criterion,
                  chosen[[1]][["i"]], chosen[[1]][["j"]], chosen[[2]][["i"]],
                  chosen[[2]][["j"]], if (identical(chosen[[1]], chosen[[2]])) "" else "  DIFFERENT"))
    }
  }
}
