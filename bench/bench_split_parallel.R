# Block splitting and parallel paths, timed through the R package.
#
#   Rscript bench/bench_split_parallel.R [max p of the unsplit fit, default 1000]
#
# 1. vorn_fit with and without split at p = 500, 1000, 2000 (L = 3): the
#    true networks are chains within blocks of ten variables, n = 200 per
#    group, levels at which the screening splits the variables into small
#    components. The unsplit fit runs only up to the given p; larger ones
#    are extrapolated as p^3 from the largest measured one (a sweep costs
#    O(p^3)) and marked as such.
# 2. vorn_path sequential against parallel = TRUE on four multisession
#    workers (p = 120, L = 3, a 4 x 3 grid).
# Runs with one BLAS thread inside every native call, as the package does.
suppressPackageStartupMessages(library(Vorn))
args <- commandArgs(trailingOnly = TRUE)
max_unsplit <- if (length(args)) as.numeric(args[1]) else 1000

simulate <- function(p, n = 200, L = 3, seed = 1) {
  set.seed(seed)
  om <- diag(p)
  for (b in seq(1, p, by = 10)) {
    for (i in b:(min(b + 9, p) - 1)) om[i, i + 1] <- om[i + 1, i] <- 0.4
  }
  r <- chol(solve(om))
  lapply(seq_len(L), function(k) matrix(rnorm(n * p), n, p) %*% r)
}

elapsed <- function(expr) system.time(expr)[["elapsed"]]
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n\n")
cat(sprintf("%6s %12s %12s %8s %10s %10s %12s\n", "p", "split (s)", "unsplit (s)",
            "ratio", "components", "largest", "max |diff|"))
measured <- NULL
for (p in c(500, 1000, 2000)) {
  x <- simulate(p)
  t_split <- elapsed(a <- vorn_fit(x, 1, 0.1, tau = 0.1))
  comp <- a$components
  ncomp <- if (is.null(comp)) 1L else max(comp)
  largest <- if (is.null(comp)) p else max(tabulate(comp))
  if (p <= max_unsplit) {
    t_whole <- elapsed(b <- vorn_fit(x, 1, 0.1, tau = 0.1, split = FALSE))
    diff <- max(vapply(1:3, function(k) max(abs(a$omega[[k]] - b$omega[[k]])), 1))
    measured <- c(p = p, t = t_whole)
    cat(sprintf("%6d %12.2f %12.2f %8.1f %10d %10d %12.2e\n", p, t_split, t_whole,
                t_whole / t_split, ncomp, largest, diff))
    rm(b)
  } else {
    guess <- if (is.null(measured)) NA else measured[["t"]] * (p / measured[["p"]])^3
    cat(sprintf("%6d %12.2f %11.0f* %7.0f* %10d %10d %12s\n", p, t_split, guess,
                guess / t_split, ncomp, largest, "-"))
  }
  rm(a, x)
  invisible(gc())
}
cat("* extrapolated as p^3 from the largest measured unsplit fit\n\n")

x <- simulate(120, n = 150)
l1 <- c(0.5, 0.4, 0.3, 0.25)
l2 <- c(0.1, 0.05, 0.02)
t_seq <- elapsed(seq_path <- vorn_path(x, lambda1 = l1, lambda2 = l2, tau = 0.1))
if (requireNamespace("future.apply", quietly = TRUE)) {
  libs <- c(dirname(getNamespaceInfo("Vorn", "path")), .libPaths())
  future::plan(future::multisession, workers = 4, rscript_libs = libs)
  # Start the workers and load the package on them before timing.
  invisible(vorn_path(x[1:2], lambda1 = 0.5, lambda2 = 0.1, tau = 0.1,
                      parallel = TRUE))
  t_par <- elapsed(par_path <- vorn_path(x, lambda1 = l1, lambda2 = l2, tau = 0.1,
                                         parallel = TRUE))
  future::plan(future::sequential)
  diff <- max(vapply(seq_along(par_path$fits), function(g) {
    max(abs(unlist(par_path$fits[[g]]$omega) - unlist(seq_path$fits[[g]]$omega)))
  }, 1))
  cat(sprintf("path p = 120, L = 3, 4 x 3 grid: sequential %.2f s, parallel (4 workers) %.2f s, ratio %.2f; max |diff| %.1e\n",
              t_seq, t_par, t_seq / t_par, diff))
  cat(sprintf("cores reported: %d (availableCores: %d)\n", parallel::detectCores(),
              parallelly::availableCores()))
} else {
  cat(sprintf("path sequential %.2f s; future.apply not installed\n", t_seq))
}
