# The nonparanormal's rank computations, timed through the R package.
#
#   Rscript bench/bench_skeptic.R [threads, default 4] [old = 1: also time
#                                  R's cor(method = "kendall") at p = 200]
#
# 1. The skeptic with Kendall's tau-b (O(n log n) per pair, on the threads)
#    and with Spearman's rho at p = 200 and p = 2000, n = 500, continuous
#    data, and at p = 200 with heavy ties (eight levels per variable).
#    With old = 1 the O(n^2) cor(method = "kendall") that the skeptic used
#    before is timed at p = 200 too (about a minute), and the ratio printed.
# 2. The shrunken normal scores of a wide matrix (n = 200, p = 20000):
#    R's apply(rank) / qnorm / sd against the library's, on the threads.
# Data generation is not timed. Runs with one BLAS thread inside every
# native call, as the package does.
suppressPackageStartupMessages(library(Vorn))
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 4L
old <- length(args) >= 2 && args[2] == "1"
elapsed <- function(expr) system.time(expr)[["elapsed"]]

cat("threads:", threads, "\n")
cat(sprintf("%-28s %6s %6s %12s\n", "skeptic", "p", "n", "seconds"))
set.seed(1)
for (case in list(list(p = 200, ties = FALSE), list(p = 200, ties = TRUE),
                  list(p = 2000, ties = FALSE))) {
  x <- matrix(rnorm(500 * case$p), 500)
  if (case$ties) x <- floor(x * 8 / 3)
  for (method in c("kendall", "spearman")) {
    t <- elapsed(vorn_npn(x, "skeptic", rank = method, threads = threads))
    cat(sprintf("%-28s %6d %6d %12.3f\n",
                paste0(method, if (case$ties) " (ties)" else ""), case$p, 500L, t))
  }
  if (old && case$p == 200 && !case$ties) {
    t_old <- elapsed(r <- sin(pi / 2 * cor(x, method = "kendall")))
    t_new <- elapsed(s <- vorn_npn(x, "skeptic", threads = threads))
    diag(r) <- 1
    cat(sprintf("%-28s %6d %6d %12.3f  (ratio old / new %.0f; identical: %s)\n",
                "cor(method = \"kendall\")", 200L, 500L, t_old, t_old / t_new,
                identical(unname(s), unname(r))))
  }
}

cat("\nnormal scores, n = 200, p = 20000\n")
x <- matrix(rexp(200 * 20000), 200)
t_r <- elapsed({
  z <- qnorm(apply(x, 2L, rank) / 201)
  z <- sweep(z, 2L, apply(z, 2L, sd), "/")
})
t_lib <- elapsed(zl <- vorn_npn(x, threads = threads))
cat(sprintf("R's rank/qnorm/sd %8.3f s, library %8.3f s, ratio %.1f, identical: %s\n",
            t_r, t_lib, t_r / t_lib, identical(unname(zl), unname(z))))
