# A fixture whose fit is known: two independent blocks {1, 2} and {3, 4},
# the same covariance in both groups.
s <- matrix(c(1, 0.5, 0, 0,
              0.5, 1, 0, 0,
              0, 0, 1, 0.3,
              0, 0, 0.3, 1), 4, 4,
            dimnames = list(c("a", "b", "c", "d"), c("a", "b", "c", "d")))

test_that("print and summary report edges, shared edges and pair differences", {
  fit <- vorn_fit(list(s, s), lambda1 = 0.2, lambda2 = 0.1, tau = 0.01,
                  covariance = TRUE)
  # Equal groups: edges (a, b) and (c, d) in both, no difference.
  expect_identical(fit$edges[[1]], matrix(c(1L, 3L, 2L, 4L), 2, dimnames = list(NULL, c("i", "j"))))
  sm <- summary(fit)
  expect_identical(unname(sm$edges["final", ]), c(2L, 2L))
  expect_identical(sm$shared[["final"]], 2L)
  # Fused entries: the column solves give a fused block one common value,
  # so here they agree bit for bit, even with fused_tol = 0.
  expect_identical(sm$differences$differing, 0L)
  expect_lt(sm$differences$largest, 1e-6)
  expect_identical(summary(fit, fused_tol = 0)$differences$differing, 0L)
  expect_output(print(fit), "Vorn fit: 2 groups, 4 variables, 1 fused pair")
  expect_output(print(fit), "lambda1 = 0.2, lambda2 = 0.1, tau = 0.01")
  out <- capture.output(print(sm))
  expect_true(any(grepl("Edges per group \\(of 6 variable pairs\\)", out)))
  expect_true(any(grepl("Edges shared by every group: 2", out)))
  expect_true(any(grepl("group1 +group2 +0 ", out)))
  expect_identical(coef(fit), fit$omega)
  expect_identical(coef(fit, type = "all-ones"), fit$omega_l1)

  # Above 2 |s_ab| = 1 nothing is an edge.
  empty <- summary(vorn_fit(list(s, s), 1, 0.1, 0.01, covariance = TRUE))
  expect_identical(unname(empty$edges["all-ones", ]), c(0L, 0L))
})

test_that("path and screening objects print their grid and components", {
  pth <- vorn_path(list(s, s), lambda1 = c(1, 0.2), lambda2 = 0.1, tau = 0.01,
                   covariance = TRUE)
  expect_output(print(pth), "Vorn path: 2 x 1 grid points, 2 groups, 4 variables")
  tab <- summary(pth)$table
  expect_identical(tab$shared, c(0, 2))
  expect_output(print(summary(pth)), "edges per group at each grid point")
  scr <- vorn_screen(list(s, s), 0.2, 0.1, covariance = TRUE)
  expect_identical(unname(scr$components), c(1L, 1L, 2L, 2L))
  expect_output(print(scr), "2 of 6 variable pairs may be nonzero; 2 connected components")
})

test_that("edges leave out the solver's residues and follow edge_tol", {
  set.seed(3)
  p <- 6
  x <- lapply(1:3, function(k) matrix(rnorm(120 * p), 120, p))
  fit <- vorn_fit(x, 0.3, 0.2, tau = 0.05)
  om <- fit$omega[[1]]
  pc <- abs(om) / sqrt(outer(diag(om), diag(om)))
  expected <- which(pc > 1e-5 & upper.tri(pc), arr.ind = TRUE)
  expect_equal(unname(fit$edges[[1]]), unname(expected[order(expected[, 1]), , drop = FALSE]))
  every <- vorn_fit(x, 0.3, 0.2, tau = 0.05, edge_tol = 0)
  expect_identical(every$omega, fit$omega)
  nonzero <- which(om != 0 & upper.tri(om), arr.ind = TRUE)
  expect_identical(nrow(every$edges[[1]]), nrow(nonzero))
  expect_error(vorn_fit(x, 0.3, 0.2, tau = 0.05, edge_tol = -1), "`edge_tol` must be")
})
