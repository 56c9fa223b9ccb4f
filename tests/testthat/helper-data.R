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

# Groups of block-structured data: `blocks` independent chains, so that a
# split fit has several components.
chain_groups <- function(n = c(12, 10, 14), blocks = 4, size = 6, seed = 2) {
  set.seed(seed)
  p <- blocks * size
  omega <- diag(p)
  for (b in seq_len(blocks)) {
    idx <- (b - 1) * size + seq_len(size)
    for (i in idx[-size]) omega[i, i + 1] <- omega[i + 1, i] <- 0.45
  }
  r <- chol(solve(omega))
  lapply(n, function(nk) {
    x <- matrix(rnorm(nk * p), nk, p) %*% r
    colnames(x) <- paste0("v", seq_len(p))
    x
  })
}

# EBIC, BIC and AIC choose the same point of two paths with values to
# `tolerance`, and the chosen fit gets its covariances, the inverses of its
# omegas; so does 3-fold cross-validation (its values to cv_tolerance).
expect_same_selections <- function(ps, pd, tolerance, cv_tolerance = tolerance) {
  for (criterion in c("ebic", "bic", "aic")) {
    sd <- suppressWarnings(vorn_select(pd, criterion))
    ss <- suppressWarnings(vorn_select(ps, criterion))
    testthat::expect_identical(ss$selection$index, sd$selection$index)
    testthat::expect_identical(ss$selection$df, sd$selection$df)
    testthat::expect_equal(ss$selection$values, sd$selection$values, tolerance = tolerance)
    for (k in seq_along(ss$omega)) {
      testthat::expect_equal(as.matrix(ss$sigma[[k]]), solve(as.matrix(ss$omega[[k]])),
                             tolerance = 1e-10, ignore_attr = TRUE)
    }
  }
  set.seed(5)
  cd <- suppressWarnings(vorn_select(pd, "cv", folds = 3))
  set.seed(5)
  cs <- suppressWarnings(vorn_select(ps, "cv", folds = 3))
  testthat::expect_identical(cs$selection$index, cd$selection$index)
  testthat::expect_equal(cs$selection$values, cd$selection$values, tolerance = cv_tolerance)
}
