# Small simulated groups shared by the tests: a chain graph in every group,
# one extra edge in the second.
simulate_groups <- function(n = c(60, 50), p = 5, seed = 1) {
  set.seed(seed)
  lapply(seq_along(n), function(k) {
    omega <- diag(p)
    for (i in seq_len(p - 1)) omega[i, i + 1] <- omega[i + 1, i] <- 0.4
    if (k == 2) omega[1, p] <- omega[p, 1] <- 0.3
    r <- chol(solve(omega))
    x <- matrix(rnorm(n[k] * p), n[k], p) %*% r
    colnames(x) <- paste0("g", seq_len(p))
    x
  })
}

# Covariances with divisor n and centred columns, as the package forms them.
covariances <- function(x) {
  lapply(x, function(m) crossprod(scale(m, center = TRUE, scale = FALSE)) / nrow(m))
}

# The library's row-major stack of a list of matrices.
row_major <- function(mats) {
  unlist(lapply(mats, function(m) as.vector(t(m))), use.names = FALSE)
}

# Counts native calls made while evaluating expr.
count_native_calls <- function(expr) {
  calls <- new.env()
  calls$n <- 0L
  suppressMessages(trace("call_native", where = asNamespace("Vorn"),
                         tracer = bquote(assign("n", .(calls)$n + 1L, envir = .(calls))), print = FALSE))
  on.exit(suppressMessages(untrace("call_native", where = asNamespace("Vorn"))))
  force(expr)
  calls$n
}
