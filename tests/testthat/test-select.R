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
    # Both groups share their network, so the larger lambda2 wins; that is
    # the end of the grid, and vorn_select says so.
    expect_warning(sel <- vorn_select(pth, criterion, folds = 3),
                   "chose the largest lambda2 of the grid; extend the grid")
    expect_s3_class(sel, "vorn")
    expect_identical(sel$selection$index[["i"]], 2L, label = criterion)
    expect_identical(sel$omega, pth[2, sel$selection$index[["j"]]]$omega)
    expect_identical(dim(sel$selection$values), c(3L, 2L))
  }
  # The criteria from their parts: deviance plus a price per parameter.
  b <- suppressWarnings(vorn_select(pth, "bic"))$selection
  e <- suppressWarnings(vorn_select(pth, "ebic", gamma = 1))$selection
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
  expect_s3_class(suppressWarnings(vorn_select(pth_cov, "bic", n = c(40, 40))), "vorn")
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
  expect_s3_class(suppressWarnings(vorn_select(pth, "bic", fused_tol = 0)), "vorn")
})

test_that("criteria and rules are matched by match.arg against one list", {
  # The default of `criterion` lists the criteria in the order of the list,
  # so the default picks the first one and no name is missing from either.
  expect_identical(eval(formals(vorn_select)$criterion),
                   names(Vorn:::selection_criteria))
  x <- chain_data(p = 4, n = 30)
  pth <- vorn_path(x, lambda1 = c(0.5, 0.2), lambda2 = 0.05, tau = 0.1)
  expect_identical(suppressWarnings(vorn_select(pth))$selection$criterion, "ebic")
  expect_identical(suppressWarnings(vorn_select(pth, "bi"))$selection$criterion, "bic")
  expect_error(vorn_select(pth, c("bic", "aic")), "`criterion` must be one of")
  expect_error(vorn_select(pth, NA_character_), "`criterion` must be one of")
  expect_identical(vorn_screen(x, 0.3, 0.1)$rule, "subset")
  expect_identical(vorn_screen(x, 0.3, 0.1, rule = "sor")$rule, "sorted")
  expect_error(vorn_screen(x, 0.3, 0.1, rule = 1), "`rule` must be \"subset\" or \"sorted\"")
})

test_that("ties go to the sparsest point although entries held at zero keep residues", {
  # Two groups; at the second lambda1 level the smaller lambda2 gives four
  # edges and the larger one none, but that point is reached from the
  # denser one and keeps residues of order 1e-8 in the entries the
  # penalties hold at zero. They raised its log-likelihood by about 1e-6,
  # and BIC and EBIC chose it over the empty fits of the first row.
  set.seed(4)
  p <- 12
  x <- lapply(1:2, function(k) matrix(rnorm(50 * p), 50, p))
  top <- Vorn:::lambda1_max(covariances(x))
  # Unsplit: a split grid point fits its empty components in closed form,
  # without residues. The solver's own iterates (exact_zeros = FALSE) keep
  # them; the default path has exact zeros there.
  clean <- vorn_path(x, lambda1 = top * c(1.2, 0.9), lambda2 = c(0.02, 0.2), tau = 0.01,
                     split = FALSE)
  pth <- vorn_path(x, lambda1 = top * c(1.2, 0.9), lambda2 = c(0.02, 0.2), tau = 0.01,
                   split = FALSE, exact_zeros = FALSE)
  expect_identical(unname(pth$edges), matrix(c(0L, 4L, 0L, 0L), 2))
  expect_identical(clean$edges, pth$edges)
  held <- pth[2, 2]$omega[[1]]
  diag(held) <- 0
  expect_gt(max(abs(held)), 0)
  expect_lt(max(abs(held)), 1e-6)
  expect_identical(sum(clean[2, 2]$omega[[1]] != 0), 12L)
  for (criterion in c("bic", "ebic", "aic")) {
    # AIC prefers the four edges of (2, 1), on two ends of the grid.
    select <- if (criterion == "aic") function(...) suppressWarnings(vorn_select(...)) else vorn_select
    sel <- select(pth, criterion)$selection
    # The three fits without edges tie; of them the most penalised.
    expect_identical(sel$values[2, 2], sel$values[1, 1], label = criterion)
    if (criterion != "aic") {
      expect_identical(sel$index, c(i = 1L, j = 2L), label = criterion)
    }
  }
  # The likelihood counts the residues as zero, as the degrees of freedom do.
  cleaned <- lapply(pth[2, 2]$omega, function(m) {
    keep <- Vorn:::edge_pattern(m, 1e-5)
    diag(keep) <- TRUE
    m[!keep] <- 0
    m
  })
  expect_identical(Vorn:::gaussian_loglik(pth[2, 2]$omega, pth$covs, pth$n, 1e-5),
                   Vorn:::gaussian_loglik(cleaned, pth$covs, pth$n))
  expect_gt(Vorn:::gaussian_loglik(pth[2, 2]$omega, pth$covs, pth$n),
            Vorn:::gaussian_loglik(cleaned, pth$covs, pth$n))
  # Equal criteria to within the tie tolerance go to the sparsest point,
  # whatever the grid order.
  up <- vorn_path(x, lambda1 = top * c(0.9, 1.2), lambda2 = c(0.2, 0.02), tau = 0.01,
                  split = FALSE)
  expect_identical(vorn_select(up, "bic")$selection$index, c(i = 2L, j = 1L))
})

test_that("a choice on an end of the grid warns unless levels beyond cannot change it", {
  x <- chain_data(p = 6, n = 200)
  expect_warning(vorn_select(vorn_path(x, lambda1 = c(2, 0.3), lambda2 = 0.01, tau = 0.1), "bic"),
                 "^BIC chose the smallest lambda1 of the grid; extend the grid$")
  expect_warning(vorn_select(vorn_path(x, lambda1 = c(2, 0.3, 0.01), lambda2 = c(0.1, 0.001),
                                       tau = 0.1), "bic"),
                 "^BIC chose the largest lambda2 of the grid; extend the grid$")
  expect_warning(vorn_select(vorn_path(x, lambda1 = c(2, 0.3), lambda2 = 0.01, tau = c(0.3, 0.05)),
                             "bic"),
                 "^BIC chose the smallest lambda1 and the smallest tau of the grid")
  expect_no_warning(vorn_select(vorn_path(x, lambda1 = c(2, 0.3, 0.01), lambda2 = 0.01,
                                          tau = 0.1), "bic"))
  # Which ends count, point by point: lambda1 grid, lambda2 grid, tau grid,
  # the point (i, j, t) and the ends reported there.
  cases <- list(
    list(c(0.3, 0), 0.01, 0.1, c(2, 1, 1), character(0)),  # lambda1 = 0 is the least
    list(c(0.3, 0.1), 0.01, 0.1, c(2, 1, 1), "the smallest lambda1"),
    list(c(50, 0.3), 0.01, 0.1, c(1, 1, 1), character(0)),  # empty, stays empty above
    list(c(0.5, 0.3), 0.01, 0.1, c(1, 1, 1), "the largest lambda1"),
    list(0.3, c(0.1, 0), 0.1, c(1, 2, 1), character(0)),    # lambda2 = 0 is the least
    list(0.3, c(50, 0.01), 0.1, c(1, 1, 1), character(0)),  # fused already
    list(0.3, c(0.02, 0.01), 0.1, c(1, 1, 1), "the largest lambda2"),
    list(0.3, 0.01, c(-1, 0.1), c(1, 1, 1), character(0)),  # everything released
    list(0.3, 0.01, c(0.01, 0.1), c(1, 1, 1), "the smallest tau"),
    list(0.3, 0.01, c(0.01, 100), c(1, 1, 2), character(0)),  # nothing released
    list(0.3, 0.01, c(0.01, 0.1), c(1, 1, 2), "the largest tau")
  )
  for (case in cases) {
    pth <- vorn_path(x, lambda1 = case[[1]], lambda2 = case[[2]], tau = case[[3]])
    at <- case[[4]]
    fit <- vorn_point(pth, at[1], at[2], at[3])
    expect_identical(Vorn:::grid_ends(pth, fit, 1e-6), case[[5]],
                     label = paste(deparse(case[1:4]), collapse = ""))
  }
})
