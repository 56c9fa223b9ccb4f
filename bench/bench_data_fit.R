# The split fit from the groups' data (no p x p matrix) against the dense
# route (vorn_fit on the groups' covariance matrices), one route per
# process so that `/usr/bin/time -v` gives each one's peak memory.
#
#   Rscript bench/bench_data_fit.R ROUTE P [THREADS=4] [LAMBDA1=1] [LIB=build/Rlib] [FOLDS=2]
#     ROUTE: data  (the library's fit from data, its CSC results)
#            dense (vorn_fit(x, split = TRUE) from the package in LIB,
#                   e.g. an older build)
#            path  (vorn_path(x, lambda2 = 0.05, tau = 0.05, sparse = TRUE):
#                   the default grid of 10 lambda1 levels, then
#                   vorn_select(path, "ebic"); LAMBDA1 is then the grid's
#                   lambda_min_ratio, the package's 0.1 by default: the
#                   grid then ends where the screening's largest component
#                   stays within vorn.max_component; 0.55 puts the smallest
#                   level at about 1, where every point splits into
#                   components of at most a few hundred)
#            cv, stars (the path of `path`, then vorn_select(path, "cv",
#                   folds = FOLDS) or vorn_select(path, "stars",
#                   subsamples = FOLDS) in place of EBIC; FOLDS is the
#                   sixth argument, 2 by default; the refits run
#                   sequentially, each on THREADS threads)
#
# Data: L = 3 groups of n = 200 observations; the variables in chains
# whose lengths cycle through 10, 20, 50, 100 and 200 (each variable plus
# 0.9 times the one before), so that the screening at lambda1 = 1 splits
# into components of at most 200 variables; every column centred and
# scaled to unit variance. Prints the seconds of the data generation apart
# from the fit's, the components (count, largest), the edges and a hash of
# the final precision matrices' nonzero entries.
args <- commandArgs(trailingOnly = TRUE)
route <- args[1]
p <- as.integer(args[2])
threads <- if (length(args) >= 3) as.integer(args[3]) else 4L
selecting <- route %in% c("cv", "stars")
lambda1 <- if (length(args) >= 4) as.double(args[4]) else if (route == "path") 0.1 else
  if (selecting) 0.55 else 1
lib <- if (length(args) >= 5) args[5] else "build/Rlib"
folds <- if (length(args) >= 6) as.integer(args[6]) else 2L
L <- 3L
n <- 200L
lambda2 <- 0.05
tau <- 0.05
suppressMessages(library(Vorn, lib.loc = lib))

t0 <- proc.time()[["elapsed"]]
lengths <- c(10L, 20L, 50L, 100L, 200L)
first <- logical(p)
at <- 1L
i <- 0L
while (at <= p) {
  first[at] <- TRUE
  at <- at + lengths[i %% length(lengths) + 1L]
  i <- i + 1L
}
x <- lapply(seq_len(L), function(k) {
  set.seed(17 + k)
  m <- matrix(rnorm(n * p), n)
  for (j in which(!first)) m[, j] <- m[, j] + 0.9 * m[, j - 1L]
  scale(m)
})
cat(sprintf("data: p = %d, L = %d, n = %d, %.2f s\n", p, L, n,
            proc.time()[["elapsed"]] - t0))

t1 <- proc.time()[["elapsed"]]
if (route == "path" || selecting) {
  path <- vorn_path(x, lambda2 = lambda2, tau = tau, nlambda1 = 10,
                    lambda_min_ratio = lambda1, threads = threads, sparse = TRUE)
  t2 <- proc.time()[["elapsed"]]
  sel <- suppressWarnings(vorn_select(path, "ebic"))
  t3 <- proc.time()[["elapsed"]]
  if (selecting) {
    future::plan(future::sequential)
    set.seed(1)
    chosen <- suppressWarnings(if (route == "cv") vorn_select(path, "cv", folds = folds)
                               else vorn_select(path, "stars", subsamples = folds))
    t4 <- proc.time()[["elapsed"]]
    s <- chosen$selection
    cat(sprintf("%s: %.2f s for %d %s, chose (%s) (lambda1 %.4g); EBIC chose (%s)\n",
                route, t4 - t3, folds, if (route == "cv") "folds" else "subsamples",
                paste(s$index, collapse = ", "), chosen$lambda1,
                paste(sel$selection$index, collapse = ", ")))
    cat("values:", signif(as.vector(s$values), 8), "\n")
    if (route == "stars") {
      cat("instability:", signif(as.vector(s$instability), 6), "\n")
      cat("frequency entries per group:",
          vapply(s$frequency, function(f) length(f@x), 1L), "\n")
    }
  }
  comp <- vapply(path$fits, function(f) {
    k <- f$convergence$components
    if (is.null(k)) NA_integer_ else as.integer(k)
  }, 1L)
  largest <- vapply(path$fits, function(f) {
    max(tabulate(Vorn:::sparse_components(f$omega_l1[[1L]])))
  }, 1L)
  cat(sprintf("path: %.2f s for %d points (lambda1 %.4g .. %.4g), EBIC %.2f s, chose (%s) (lambda1 %.4g)\n",
              t2 - t1, length(path$fits), max(path$lambda1), min(path$lambda1), t3 - t2,
              paste(sel$selection$index, collapse = ", "), sel$lambda1))
  cat("edges per point:", as.vector(path$edges), "\n")
  cat("components per point:", comp, "\n")
  cat("largest all-ones component of group 1 per point:", largest, "\n")
  nonzero <- lapply(sel$omega, function(m) m@x[m@x != 0])
  hash <- sum(vapply(nonzero, function(v) sum(v * seq_along(v)), 1))
  cat(sprintf("chosen fit's hash %.15g\n", hash))
  quit(save = "no")
}
if (route == "data") {
  prob <- Vorn:::check_problem(x, "complete", "equal", FALSE, 1e-5, 1e-5, FALSE)
  g <- Vorn:::prepare_data_groups(prob$groups, FALSE, threads)
  res <- Vorn:::native_fit_data(g$centred, g$divisor, g$scale, lambda1, lambda2, tau,
                                prob$pairs, prob$weights, prob$tol, threads = threads,
                                variances = g$variances)
  comp <- res$components
  nonzero <- lapply(res$omega, function(s) s$x)
  edges <- sum(vapply(res$omega, function(s) (length(s$x) - s$Dim[1]) / 2, 1))
} else {
  f <- vorn_fit(x, lambda1, lambda2, tau, split = TRUE, threads = threads)
  comp <- f$components
  # A sparse fit's nonzeros straight from its stored entries (column order,
  # as m[m != 0] gives them for a dense matrix): comparing a dgCMatrix with 0
  # forms a dense p x p matrix, which at large p outweighs the fit itself.
  values <- function(m) if (inherits(m, "sparseMatrix")) m@x[m@x != 0] else m[m != 0]
  nonzero <- lapply(f$omega, values)
  edges <- sum(vapply(seq_along(nonzero), function(k) (length(nonzero[[k]]) - nrow(f$omega[[k]])) / 2, 1))
}
elapsed <- proc.time()[["elapsed"]] - t1
hash <- sum(vapply(nonzero, function(v) sum(v * seq_along(v)), 1))
cat(sprintf("%s: %.2f s, %d components (largest %d), %d edges, hash %.15g\n", route,
            elapsed, max(comp), max(tabulate(comp)), as.integer(edges), hash))
