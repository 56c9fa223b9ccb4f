# Stability selection timed through the R package.
#
#   Rscript bench/bench_stars.R [workers, default 4]
#
# vorn_select(path, "stars", subsamples = 20) over a 10 x 3 grid at p = 200,
# L = 3 (n = 300 per group, so 173 observations per subsample): the chain
# networks of blocks of ten variables, the third group with ten extra edges.
# Times the selection under plan(sequential) and under plan(multisession)
# with the given number of workers (their start-up excluded), and checks that
# both choose the same point from the same instabilities.
suppressPackageStartupMessages(library(Vorn))
args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args)) as.integer(args[1]) else 4L

simulate <- function(p = 200, n = 300, L = 3, seed = 1) {
  set.seed(seed)
  lapply(seq_len(L), function(k) {
    om <- diag(p)
    for (b in seq(1, p, by = 10)) {
      for (i in b:(min(b + 9, p) - 1)) om[i, i + 1] <- om[i + 1, i] <- 0.4
    }
    if (k == 3) for (i in seq(1, 100, by = 10)) om[i, i + 10] <- om[i + 10, i] <- 0.3
    matrix(rnorm(n * p), n, p) %*% chol(solve(om))
  })
}

elapsed <- function(expr) system.time(expr)[["elapsed"]]
x <- simulate()
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
t_path <- elapsed(path <- vorn_path(x, nlambda1 = 10, nlambda2 = 3,
                                     lambda_min_ratio = 0.3, tau = 0.05))
cat(sprintf("path p = 200, L = 3, 10 x 3 grid on the full data: %.2f s\n", t_path))

future::plan(future::sequential)
set.seed(42)
t_seq <- elapsed(a <- vorn_select(path, "stars", subsamples = 20))
libs <- c(dirname(getNamespaceInfo("Vorn", "path")), .libPaths())
future::plan(future::multisession, workers = workers, rscript_libs = libs)
# Start the workers and load the package on them before timing.
invisible(future.apply::future_lapply(seq_len(workers), function(i) {
  requireNamespace("Vorn")
}))
set.seed(42)
t_par <- elapsed(b <- vorn_select(path, "stars", subsamples = 20))
future::plan(future::sequential)

same <- identical(a$selection$instability, b$selection$instability)
cat(sprintf("StARS, 20 subsamples: sequential %.2f s, %d workers %.2f s, ratio %.2f\n",
            t_seq, workers, t_par, t_seq / t_par))
cat(sprintf("chosen grid point (%d, %d), instabilities identical across plans: %s\n",
            a$selection$index[["i"]], a$selection$index[["j"]], same))
cat(sprintf("cores reported: %d (availableCores: %d)\n", parallel::detectCores(),
            parallelly::availableCores()))
