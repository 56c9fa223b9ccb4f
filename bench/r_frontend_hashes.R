# MD5 hashes of whole R front-end results on seeded problems: fits (dense,
# chain pairs with a warm start, covariance input, split into components,
# p = 310 with the threaded bookkeeping), edge lists,
# paths (the default grid with its edge stop, a given grid at several tau
# levels split at every point, one stopped by the pass limit, one run as
# futures), the EBIC, BIC and AIC selections (CV and StARS on one path,
# seeded) and a screening, each at 1 and 4 threads.
#
#   Rscript bench/r_frontend_hashes.R [lib]
#
# lib: a library path holding the Vorn build to hash (default: the
# installed one). Run it against two builds and diff the outputs: every
# line names a case and a thread count and hashes the serialized object
# together with the warnings and messages its call gave. The last column
# hashes the object without its `threads` entry, which is then the same
# for both thread counts.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[1] else NULL
suppressPackageStartupMessages(library(Vorn, lib.loc = lib))
# One BLAS thread for the data generation as well: a threaded BLAS's
# products differ in the last bits with its thread count.
invisible(Vorn:::blas_threads(1L))

hash <- function(obj) {
  f <- tempfile()
  on.exit(unlink(f))
  con <- file(f, "wb")
  serialize(obj, con, xdr = TRUE, version = 3)
  close(con)
  unname(tools::md5sum(f))
}

# The value of expr with the text of every warning and message it gave.
captured <- function(expr) {
  said <- character(0)
  value <- withCallingHandlers(expr,
    warning = function(w) {
      said <<- c(said, paste("warning:", conditionMessage(w)))
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      said <<- c(said, paste("message:", conditionMessage(m)))
      invokeRestart("muffleMessage")
    })
  list(value = value, said = said)
}

without_threads <- function(obj) {
  if (is.list(obj) && !is.null(obj$threads)) obj$threads <- NULL
  obj
}

# Groups drawn from one sparse precision matrix per group: blocks of
# `block` variables, a chain inside each block, every group its own extra
# edges; with gap > 0 the blocks are unlinked (a fit then splits).
simulate <- function(n, p, seed, block = p, gap = 0) {
  set.seed(seed)
  lapply(seq_along(n), function(k) {
    omega <- diag(p)
    for (i in seq_len(p - 1)) {
      if (gap > 0 && i %% block == 0) next
      omega[i, i + 1] <- omega[i + 1, i] <- 0.35
    }
    extra <- sample(p, 2)
    if (gap == 0) omega[extra[1], extra[2]] <- omega[extra[2], extra[1]] <- 0.2 * k / length(n)
    x <- matrix(rnorm(n[k] * p), n[k], p) %*% chol(solve(omega))
    colnames(x) <- sprintf("v%02d", seq_len(p))
    x
  })
}

dense <- simulate(c(40, 50, 60), 30, seed = 11)
blocks <- simulate(c(80, 90), 40, seed = 12, block = 8, gap = 1)
wide <- simulate(c(20, 25), 45, seed = 13)
large <- simulate(c(150, 150), 310, seed = 14, block = 10, gap = 1)
names(dense) <- c("a", "b", "c")
covs <- lapply(dense, function(m) crossprod(scale(m, scale = FALSE)) / nrow(m))

cases <- list(
  fit_dense = function(th) {
    vorn_fit(dense, lambda1 = 0.15, lambda2 = 0.05, tau = 0.02, threads = th)
  },
  fit_chain_start = function(th) {
    first <- vorn_fit(dense, lambda1 = 0.2, lambda2 = 0.1, tau = 0.05,
                      pairs = "chain", weights = "sample.size",
                      standardize = TRUE, threads = th)
    vorn_fit(dense, lambda1 = 0.15, lambda2 = 0.1, tau = 0.05, pairs = "chain",
             weights = "sample.size", standardize = TRUE, start = first,
             threads = th)
  },
  fit_covariance = function(th) {
    vorn_fit(covs, lambda1 = 0.1, lambda2 = 0.02, tau = Inf, covariance = TRUE,
             split = FALSE, threads = th)
  },
  fit_split = function(th) {
    vorn_fit(blocks, lambda1 = 0.3, lambda2 = 0.05, tau = 0.01, split = TRUE,
             threads = th)
  },
  fit_threaded_bookkeeping = function(th) {
    vorn_fit(large, lambda1 = 0.6, lambda2 = 0.1, tau = 0.01, split = FALSE,
             tol = 1e-3, threads = th)
  },
  edges = function(th) {
    vorn_edges(vorn_fit(dense, lambda1 = 0.15, lambda2 = 0.05, tau = 0.02,
                        threads = th))
  },
  fit_tight = function(th) {
    vorn_fit(wide, lambda1 = 0.02, lambda2 = 0.01, tau = 0.5, tol = 1e-12,
             threads = th)
  },
  path_default = function(th) {
    vorn_path(wide, tau = 0.05, lambda_min_ratio = 0.02, threads = th)
  },
  path_tau_split = function(th) {
    vorn_path(blocks, lambda1 = c(0.5, 0.35, 0.25), lambda2 = c(0.1, 0.02),
              tau = c(0.01, 0.05, Inf), split = TRUE, threads = th)
  },
  path_pass_limit = function(th) {
    vorn_path(dense, nlambda1 = 4, nlambda2 = 2, tau = 0.3, max_pass = 1,
              pairs = "chain", threads = th)
  },
  path_futures = function(th) {
    vorn_path(dense, nlambda1 = 3, nlambda2 = 2, tau = 0.05, parallel = TRUE,
              threads = th)
  },
  screen = function(th) {
    vorn_screen(blocks, lambda1 = 0.3, lambda2 = 0.05)
  }
)

for (th in c(1L, 4L)) {
  for (name in names(cases)) {
    res <- captured(cases[[name]](th))
    cat(sprintf("%-18s threads %d  %s  %s\n", name, th, hash(res),
                hash(list(value = without_threads(res$value), said = res$said))))
    if (inherits(res$value, "vorn_path")) {
      for (criterion in c("ebic", "bic", "aic", if (name == "path_tau_split") c("cv", "stars"))) {
        set.seed(5)
        sel <- captured(vorn_select(res$value, criterion))
        cat(sprintf("%-18s threads %d  %s  %s\n",
                    paste0(name, ":", criterion), th, hash(sel), hash(sel)))
      }
    }
    for (said in res$said) cat("    ", substr(said, 1, 100), "\n", sep = "")
  }
}
