# The seeded problems and the stock data the path benchmarks share, sourced
# by bench_dense_end.R, bench_grid_criteria.R and bench_longfits.R.

# Covariance I + F F' with three factors, each group's loadings perturbed:
# a precision matrix with every entry small and none zero.
dense_weak <- function(p, n, L = 2, seed = 1) {
  set.seed(seed)
  f <- matrix(rnorm(p * 3, sd = 0.35), p, 3)
  lapply(seq_len(L), function(k) {
    fk <- f + matrix(rnorm(p * 3, sd = 0.1), p, 3)
    scale(matrix(rnorm(n * p), n, p) %*% chol(diag(p) + tcrossprod(fk)))
  })
}

# Chains of `block` neighbouring variables (one chain of all p by default),
# each joined to the next by `strength` in the precision matrix.
chain <- function(p, n, L, seed = 1, strength = 0.4, block = p) {
  set.seed(seed)
  om <- diag(p)
  for (b in seq(1, p, by = block)) {
    for (i in b:(min(b + block - 1, p) - 1)) om[i, i + 1] <- om[i + 1, i] <- strength
  }
  r <- chol(solve(om))
  lapply(seq_len(L), function(k) matrix(rnorm(n * p), n, p) %*% r)
}

# huge::stockdata's 452 stocks in three periods, standardised log returns.
stocks <- function() {
  data("stockdata", package = "huge", envir = environment())
  returns <- diff(log(stockdata$data))
  period <- cut(seq_len(nrow(returns)), 3, labels = FALSE)
  lapply(split(seq_len(nrow(returns)), period), function(r) scale(returns[r, ]))
}
