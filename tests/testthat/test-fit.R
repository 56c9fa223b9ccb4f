x <- simulate_groups()
s <- covariances(x)
p <- ncol(x[[1]])

test_that("vorn_fit with exact_zeros = FALSE returns what a raw .C call returns, bit for bit", {
  eye <- row_major(list(diag(p), diag(p)))
  w <- c(60, 50) / 55
  raw <- .C(Vorn:::C_matrix_grouping,
            omega = double(2 * p * p), omega_l1 = eye,
            sigma = double(2 * p * p), sigma_l1 = eye,
            sample_cov = row_major(s), lambda1 = 0.25, lambda2 = 0.1,
            tau = 0.02, pairs = c(0L, 1L), graph_weights = w,
            nvar = p, ngraph = 2L, npair = 1L, tol = 1e-5)
  fit <- vorn_fit(x, lambda1 = 0.25, lambda2 = 0.1, tau = 0.02,
                  weights = "sample.size", split = FALSE, exact_zeros = FALSE)
  expect_identical(row_major(fit$omega), raw$omega)
  expect_identical(row_major(fit$sigma), raw$sigma)
  expect_identical(row_major(fit$omega_l1), raw$omega_l1)
  expect_identical(row_major(fit$sigma_l1), raw$sigma_l1)
  expect_identical(fit$weights, w)
  # Covariances given directly give the same fit.
  fit_cov <- vorn_fit(s, 0.25, 0.1, 0.02, weights = w, covariance = TRUE,
                      split = FALSE, exact_zeros = FALSE)
  expect_identical(unname(fit_cov$omega), unname(fit$omega))

  # The results carry the variables' names and the groups' names.
  named <- vorn_fit(setNames(x, c("a", "b")), 0.25, 0.1, 0.02)
  expect_named(named$omega, c("a", "b"))
  expect_identical(dimnames(named$omega$a), list(colnames(x[[1]]), colnames(x[[1]])))
  expect_identical(named$call[[1]], as.name("vorn_fit"))
  expect_equal(named$pairs, matrix(1:2, 1))
  # With edge_tol = 0 the edge sets are the nonzero entries above the diagonal.
  every <- vorn_fit(setNames(x, c("a", "b")), 0.25, 0.1, 0.02, edge_tol = 0)
  for (k in 1:2) {
    m <- every$omega[[k]]
    expect_identical(nrow(every$edges[[k]]), sum(m[upper.tri(m)] != 0))
    expect_true(all(m[every$edges[[k]]] != 0))
  }
})

test_that("the package forms covariances with divisor n_k from centred columns", {
  fit <- vorn_fit(x, 0.25, 0.1, 0.02)
  shifted <- lapply(x, function(m) m + 100)
  fit_cov <- vorn_fit(lapply(x, function(m) cov(m) * (nrow(m) - 1) / nrow(m)),
                      0.25, 0.1, 0.02, covariance = TRUE)
  expect_equal(unname(fit_cov$omega), unname(fit$omega), tolerance = 1e-10)
  expect_equal(unname(vorn_fit(shifted, 0.25, 0.1, 0.02)$omega), unname(fit$omega),
               tolerance = 1e-8)
})

test_that("one group agrees with glasso", {
  skip_if_not_installed("glasso")
  set.seed(3)
  one <- simulate_groups(n = 80, p = 6, seed = 3)
  S <- covariances(one)[[1]]
  for (lambda1 in c(0.05, 0.2)) {
    fit <- vorn_fit(one, lambda1, 0, tau = Inf, tol = 1e-12)
    ref <- glasso::glasso(S, rho = lambda1 / 2, penalize.diagonal = FALSE,
                          thr = 1e-10, maxit = 1e4)
    expect_equal(unname(fit$omega[[1]]), ref$wi, tolerance = 1e-9)
    expect_identical(fit$omega, fit$omega_l1)  # tau = Inf releases nothing
  }
})

test_that("groups without fusion agree with glasso and name their solver", {
  skip_if_not_installed("glasso")
  two <- simulate_groups(n = c(80, 60), p = 25, seed = 4)
  S <- covariances(two)
  fit <- vorn_fit(two, 0.15, 0, tau = Inf, tol = 1e-10, edge_tol = 1e-11)
  general <- vorn_fit(two, 0.15, 0, tau = Inf, tol = 1e-10, edge_tol = 1e-11,
                      solver = "general")
  expect_identical(fit$convergence$solver, "covariance_lasso")
  expect_identical(general$convergence$solver, "general")
  for (k in 1:2) {
    ref <- glasso::glasso(S[[k]], rho = 0.075, penalize.diagonal = FALSE,
                          thr = 1e-10, maxit = 1e4)
    expect_equal(unname(fit$omega[[k]]), ref$wi, tolerance = 1e-7)
    expect_equal(fit$omega[[k]], general$omega[[k]], tolerance = 1e-7)
  }
  expect_identical(vorn_fit(two, 0.15, 0.05, tau = Inf)$convergence$solver, "general")
  pth <- vorn_path(two, lambda2 = 0, nlambda1 = 3, tau = Inf)
  # At the top of the grid every variable stands alone: no sweep runs.
  expect_identical(pth$convergence$solver, c("none", "covariance_lasso", "covariance_lasso"))
  expect_error(vorn_fit(two, 0.15, 0, tau = Inf, solver = "fast"), "`solver`")
  # The exported routine's iterate stays its own for one group too.
  q <- 25L
  raw <- .C(Vorn:::C_matrix_grouping,
            omega = double(q * q), omega_l1 = row_major(list(diag(q))),
            sigma = double(q * q), sigma_l1 = row_major(list(diag(q))),
            sample_cov = row_major(S[1]), lambda1 = 0.15, lambda2 = 0,
            tau = 0.05, pairs = integer(0), graph_weights = 1,
            nvar = q, ngraph = 1L, npair = 0L, tol = 1e-5)
  own <- vorn_fit(S[1], 0.15, 0, tau = 0.05, covariance = TRUE, split = FALSE,
                  exact_zeros = FALSE)
  expect_identical(row_major(own$omega), raw$omega)
  expect_identical(own$convergence$solver, "general")
})

test_that("an inverse is returned with every fit", {
  fit <- vorn_fit(x, 0.1, 0.05, tau = 0.05, pairs = "chain")
  for (k in 1:2) {
    expect_equal(unname(fit$omega[[k]] %*% fit$sigma[[k]]), diag(p), tolerance = 1e-8)
    expect_equal(unname(fit$omega_l1[[k]] %*% fit$sigma_l1[[k]]), diag(p),
                 tolerance = 1e-8)
  }
})

test_that("at the default top of the lambda1 grid the all-ones fit is empty", {
  three <- simulate_groups(n = c(40, 30, 50), seed = 2)
  pth <- vorn_path(three, nlambda1 = 3, nlambda2 = 2, tau = 0.01)
  top <- 2 * max(sapply(covariances(three), function(m) max(abs(m[upper.tri(m)]))))
  expect_equal(pth$lambda1[1], top)
  expect_equal(pth$lambda1, top * 0.1^c(0, 0.5, 1))
  expect_identical(unname(pth$edges[1, ]), c(0L, 0L))
  # Just below it the group holding the largest covariance gets an edge.
  below <- vorn_fit(three, top * 0.999, 0, tau = Inf)
  expect_gt(sum(vapply(below$edges, nrow, 1L)), 0)
})

test_that("a path's grid point equals vorn_fit at its levels and warm start, bit for bit", {
  # Default: both solve to tol and return exact zeros, and a point starts
  # from the matrices the path returned for the point before it. Without
  # exact zeros: the solver's own iterates, both ways. The second problem
  # splits into components at every point (their warm starts too).
  set.seed(4)
  blocks <- lapply(1:2, function(k) {
    z <- matrix(rnorm(50 * 12), 50)
    for (j in c(2, 3, 5, 8, 9, 12)) z[, j] <- z[, j] + 0.8 * z[, j - 1]
    z
  })
  cases <- list(list(x = x, lambda1 = c(0.4, 0.2, 0.1), split = FALSE),
                list(x = blocks, lambda1 = c(1.2, 1.0, 0.9), split = TRUE))
  for (cs in cases) {
    for (ez in c(TRUE, FALSE)) {
      what <- paste("split", cs$split, "exact_zeros", ez)
      pth <- vorn_path(cs$x, lambda1 = cs$lambda1, lambda2 = c(0.2, 0.05), tau = 0.02,
                       max_pass = 20, split = cs$split, exact_zeros = ez)
      expect_s3_class(pth, "vorn_path")
      comps <- vapply(pth$fits, function(f) f$convergence$components, 1L)
      if (cs$split) expect_true(all(comps > 1L), label = what)
      first <- vorn_fit(cs$x, cs$lambda1[1], 0.2, 0.02, split = cs$split, exact_zeros = ez)
      expect_identical(pth[1, 1]$omega, first$omega, label = what)
      expect_identical(pth[1, 1]$sigma_l1, first$sigma_l1, label = what)
      # Point (3, 1) starts from the all-ones fit of point (2, 1), the first
      # of the row before; point (3, 2) from (3, 1).
      for (pt in list(c(3, 1, 2, 1), c(3, 2, 3, 1))) {
        warm <- vorn_fit(cs$x, cs$lambda1[pt[1]], c(0.2, 0.05)[pt[2]], 0.02,
                         start = pth[pt[3], pt[4]], split = cs$split, exact_zeros = ez)
        got <- vorn_point(pth, pt[1], pt[2])
        for (part in c("omega", "sigma", "omega_l1", "sigma_l1")) {
          expect_identical(got[[part]], warm[[part]], label = paste(part, what, pt[1], pt[2]))
        }
        expect_identical(got$convergence, warm$convergence, label = what)
      }
      got <- vorn_point(pth, 3, 1)
      expect_identical(coef(pth, 3, 1), got$omega)
      expect_identical(pth$edges[3, 1], sum(vapply(got$edges, nrow, 1L)))
      # With exact zeros every point's nonzeros are its edges.
      nonzeros <- vapply(pth$fits, function(f) {
        sum(vapply(f$omega, function(m) sum(m[upper.tri(m)] != 0), 1L))
      }, 1L)
      if (ez) expect_identical(nonzeros, as.integer(t(pth$edges)), label = what)
    }
  }
  expect_error(pth[4, 1], "`i` must be one index into the lambda1 grid")
})

test_that("a fit's matrices hold exact zeros where they have no edge, with their inverses", {
  set.seed(3)
  q <- 30
  y <- lapply(1:3, function(k) {
    z <- matrix(rnorm(60 * q), 60)
    for (j in 2:q) z[, j] <- z[, j] + (0.4 + 0.1 * k) * z[, j - 1]
    z
  })
  for (edge_tol in c(1e-5, 1e-3)) {
    fit <- vorn_fit(y, 0.3, 0.05, tau = 0.01, edge_tol = edge_tol, split = FALSE)
    raw <- vorn_fit(y, 0.3, 0.05, tau = 0.01, edge_tol = edge_tol, split = FALSE,
                    exact_zeros = FALSE)
    for (part in c("", "_l1")) {
      om <- fit[[paste0("omega", part)]]
      si <- fit[[paste0("sigma", part)]]
      edges <- fit[[paste0("edges", part)]]
      for (k in 1:3) {
        nonzero <- om[[k]] != 0 & upper.tri(om[[k]])
        expect_identical(which(nonzero, arr.ind = TRUE)[order(which(nonzero)), ],
                         which(nonzero, arr.ind = TRUE))
        expect_identical(sum(nonzero), nrow(edges[[k]]))
        expect_true(all(om[[k]][edges[[k]]] != 0))
        expect_true(isSymmetric(om[[k]]))
        expect_lt(max(abs(si[[k]] %*% om[[k]] - diag(q))), 1e-10)
      }
    }
    # The residues are gone: the fit's own iterate has more nonzero entries,
    # and the same edges.
    expect_identical(fit$edges, raw$edges)
    expect_gt(sum(vapply(raw$omega_l1, function(m) sum(m != 0), 0)),
              sum(vapply(fit$omega_l1, function(m) sum(m != 0), 0)))
  }
})
