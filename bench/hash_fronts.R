# Hashes of whole R results on seeded problems, for comparing two builds of
# the package bit for bit: fits (unsplit and split), paths (one and two tau
# levels, split), selections (ebic, cv, stars: the max_edges stop), edge
# lists and screenings, each on 1 and 4 threads.
#
#   Rscript bench/hash_fronts.R [lib]
#
# lib: a library path holding the Vorn build (default: the installed one).
# Prints one line per result: its name and the MD5 of its serialised value
# (the call recorded in a result is dropped). Nothing is asserted; diff the
# output of two builds.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[1] else NULL
suppressPackageStartupMessages(library(Vorn, lib.loc = lib))
if (exists("blas_threads", envir = asNamespace("Vorn"))) invisible(Vorn:::blas_threads(1L))

hash <- function(x) {
  strip <- function(v) {
    if (is.list(v)) {
      v$call <- NULL
      if (!is.data.frame(v)) v[] <- lapply(v, strip)
    }
    v
  }
  f <- tempfile()
  on.exit(unlink(f))
  saveRDS(strip(x), f, compress = FALSE, version = 3)
  unname(tools::md5sum(f))
}

# Chains of `block` variables in each of L groups of n rows.
chains <- function(p, n, L, block, seed) {
  set.seed(seed)
  om <- diag(p)
  for (b in seq(1, p, by = block))
    for (i in b:(min(b + block - 1, p) - 1)) om[i, i + 1] <- om[i + 1, i] <- 0.4
  r <- chol(solve(om))
  lapply(seq_len(L), function(k) matrix(rnorm(n * p), n, p) %*% r)
}

dense <- chains(60, 80, 3, 60, 1)
sparse <- chains(150, 60, 3, 5, 2)
wide <- chains(310, 150, 2, 10, 3)  # threaded bookkeeping (p >= 300)
small <- chains(30, 50, 2, 10, 4)

for (threads in c(1L, 4L)) {
  out <- function(name, value) cat(sprintf("%-28s threads %d  %s\n", name, threads, hash(value)))
  out("fit", vorn_fit(dense, 0.1, 0.05, 0.01, threads = threads))
  out("fit_wide", vorn_fit(wide, 0.6, 0.1, 0.01, split = FALSE, tol = 1e-3, threads = threads))
  out("fit_split", vorn_fit(sparse, 1.0, 0.1, 0.01, split = TRUE, threads = threads))
  out("fit_unsplit", vorn_fit(sparse, 1.0, 0.1, 0.01, split = FALSE, threads = threads))
  p1 <- vorn_path(dense, nlambda1 = 4, nlambda2 = 3, tau = 0.01, threads = threads)
  out("path", p1)
  p2 <- vorn_path(small, nlambda1 = 5, nlambda2 = 3, tau = c(0.005, 0.02),
                  threads = threads)
  out("path_two_taus", p2)
  out("path_split", vorn_path(sparse, nlambda1 = 4, nlambda2 = 2, tau = 0.01,
                              split = TRUE, threads = threads))
  out("select_ebic", vorn_select(p1, "ebic"))
  set.seed(5)
  out("select_cv", vorn_select(p2, "cv", folds = 3))
  set.seed(6)
  out("select_stars", vorn_select(p2, "stars", subsamples = 4))
  out("edges", vorn_edges(vorn_fit(dense, 0.1, 0.05, 0.01, threads = threads)))
  out("screen", vorn_screen(sparse, 0.25, 0.1))
}
