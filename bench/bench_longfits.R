# Grids and long fits: default paths, threads, memory and interrupts.
#
#   Rscript bench/bench_longfits.R CASE [threads] [lib]
#
# CASE is one of
#   path200    default vorn_path(x, tau = 0.1): two groups, p = 200,
#              n = 100 per group (chains of ten variables, seed 1)
#   stocks     default vorn_path on huge::stockdata in three periods
#              (96 stocks, ten per sector, standardised log returns,
#              chain pairs)
#   fit800     vorn_fit at p = 800, L = 3, one large component
#   fitP       the same at p = P (P = 200, 300, 400, ...: where threads
#              start to pay)
#   fit5000    vorn_fit at p = 5000, L = 3, sparse truth with many
#              components (run under /usr/bin/time -v for peak memory; the
#              peaks of the data generation and of the fit alone are
#              printed where Linux reports them)
#   interrupt  a p = 1000 unsplit fit, SIGINT after 3 s from a child
#              process: seconds from the signal to the handler, then the
#              same fit of a small problem again (hash before and after)
# threads: the library's threads (ignored by builds without them); lib: a
# library path holding the Vorn build to time (default: the installed one).
# Prints seconds and an MD5 hash of every returned matrix; timings only,
# nothing is asserted.
args <- commandArgs(trailingOnly = TRUE)
case <- if (length(args) >= 1) args[1] else "path200"
threads <- if (length(args) >= 2) as.integer(args[2]) else 1L
lib <- if (length(args) >= 3) args[3] else NULL
suppressPackageStartupMessages(library(Vorn, lib.loc = lib))
# One BLAS thread for the data generation too: a threaded BLAS's matrix
# products differ in the last bits with its thread count, so the data (and
# the hashes) would depend on the cores the run may use.
if (exists("blas_threads", envir = asNamespace("Vorn"))) invisible(Vorn:::blas_threads(1L))
has_threads <- "threads" %in% names(formals(vorn_fit))
with_threads <- function(f, ...) {
  if (has_threads) f(..., threads = threads) else f(...)
}

# The matrices are written one at a time (the same bytes as all at once),
# so that hashing adds one matrix to the peak memory, not all of them twice.
hash <- function(mats) {
  f <- tempfile()
  on.exit(unlink(f))
  con <- file(f, "wb")
  for (m in mats) writeBin(as.vector(m), con)
  close(con)
  unname(tools::md5sum(f))
}

# Peak resident memory (GB) since the last reset_peak(), where Linux reports
# it (NA elsewhere); resetting sets it to the current resident size.
peak_gb <- function() {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 2^20
}
reset_peak <- function() {
  if (file.exists("/proc/self/clear_refs")) try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
}
path_hash <- function(path) hash(unlist(lapply(path$fits, function(f) f$omega), recursive = FALSE))

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "bench_problems.R"))
chain_blocks <- function(p, n, L, block = 10, seed = 1, strength = 0.4) {
  chain(p, n, L, seed = seed, strength = strength, block = block)
}

elapsed <- function(expr) system.time(expr)[["elapsed"]]
cat(sprintf("case %s, threads %d, build %s\n", case, threads,
            if (has_threads) "with threads" else "without threads"))

if (case == "path200" || case == "stocks") {
  if (case == "path200") {
    x <- chain_blocks(200, 100, 2)
    pairs <- "complete"
  } else {
    # As examples/stock_networks.R: ten stocks of every sector (96).
    data("stockdata", package = "huge", envir = environment())
    sector <- stockdata$info[, 2]
    keep <- sort(unlist(lapply(split(seq_along(sector), sector), head, 10)))
    returns <- diff(log(stockdata$data[, keep]))
    cut <- split(seq_len(nrow(returns)), cut(seq_len(nrow(returns)), 3, labels = FALSE))
    x <- lapply(cut, function(rows) scale(returns[rows, ]))
    pairs <- "chain"
  }
  t <- elapsed(path <- with_threads(vorn_path, x, tau = 0.1, pairs = pairs))
  cat(sprintf("default path: %.1f s, %d x %d grid points, hash %s\n", t,
              length(path$lambda1), length(path$lambda2), path_hash(path)))
  if (!is.null(path$convergence)) print(path$convergence, digits = 3)
} else if (grepl("^fit[0-9]+$", case) && case != "fit5000") {
  p <- as.integer(sub("fit", "", case))
  x <- chain_blocks(p, 200, 3, block = p, strength = 0.3)
  t <- elapsed(fit <- with_threads(vorn_fit, x, 0.3, 0.05, tau = 0.05))
  cat(sprintf("p = %d fit: %.2f s, hash %s\n", p, t, hash(fit$omega)))
  if (!is.null(fit$convergence)) str(fit$convergence)
} else if (case == "fit5000") {
  x <- chain_blocks(5000, 200, 3, block = 10)
  data_peak <- peak_gb()
  invisible(gc())
  reset_peak()
  t <- elapsed(fit <- with_threads(vorn_fit, x, 0.9, 0.1, tau = 0.1))
  fit_peak <- peak_gb()
  cat(sprintf("p = 5000 fit: %.1f s, %d components, hash %s, object %.0f MB\n", t,
              if (is.null(fit$components)) 1L else max(fit$components),
              hash(fit$omega), as.numeric(object.size(fit)) / 2^20))
  cat(sprintf("peak resident: data generation %.2f GB, during the fit %.2f GB\n",
              data_peak, fit_peak))
} else if (case == "interrupt") {
  set.seed(2)
  x <- lapply(1:2, function(k) matrix(rnorm(150 * 1000), 150, 1000))
  small <- chain_blocks(30, 50, 2)
  before <- hash(vorn_fit(small, 0.2, 0.05, tau = 0.05)$omega)
  pid <- Sys.getpid()
  # A child process sends SIGINT 3 s from now and records when.
  stamp <- tempfile()
  system2(file.path(R.home("bin"), "Rscript"),
          c("-e", shQuote(sprintf("Sys.sleep(3); writeLines(format(as.numeric(Sys.time()), digits = 17), '%s'); tools::pskill(%d, tools::SIGINT)", stamp, pid))),
          wait = FALSE)
  outcome <- tryCatch({
    with_threads(vorn_fit, x, 0.02, 0.005, tau = 0.01, split = FALSE)
    "finished"
  }, interrupt = function(e) "interrupted")
  back <- as.numeric(Sys.time())
  Sys.sleep(0.5)
  sent <- as.numeric(readLines(stamp))
  after <- hash(vorn_fit(small, 0.2, 0.05, tau = 0.05)$omega)
  cat(sprintf("outcome %s, %.3f s from SIGINT to the handler; small fit hash before %s after %s\n",
              outcome, back - sent, before, after))
}
