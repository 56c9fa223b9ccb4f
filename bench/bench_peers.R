# Vorn beside glasso::glasso and scikit-learn's graphical_lasso at matched
# accuracy, one BLAS thread and one thread for all. Accuracy is the largest
# violation of the optimality (KKT) conditions on the returned precision
# matrix, its inverse taken afresh (kkt_one below; the same checker for all).
# For every peer run, the fastest Vorn tolerance whose violation is at most
# the peer's is paired with it; ratio = peer seconds / Vorn seconds (above 1:
# Vorn faster). One graph is fitted by the covariance lasso (solver =
# "auto"); the general solver (solver = "general", the previous default) at
# the same tol is timed beside it (general s, and vs general = its seconds
# / the covariance lasso's). Fused fits (L = 2, 3, complete pairs) have no peer here:
# their table gives the violation and seconds of the fit a user gets
# (vorn_fit) against the solver's own iterate at its fixed tolerances
# (exact_zeros = FALSE, the exported routine's result).
#   Rscript bench/bench_peers.R [max_p]      (VORN_RLIB: where Vorn is installed)
suppressMessages(library(Vorn, lib.loc = Sys.getenv("VORN_RLIB", "build/Rlib")))
args <- commandArgs(TRUE)
max_p <- if (length(args)) as.integer(args[1]) else 800L
python <- "/usr/bin/python3"

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "fused_checks.R"))

timed <- function(expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  list(value = value, seconds = t)
}

sklearn <- function(s, alpha, tol) {
  f <- tempfile()
  writeBin(as.double(s), f)
  out <- tempfile()
  code <- sprintf(paste(
    "import numpy as np, time, warnings",
    "from sklearn.covariance import graphical_lasso",
    "s = np.fromfile('%s').reshape(%d, %d)",
    "warnings.simplefilter('ignore')",
    "t0 = time.perf_counter()",
    "_, prec = graphical_lasso(s, %.17g, tol=%g, enet_tol=%g, max_iter=1000)",
    "t = time.perf_counter() - t0",
    "np.append(prec.ravel(), t).tofile('%s')", sep = "\n"),
    f, nrow(s), nrow(s), alpha, tol, tol, out)
  system2(python, c("-c", shQuote(code)), env = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1")
  r <- readBin(out, "double", nrow(s)^2 + 1)
  list(value = matrix(r[-length(r)], nrow(s)), seconds = r[length(r)])
}

lambda1 <- 0.3
rho <- lambda1 / 2
cat(sprintf("machine: %d cores, load average %s (shared with other engineers)\n",
            parallel::detectCores(), paste(format(as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3])), collapse = " ")))
cat(sprintf("one graph, lambda1 = %g (glasso rho = scikit-learn alpha = %g), AR(1)-like data, n = 2p\n",
            lambda1, rho))
cat(sprintf("%5s %-22s %9s %8s | %8s %9s %8s | %7s | %9s %10s\n", "p", "peer", "kkt",
            "seconds", "vorn tol", "kkt", "seconds", "ratio", "general s", "vs general"))
for (p in c(100L, 200L, 400L, 800L)[c(100L, 200L, 400L, 800L) <= max_p]) {
  s <- covariance(ar_data(p, 1, p)[[1]])
  ours <- lapply(c(1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9), function(tol) {
    r <- timed(vorn_fit(list(s), lambda1, 0, tau = Inf, covariance = TRUE, tol = tol,
                        edge_tol = min(1e-5, tol / 10), threads = 1))
    stopifnot(r$value$convergence$solver == "covariance_lasso")
    list(tol = tol, seconds = r$seconds, kkt = kkt_one(r$value$omega[[1]], s, rho))
  })
  general <- list()  # the general solver's seconds by tol, timed once each
  general_seconds <- function(tol) {
    key <- format(tol)
    if (is.null(general[[key]])) {
      general[[key]] <<- timed(vorn_fit(list(s), lambda1, 0, tau = Inf, covariance = TRUE,
                                        tol = tol, edge_tol = min(1e-5, tol / 10),
                                        threads = 1, solver = "general"))$seconds
    }
    general[[key]]
  }
  peers <- c(lapply(c(1e-4, 1e-6), function(thr) {
    g <- timed(glasso::glasso(s, rho = rho, penalize.diagonal = FALSE, thr = thr, maxit = 1e4)$wi)
    list(name = sprintf("glasso thr %g", thr), seconds = g$seconds, kkt = kkt_one(g$value, s, rho))
  }), lapply(c(1e-4, 1e-6), function(tol) {
    g <- sklearn(s, rho, tol)
    list(name = sprintf("scikit-learn tol %g", tol), seconds = g$seconds, kkt = kkt_one(g$value, s, rho))
  }))
  for (pe in peers) {
    ok <- Filter(function(o) o$kkt <= pe$kkt, ours)
    best <- if (length(ok)) ok[[which.min(vapply(ok, `[[`, 0, "seconds"))]] else ours[[length(ours)]]
    gs <- general_seconds(best$tol)
    cat(sprintf("%5d %-22s %9.1e %8.3f | %8.0e %9.1e %8.3f | %7.2f | %9.3f %10.2f%s\n", p,
                pe$name, pe$kkt, pe$seconds, best$tol, best$kkt, best$seconds,
                pe$seconds / best$seconds, gs, gs / best$seconds,
                if (length(ok)) "" else " (no Vorn run as accurate)"))
  }
}

cat("\nfused, complete pairs, lambda1 = 0.3, lambda2 = 0.05, tau = Inf (the all-ones fit)\n")
cat(sprintf("%5s %2s %6s | %9s %8s | %9s %8s | %7s\n", "p", "L", "tol", "kkt", "seconds",
            "own kkt", "seconds", "time"))
for (L in 2:3) for (p in c(100L, 200L, 400L)[c(100L, 200L, 400L) <= max_p]) {
  x <- ar_data(p, L, 10 * p + L)
  s <- lapply(x, covariance)
  pairs <- t(combn(L, 2))
  for (tol in c(1e-5, 1e-7)) {
    new <- timed(vorn_fit(s, 0.3, 0.05, tau = Inf, covariance = TRUE, tol = tol,
                          edge_tol = tol / 10, threads = 1, split = FALSE))
    old <- timed(vorn_fit(s, 0.3, 0.05, tau = Inf, covariance = TRUE, tol = tol,
                          threads = 1, split = FALSE, exact_zeros = FALSE))
    cat(sprintf("%5d %2d %6.0e | %9.1e %8.2f | %9.1e %8.2f | %7.2f\n", p, L, tol,
                kkt_fused(new$value$omega, s, 0.3, 0.05, pairs), new$seconds,
                kkt_fused(old$value$omega, s, 0.3, 0.05, pairs), old$seconds,
                new$seconds / old$seconds))
  }
}
cat("fused: kkt / seconds of vorn_fit, own kkt / seconds of the solver's iterate at its fixed",
    "tolerances (exact_zeros = FALSE); time = vorn_fit seconds / those seconds\n")
