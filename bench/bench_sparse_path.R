# Peak memory and time of a default path (10 x 5 grid) at p = 1000, L = 3,
# n = 200 per group, dense or sparse storage, then EBIC on it. Run once per
# configuration under /usr/bin/time -v (peak resident memory of the whole
# process; the data are generated first and reported apart):
#   /usr/bin/time -v Rscript bench/bench_sparse_path.R LIB [sparse|dense|old] [p] [ratio]
# LIB is the library holding the Vorn to run; "old" runs a build without
# the sparse argument; ratio is lambda_min_ratio (default 0.1; a larger one
# keeps every grid point sparse and quick, the dense stacks as large).
args <- commandArgs(TRUE)
lib <- args[1]
mode <- if (length(args) > 1) args[2] else "sparse"
p <- if (length(args) > 2) as.integer(args[3]) else 1000L
ratio <- if (length(args) > 3) as.double(args[4]) else 0.1
library(Vorn, lib.loc = lib)
set.seed(1)
L <- 3
n <- 200
size <- 10
omega <- diag(p)
for (b in seq_len(p / size)) {
  idx <- (b - 1) * size + seq_len(size)
  for (i in idx[-size]) omega[i, i + 1] <- omega[i + 1, i] <- 0.4
}
r <- chol(solve(omega))
x <- lapply(seq_len(L), function(k) matrix(rnorm(n * p), n, p) %*% r)
rm(omega, r)
gc()
cat(sprintf("data: %.1f MB, resident after generating %.0f MB\n",
            sum(vapply(x, object.size, 1)) / 2^20, sum(gc()[, 2])))
t0 <- proc.time()[["elapsed"]]
path <- if (mode == "old") {
  vorn_path(x, tau = 0.01, threads = 4, lambda_min_ratio = ratio)
} else {
  vorn_path(x, tau = 0.01, threads = 4, lambda_min_ratio = ratio, sparse = mode == "sparse")
}
t1 <- proc.time()[["elapsed"]]
sel <- suppressWarnings(vorn_select(path, "ebic"))
t2 <- proc.time()[["elapsed"]]
cat(sprintf("mode %s p %d ratio %g: path %.1f s (%d points), EBIC %.1f s, chose (%s), path object %.0f MB\n",
            mode, p, ratio, t1 - t0, length(path$fits), t2 - t1,
            paste(sel$selection$index, collapse = ", "),
            as.double(object.size(path)) / 2^20))
cat("edges per point:", path$edges, "\n")
