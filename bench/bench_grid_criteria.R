# Where the default lambda1 grid ends, and whether the selection criteria
# would have chosen beyond it.
#
#   Rscript bench/bench_grid_criteria.R [CASES] [threads] [lib] [rows] [criteria]
#
# CASES: comma-separated, from
#   small     five seeded problems, 30 to 100 observations per group, 50 to
#             80 variables, chains and dense weak truths (tau = 0.1)
#   path200   two groups, p = 200, n = 100, chains of ten variables (tau = 0.1)
#   twogroup  two groups, p = 200, n = 100, a dense weak truth: covariance
#             I + F F' with three factors (tau = 0.1)
#   p1000     p = 1000, L = 3, n = 200, a chain (tau = Inf)
#   stocks    all 452 stocks of huge::stockdata in three periods, chain
#             pairs, standardised log returns (tau = 0.1)
#   check     the first small problem: the default (cut) path refitted and
#             selected on, against the choices read off the whole grid
# threads: the library's threads (default 4); lib: a library path holding
# the Vorn build (default: the installed one); rows: fit only the first
# `rows` levels of the default lambda1 grid as "the whole grid" (default
# all of them; the last rows at p = 1000 take many minutes each);
# criteria: comma-separated, from ebic, bic, cv, stars (default all four;
# CV and StARS at p = 1000 or on the stocks refit the grid for many minutes).
#
# For each case the default grid's lambda1 levels are given, so the grid
# is fitted in full; each criterion chooses a point on it; and for each
# end rule the rows it keeps are those before the first row holding a fit
# with more edges (summed over the groups) than the rule's cap, the first
# row always. A cut grid's points are the whole grid's (same levels, same
# warm starts; a CV fold or StARS subsample refits the cut grid's levels
# to the same fits), and each criterion's value at a point depends on that
# point alone (StARS: on the points before it in its order, which a cut
# keeps), so the cut grid's choice is the whole grid's exactly when that
# lies in the kept rows. `check` confirms this on a refitted cut grid.
# CV and StARS refit the whole grid folds / subsamples times; where no rule
# cuts a row they are not run (every choice is the same by construction).
# Prints tables; nothing is asserted.
args <- commandArgs(trailingOnly = TRUE)
cases <- strsplit(if (length(args) >= 1) args[1] else "small,path200,twogroup", ",")[[1]]
threads <- if (length(args) >= 2) as.integer(args[2]) else 4L
lib <- if (length(args) >= 3 && args[3] != "") args[3] else NULL
rows <- if (length(args) >= 4 && args[4] != "") as.integer(args[4]) else NA_integer_
criteria <- if (length(args) >= 5) strsplit(args[5], ",")[[1]] else c("ebic", "bic", "cv", "stars")
suppressPackageStartupMessages(library(Vorn, lib.loc = lib))
invisible(Vorn:::blas_threads(1L))
folds <- 3L
subsamples <- 6L
nlambda2 <- 3L

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "bench_problems.R"))

# The cap of each rule, edges summed over the groups: p d / 2 per group,
# d the largest neighbourhood with n > 2 d log(p - 1 - d), n the
# observations of all groups (pooled, fused pairs) or of each group.
neighbours <- function(n, p) {
  d <- seq_len(p - 1L)
  over <- which(2 * d * log(pmax(p - 1 - d, 1)) > n)
  if (length(over)) over[1L] - 1 else p - 1
}
caps <- function(n, p, fused) {
  per_group <- vapply(n, neighbours, 1, p = p)
  c(pooled = if (fused) length(n) * p * neighbours(sum(n), p) / 2 else sum(p * per_group / 2),
    per_group = sum(p * per_group / 2))
}
rows_kept <- function(edges, cap) {
  over <- which(apply(edges, 1L, max) > cap)
  if (length(over)) max(1L, over[1L] - 1L) else nrow(edges)
}

problems <- list(
  small = list(
    "dense weak, p = 50, n = 30 x 2" = list(x = function() dense_weak(50, 30, seed = 1), tau = 0.1),
    "chain, p = 50, n = 30 x 2" = list(x = function() chain(50, 30, 2, seed = 2), tau = 0.1),
    "dense weak, p = 80, n = 60 x 2" = list(x = function() dense_weak(80, 60, seed = 7), tau = 0.1),
    "chain, p = 80, n = 40 x 3" = list(x = function() chain(80, 40, 3, seed = 8), tau = 0.1),
    "dense weak, p = 60, n = 100 x 2" = list(x = function() dense_weak(60, 100, seed = 4), tau = 0.1)),
  path200 = list("chains of ten, p = 200, n = 100 x 2" =
                   list(x = function() chain(200, 100, 2, block = 10), tau = 0.1)),
  twogroup = list("dense weak, p = 200, n = 100 x 2" =
                    list(x = function() dense_weak(200, 100), tau = 0.1)),
  p1000 = list("chain, p = 1000, n = 200 x 3" =
                 list(x = function() chain(1000, 200, 3, strength = 0.3), tau = Inf)),
  stocks = list("452 stocks, 3 periods, chain pairs" =
                  list(x = stocks, tau = 0.1, pairs = "chain")))

choose <- function(path, criterion) {
  set.seed(3)
  fit <- suppressWarnings(vorn_select(path, criterion, folds = folds, subsamples = subsamples))
  fit$selection$index[c("i", "j")]
}

run_case <- function(label, problem) {
  x <- problem$x()
  pairs <- if (is.null(problem$pairs)) "complete" else problem$pairs
  p <- ncol(x[[1]])
  n <- vapply(x, nrow, 1)
  # The default grid's levels, as vorn_path forms them.
  prep <- Vorn:::prepare_problem(Vorn:::check_problem(x, pairs, "equal", FALSE, 1e-5, 1e-5,
                                                      FALSE), 1L)
  grid <- Vorn:::path_levels(Vorn:::check_path_grid(NULL, NULL, 10, nlambda2, 0.1), prep,
                             problem$tau)
  levels <- grid$lambda1
  if (!is.na(rows)) levels <- levels[seq_len(min(rows, length(levels)))]
  t <- system.time(whole <- suppressWarnings(vorn_path(
    x, lambda1 = levels, lambda2 = grid$lambda2, tau = problem$tau, pairs = pairs,
    threads = threads)))[["elapsed"]]
  cap <- caps(n, p, length(x) > 1L)
  kept <- vapply(cap, rows_kept, 1L, edges = whole$edges)
  cat(sprintf("\n%s: whole grid %d x %d (%.1f s), densest %d edges in all\n", label,
              length(levels), length(whole$lambda2), t, max(whole$edges)))
  cat(sprintf("  rule %-9s cap %6.0f edges in all: keeps %2d of %d rows\n", names(cap), cap,
              kept, length(levels)), sep = "")
  cat("  edges in all per row (densest point):", apply(whole$edges, 1L, max), "\n")
  cat(sprintf("  %-6s %-12s %-14s %-14s\n", "", "whole grid", "pooled cut", "per-group cut"))
  for (criterion in criteria) {
    if (all(kept == length(levels)) && criterion %in% c("cv", "stars")) {
      cat(sprintf("  %-6s (no rule cuts a row: the same point on every grid; not refitted)\n",
                  criterion))
      next
    }
    at <- choose(whole, criterion)
    same <- ifelse(at[["i"]] <= kept, "same", "DIFFERENT")
    cat(sprintf("  %-6s (%2d, %d)      %-14s %-14s\n", criterion, at[["i"]], at[["j"]],
                same[1], same[2]))
  }
  invisible(list(whole = whole, x = x, levels = levels))
}

cat(sprintf("threads %d, CV %d folds, StARS %d subsamples (beta 0.05), EBIC gamma 0.5, ",
            threads, folds, subsamples))
cat(sprintf("%d lambda2 levels; rows %s\n", nlambda2, if (is.na(rows)) "all" else rows))
for (case in cases) {
  if (case == "check") {
    problem <- problems$small[[1]]
    res <- run_case(names(problems$small)[1], problem)
    cut <- suppressMessages(suppressWarnings(vorn_path(res$x, tau = problem$tau, nlambda2 = nlambda2,
                                                       threads = threads)))
    cat(sprintf("  the default path keeps %d rows; chosen on it, refitted:\n", length(cut$lambda1)))
    for (criterion in c("ebic", "bic", "cv", "stars")) {
      a <- choose(cut, criterion)
      cat(sprintf("  %-6s (%2d, %d)\n", criterion, a[["i"]], a[["j"]]))
    }
    next
  }
  for (label in names(problems[[case]])) run_case(label, problems[[case]][[label]])
}
