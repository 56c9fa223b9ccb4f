# What the package's one-BLAS-thread rule gains, timed through the R package.
#
#   Rscript bench/bench_blas_threads.R [p, default 200] [repetitions, default 3]
#
# Times vorn_fit (L = 3, n = 2p per group, AR(1) data, lambda1 = 0.3) with
# one BLAS thread inside every native call (the package's default) and
# with the BLAS left at its own thread count (options(vorn.one_blas_thread
# = FALSE)), alternating the two so that drift affects both alike, and
# prints the ratio. Run it without OPENBLAS_NUM_THREADS set, so that a
# multithreaded BLAS starts its default number of threads; with a BLAS
# that offers no thread control both columns time the same thing.
suppressPackageStartupMessages(library(Vorn))
args <- commandArgs(trailingOnly = TRUE)
p <- if (length(args) >= 1L) as.integer(args[1]) else 200L
reps <- if (length(args) >= 2L) as.integer(args[2]) else 3L

set.seed(p)
x <- lapply(1:3, function(k) {
  z <- matrix(rnorm(2 * p * p), 2 * p)
  for (j in 2:p) z[, j] <- z[, j] + 0.5 * z[, j - 1]
  z
})
fit_seconds <- function(one_thread) {
  old <- options(vorn.one_blas_thread = one_thread)
  on.exit(options(old))
  system.time(vorn_fit(x, 0.3, 0.1, tau = 0.05, split = FALSE))[["elapsed"]]
}

threads <- Vorn:::blas_threads()
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
cat("BLAS threads outside the package's calls:",
    if (threads < 0L) "no thread control" else threads, "\n")
cat(sprintf("vorn_fit, p = %d, L = 3, %d repetitions each\n", p, reps))
one <- many <- numeric(reps)
for (r in seq_len(reps)) {
  one[r] <- fit_seconds(TRUE)
  many[r] <- fit_seconds(FALSE)
}
cat(sprintf("%-28s %10s %10s\n", "", "median (s)", "min (s)"))
cat(sprintf("%-28s %10.3f %10.3f\n", "one BLAS thread", median(one), min(one)))
cat(sprintf("%-28s %10.3f %10.3f\n", "BLAS's own thread count", median(many),
            min(many)))
cat(sprintf("one BLAS thread is %.2f times as fast (ratio of medians)\n",
            median(many) / median(one)))
