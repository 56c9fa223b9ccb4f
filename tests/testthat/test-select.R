# Two groups sharing a chain network, enough observations that the middle
# of three lambda1 levels (empty, about right, nearly dense) is clearly best.
chain_data <- function(seed = 11, p = 10, n = 300) {
  set.seed(seed)
  om <- diag(p)
  for (i in 1:(p - 1)) om[i, i + 1] <- om[i + 1, i] <- 0.4
  lapply(1:2, function(k) {
    z <- matrix(rnorm(n * p), n, p) %*% chol(solve(om))
    colnames(z) <- paste0("v", 1:p)
    z
  })
}

test_that("every criterion picks the level that fits the true network", {
  x <- chain_data()
  pth <- vorn_path(x, lambda1 = c(2, 0.3, 0.01), lambda2 = c(0.05, 0.01), tau = 0.1)
  for (criterion in c("ebic", "bic", "aic", "cv")) {
    set.seed(1)
    sel <- vorn_select(pth, criterion, folds = 3)
    expect_s3_class(sel, "vorn")
    expect_identical(sel$selection$index[["i"]], 2L, label = criterion)
    expect_identical(sel$omega, pth[2, sel$selection$index[["j"]]]$omega)
    expect_identical(dim(sel$selection$values), c(3L, 2L))
  }
  # The criteria from their parts: deviance plus a price per parameter.
  b <- vorn_select(pth, "bic")$selection
  e <- vorn_select(pth, "ebic", gamma = 1)$selection
  expect_equal(e$values - b$values, 4 * log(10) * b$df)
  expect_equal(b$values, -2 * b$loglik + log(600) * b$df)
})

test_that("the log-likelihood and the parameter count on hand-made cases", {
  set.seed(2)
  s <- crossprod(matrix(rnorm(40 * 4), 40)) / 40
  # At omega = S^-1: n/2 (-log det S - p).
  expect_equal(Vorn:::gaussian_loglik(list(solve(s)), list(s), 40),
               20 * (-log(det(s)) - 4))
  expect_identical(Vorn:::gaussian_loglik(list(diag(c(1, -1, -1, 1))), list(s), 40), -Inf)
  a <- b <- diag(3)
  a[1, 2] <- a[2, 1] <- 0.3
  b[1, 2] <- b[2, 1] <- 0.3 + 1e-8  # fused to within the tolerance: once
  a[1, 3] <- a[3, 1] <- 0.2
  b[1, 3] <- b[3, 1] <- -0.2        # two values
  expect_identical(Vorn:::distinct_params(list(a, b)), 3L)
  expect_identical(Vorn:::distinct_params(list(a, b), fused_tol = 0), 4L)
  expect_identical(Vorn:::distinct_params(list(diag(3), diag(3))), 0L)
})

test_that("vorn_select explains what it cannot do", {
  x <- chain_data(p = 5, n = 40)
  s <- lapply(x, function(m) cov(m))
  pth_cov <- vorn_path(s, lambda1 = c(0.5, 0.2), lambda2 = 0.05, tau = 0.1,
                       covariance = TRUE)
  expect_error(vorn_select(pth_cov, "cv"), "needs a path fitted to data matrices")
  expect_error(vorn_select(pth_cov, "bic"), "give the sample sizes in `n`")
  expect_s3_class(vorn_select(pth_cov, "bic", n = c(40, 40)), "vorn")
  pth <- vorn_path(x, lambda1 = c(0.5, 0.2), lambda2 = 0.05, tau = 0.1)
  expect_error(vorn_select(pth, "cv", folds = 50), "`folds` = 50 is too many")
  expect_error(vorn_select(pth, "gic"), "`criterion` must be one of")
  expect_error(vorn_select(pth, gamma = -1), "`gamma` must be one finite number")
  expect_error(vorn_select(list(), "bic"), "`path` must be a vorn_path")
})

test_that("summary and vorn_select accept the same fused_tol values", {
  x <- chain_data(p = 4, n = 30)
  pth <- vorn_path(x, lambda1 = c(0.5, 0.2), lambda2 = 0.05, tau = 0.1)
  fit <- pth[1, 1]
  # An infinite tolerance would call any two groups fused; summary used to
  # accept it while vorn_select refused it.
  for (bad in list(Inf, -1, NA_real_, "0.1", c(0, 1))) {
    expect_error(summary(fit, fused_tol = bad), "`fused_tol` must be one finite number >= 0",
                 label = format(bad))
    expect_error(vorn_select(pth, "bic", fused_tol = bad),
                 "`fused_tol` must be one finite number >= 0", label = format(bad))
  }
  expect_s3_class(summary(fit, fused_tol = 0), "summary.vorn")
  expect_s3_class(vorn_select(pth, "bic", fused_tol = 0), "vorn")
})

test_that("criteria and rules are matched by match.arg against one list", {
  # The default of `criterion` lists the criteria in the order of the list,
  # so the default picks the first one and no name is missing from either.
  expect_identical(eval(formals(vorn_select)$criterion),
                   names(Vorn:::selection_criteria))
  x <- chain_data(p = 4, n = 30)
  pth <- vorn_path(x, lambda1 = c(0.5, 0.2), lambda2 = 0.05, tau = 0.1)
  expect_identical(vorn_select(pth)$selection$criterion, "ebic")
  expect_identical(vorn_select(pth, "bi")$selection$criterion, "bic")
  expect_error(vorn_select(pth, c("bic", "aic")), "`criterion` must be one of")
  expect_error(vorn_select(pth, NA_character_), "`criterion` must be one of")
  expect_identical(vorn_screen(x, 0.3, 0.1)$rule, "subset")
  expect_identical(vorn_screen(x, 0.3, 0.1, rule = "sor")$rule, "sorted")
  expect_error(vorn_screen(x, 0.3, 0.1, rule = 1), "`rule` must be \"subset\" or \"sorted\"")
})
