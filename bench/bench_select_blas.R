# Selection under a multithreaded BLAS: vorn_select's criteria factor and
# multiply many p x p matrices in R, which a threaded BLAS (Debian's
# default OpenBLAS) slows down with thread start-up; the package keeps one
# BLAS thread while it selects.
#
#   Rscript bench/bench_select_blas.R [p, default 200] [repetitions, default 3]
#
# Fits a 10 x 5 path (two groups, n = 100, AR(1) data, sparse levels), then
# times vorn_select(path, "ebic") with the package's one BLAS thread and
# with the BLAS left at its own count (options(vorn.one_blas_thread =
# FALSE)), alternating the two, and prints the medians and their ratio.
# Run it without OPENBLAS_NUM_THREADS set.
suppressPackageStartupMessages(library(Vorn))
args <- commandArgs(trailingOnly = TRUE)
p <- if (length(args) >= 1L) as.integer(args[1]) else 200L
reps <- if (length(args) >= 2L) as.integer(args[2]) else 3L

set.seed(p)
x <- lapply(1:2, function(k) {
  z <- matrix(rnorm(100 * p), 100)
  for (j in 2:p) z[, j] <- z[, j] + 0.5 * z[, j - 1]
  z
})
path <- vorn_path(x, lambda1 = exp(seq(log(1.2), log(0.5), length.out = 10)),
                  lambda2 = exp(seq(log(0.2), log(0.02), length.out = 5)), tau = 0.05)
select_seconds <- function(one_thread) {
  old <- options(vorn.one_blas_thread = one_thread)
  on.exit(options(old))
  system.time(suppressWarnings(vorn_select(path, "ebic")))[["elapsed"]]
}
cat("BLAS:", extSoftVersion()[["BLAS"]], " threads:", Vorn:::blas_threads(), "\n")
cat(sprintf("path: %d grid points, p = %d\n", length(path$fits), p))
one <- many <- numeric(reps)
for (r in seq_len(reps)) {
  one[r] <- select_seconds(TRUE)
  many[r] <- select_seconds(FALSE)
}
cat(sprintf("EBIC selection: %.3f s with one BLAS thread, %.3f s with the BLAS's own (ratio %.1f)\n",
            median(one), median(many), median(many) / median(one)))
