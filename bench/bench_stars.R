# Stability selection timed through the R package.
#
#   Rscript bench/bench_stars.R [workers, default 4]
#
# vorn_select(path, "stars", subsamples = 20) over a 10 x 3 grid at p = 200,
# L = 3 (n = 300 per group, so 173 observations per subsample; lambda1 down
# to 0.15 of its largest level, past the point where the fits become
# unstable, with the densest point near 650 edges): the chain
# networks of blocks of ten variables, the third group with ten extra edges.
# Times the selection under plan(sequential) (the library's default threads
# per fit, then one thread) and under plan(multisession) with the given
# number of workers (one thread each; their start-up excluded), and checks
# that all three give the same instabilities.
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
                                     lambda_min_ratio = 0.15, tau = 0.05))
cat(sprintf("path p = 200, L = 3, 10 x 3 grid on the full data: %.2f s\n", t_path))

future::plan(future::sequential)
set.seed(42)
t_seq <- elapsed(a <- vorn_select(path, "stars", subsamples = 20))
# The same with one library thread per fit, as inside every worker.
old <- options(vorn.threads = 1L)
set.seed(42)
t_seq1 <- elapsed(a1 <- vorn_select(path, "stars", subsamples = 20))
options(old)
libs <- c(dirname(getNamespaceInfo("Vorn", "path")), .libPaths())
future::plan(future::multisession, workers = workers, rscript_libs = libs)
# Start the workers and load the package on them before timing.
invisible(future.apply::future_lapply(seq_len(workers), function(i) {
  requireNamespace("Vorn")
}))
set.seed(42)
t_par <- elapsed(b <- vorn_select(path, "stars", subsamples = 20))
future::plan(future::sequential)

same <- identical(a$selection$instability, b$selection$instability) &&
  identical(a$selection$instability, a1$selection$instability)
cat(sprintf("StARS, 20 subsamples: sequential %.2f s (library threads: %d), sequential with one thread %.2f s, %d workers %.2f s; ratios %.2f and %.2f\n",
            t_seq, Vorn:::check_threads(NULL), t_seq1, workers, t_par,
            t_seq / t_par, t_seq1 / t_par))
cat(sprintf("chosen grid point (%d, %d), instabilities identical across plans: %s\n",
            a$selection$index[["i"]], a$selection$index[["j"]], same))
cat(sprintf("cores reported: %d (availableCores: %d)\n", parallel::detectCores(),
            parallelly::availableCores()))
cat(sprintf("instability at the chosen point %.4f (beta 0.05), largest on the grid %.4f\n",
            a$selection$instability[a$selection$index[["i"]], a$selection$index[["j"]]],
            max(a$selection$instability)))
