# Fused fits as a user gets them (vorn_fit), one build against another:
# seconds, sweeps, the KKT violation of the convex problem on the returned
# matrices (all-ones fits, tau = Inf) and the largest difference between the
# two builds' precision matrices, relative to the largest entry.
#
#   Rscript bench/bench_fused_fit.R OLD_LIB NEW_LIB [case ...] [--runs N]
#
# Cases (default: all but stockfit):
#   l3p400      L = 3, p = 400, complete pairs, AR(1)-like groups (n = 2p),
#               lambda1 = 0.3, lambda2 = 0.05, tau = Inf, tol 1e-5, 1 thread
#   l3p400t7    the same at tol 1e-7 (edge_tol 1e-8)
#   l2p400      L = 2, p = 400, otherwise as l3p400
#   l3p800      L = 3, p = 800 (one component), otherwise as l3p400
#   stockfit    huge's stockdata, 452 stocks, three periods, chain pairs,
#               lambda1 = 0.6, lambda2 = 0.03, tau = 0.1, 4 threads (no KKT:
#               the truncated problem is not convex)
# Each run is a fresh R process; old and new alternate, N runs each
# (default 1); ratio = old seconds / new seconds (medians). Nothing is
# asserted.
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))

if (length(args) >= 1 && args[1] == "--one") {
  # Child: one fit with the build in args[2]; writes seconds, sweeps, KKT and
  # the fit to the file args[4].
  suppressMessages(library(Vorn, lib.loc = args[2]))
  # Builds from before sparse results load Matrix on every fit (about 1 s):
  # loaded here, before the clock, so that the seconds are the fit's alone.
  suppressMessages(loadNamespace("Matrix"))
  invisible(Vorn:::blas_threads(1L))
  source(file.path(here, "fused_checks.R"))
  case <- args[3]
  if (case == "stockfit") {
    data("stockdata", package = "huge", envir = environment())
    returns <- diff(log(stockdata$data))
    period <- cut(seq_len(nrow(returns)), 3, labels = FALSE)
    x <- lapply(split(seq_len(nrow(returns)), period), function(rows) scale(returns[rows, ]))
    t <- system.time(fit <- vorn_fit(x, 0.6, 0.03, tau = 0.1, pairs = "chain",
                                     threads = 4))[["elapsed"]]
    kkt <- NA
  } else {
    shape <- list(l3p400 = c(400, 3), l3p400t7 = c(400, 3), l2p400 = c(400, 2),
                  l3p800 = c(800, 3))[[case]]
    tol <- if (case == "l3p400t7") 1e-7 else 1e-5
    p <- as.integer(shape[1]); L <- as.integer(shape[2])
    s <- lapply(ar_data(p, L, 10 * p + L), covariance)
    t <- system.time(fit <- vorn_fit(s, 0.3, 0.05, tau = Inf, covariance = TRUE, tol = tol,
                                     edge_tol = tol / 10, threads = 1,
                                     split = FALSE))[["elapsed"]]
    kkt <- kkt_fused(fit$omega, s, 0.3, 0.05, t(combn(L, 2)))
  }
  conv <- fit$convergence
  saveRDS(list(seconds = t, sweeps = conv$sweeps + conv$pass_sweeps, kkt = kkt,
               edges = paste(vapply(fit$edges, nrow, 1L), collapse = "/"),
               omega = fit$omega), args[4])
  quit(save = "no")
}

runs <- 1L
at <- match("--runs", args)
if (!is.na(at)) {
  runs <- as.integer(args[at + 1])
  args <- args[-c(at, at + 1)]
}
old_lib <- args[1]
new_lib <- args[2]
cases <- if (length(args) > 2) args[-(1:2)] else c("l3p400", "l3p400t7", "l2p400", "l3p800")
load_avg <- function() readLines("/proc/loadavg")
cat(sprintf("old %s, new %s; machine %d cores, shared; load average at start: %s\n",
            old_lib, new_lib, parallel::detectCores(), load_avg()))
cat(sprintf("%-9s | %8s %6s %9s | %8s %6s %9s | %6s %9s %s\n", "case", "old s", "sweeps",
            "old kkt", "new s", "sweeps", "new kkt", "ratio", "max diff", "edges (new)"))
one <- function(lib, case) {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(file.path(here, "bench_fused_fit.R"), "--one", lib, case, out))
  if (status != 0 || !file.exists(out)) stop("the run of ", case, " with ", lib, " failed")
  readRDS(out)
}
for (case in cases) {
  old <- new <- list()
  for (r in seq_len(runs)) {
    old[[r]] <- one(old_lib, case)
    new[[r]] <- one(new_lib, case)
  }
  secs <- function(x) median(vapply(x, `[[`, 0, "seconds"))
  a <- old[[1]]; b <- new[[1]]
  diff <- max(mapply(function(u, v) max(abs(u - v)), a$omega, b$omega)) /
    max(vapply(a$omega, function(u) max(abs(u)), 0))
  cat(sprintf("%-9s | %8.2f %6d %9.2e | %8.2f %6d %9.2e | %6.2f %9.1e %s   (load %s)\n",
              case, secs(old), a$sweeps, a$kkt, secs(new), b$sweeps, b$kkt,
              secs(old) / secs(new), diff, b$edges, strsplit(load_avg(), " ")[[1]][1]))
}
