# One fit under whatever memory limit the caller set: prints "result" or
# "error" (a clean R error), then the seconds it took.
args <- commandArgs(TRUE)
library(Vorn, lib.loc = args[1])
p <- as.integer(args[2])
threads <- as.integer(args[3])
split <- args[4] == "split"
from_data <- args[4] == "data"  # the fit from data (no p x p matrix)
set.seed(1)
x <- lapply(1:3, function(k) matrix(rnorm(200 * p), 200))
t0 <- proc.time()[["elapsed"]]
r <- tryCatch({
  if (from_data) {
    prob <- Vorn:::check_problem(x, "complete", "equal", FALSE, 1e-5, 1e-5, FALSE)
    g <- Vorn:::prepare_data_groups(prob$groups, FALSE, threads)
    Vorn:::native_fit_data(g$centred, g$divisor, g$scale, 0.9, 0.1, 0.05, prob$pairs,
                           prob$weights, prob$tol, threads = threads,
                           variances = g$variances)
  } else {
    vorn_fit(x, 0.9, 0.1, tau = 0.05, threads = threads, split = split)
  }
  "result"
}, error = function(e) paste("error:", conditionMessage(e)))
cat(r, sprintf("%.1f s", proc.time()[["elapsed"]] - t0), "\n")
