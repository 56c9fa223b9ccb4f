# Results stored sparse (dgCMatrix precision matrices, block-diagonal
# covariances) against the dense results of the same fits and paths: the
# same entries, edges, partial correlations, criteria and selections.

skip_if_not_installed("Matrix")

dense_of <- function(mats) lapply(mats, as.matrix)

expect_same_matrices <- function(sparse, dense) {
  expect_true(all(vapply(sparse, function(m) inherits(m, "dgCMatrix"), TRUE)))
  expect_identical(dense_of(sparse), dense)
}

test_that("a sparse fit holds exactly the dense fit's matrices", {
  x <- chain_groups()
  # Covariance input (split fits of data take the data route, below).
  s <- Vorn:::prepare_groups(Vorn:::check_groups(x, FALSE))$covs
  cases <- list(
    list(lambda1 = 2, lambda2 = 0.05, tau = 0.01, split = NULL, cov = TRUE),    # components
    list(lambda1 = 0.9, lambda2 = 0.02, tau = 0.02, split = FALSE, cov = FALSE), # one block
    list(lambda1 = 1.2, lambda2 = 0, tau = 0, split = NULL, cov = TRUE)          # no truncation
  )
  for (cs in cases) {
    args <- c(list(if (cs$cov) s else x), cs[c("lambda1", "lambda2", "tau")],
              list(split = cs$split, covariance = cs$cov))
    fd <- do.call(vorn_fit, c(args, sparse = FALSE))
    fs <- do.call(vorn_fit, c(args, sparse = TRUE))
    expect_same_matrices(fs$omega, fd$omega)
    expect_same_matrices(fs$omega_l1, fd$omega_l1)
    expect_same_matrices(fs$sigma, fd$sigma)
    expect_same_matrices(fs$sigma_l1, fd$sigma_l1)
    expect_identical(fs$edges, fd$edges)
    expect_identical(fs$edges_l1, fd$edges_l1)
    for (k in seq_along(x)) {
      o <- fs$omega[[k]]
      # Stored: the diagonal and the edges, nothing else (exact zeros).
      expect_identical(length(o@x), ncol(o) + 2L * nrow(fs$edges[[k]]))
      # sigma: the dense blocks of omega's components, and omega's inverse.
      comp <- Vorn:::sparse_components(o)
      expect_identical(length(fs$sigma[[k]]@x), as.integer(sum(table(comp)^2)))
      expect_equal(as.matrix(o %*% fs$sigma[[k]]), diag(ncol(o)),
                   tolerance = 1e-10, ignore_attr = TRUE)
    }
    expect_identical(vorn_edges(fs), vorn_edges(fd))
    expect_identical(vorn_edges(fs, "all-ones"), vorn_edges(fd, "all-ones"))
    expect_identical(dense_of(vorn_partial_cor(fs)), vorn_partial_cor(fd))
    expect_identical(coef(fs, sparse = TRUE), coef(fd, sparse = TRUE))
    expect_identical(dense_of(coef(fs)), coef(fd))
    sd <- summary(fd)
    ss <- summary(fs)
    expect_identical(ss[names(ss) != "call"], sd[names(sd) != "call"])
    expect_identical(capture.output(print(fs)), capture.output(print(fd)))
  }
  # The block split had several components, and sigma is block-diagonal.
  fs <- vorn_fit(s, 2, 0.05, 0.01, covariance = TRUE, sparse = TRUE)
  expect_gt(max(fs$components), 1L)
  expect_lt(length(fs$sigma[[1L]]@x), ncol(fs$sigma[[1L]])^2)
})

test_that("a sparse split fit of data (from the data, no p x p matrix) is the dense fit", {
  x <- chain_groups()
  for (standardize in c(FALSE, TRUE)) {
    for (lambda1 in c(2, 1.2)) {
      fd <- vorn_fit(x, lambda1, 0.05, 0.01, standardize = standardize, sparse = FALSE)
      fs <- vorn_fit(x, lambda1, 0.05, 0.01, standardize = standardize, sparse = TRUE)
      expect_identical(fs$edges, fd$edges)
      expect_identical(fs$edges_l1, fd$edges_l1)
      expect_identical(fs$components, fd$components)
      expect_identical(fs$convergence$components, fd$convergence$components)
      for (part in c("omega", "sigma", "omega_l1", "sigma_l1")) {
        expect_true(all(vapply(fs[[part]], is, TRUE, "dgCMatrix")))
        expect_equal(dense_of(fs[[part]]), fd[[part]], tolerance = 1e-12)
      }
      expect_identical(vorn_edges(fs)[, c("group", "from", "to", "shared")],
                       vorn_edges(fd)[, c("group", "from", "to", "shared")])
    }
  }
})

test_that("a sparse fit's graphs and plots are the dense fit's", {
  skip_if_not_installed("igraph")
  x <- chain_groups()
  fd <- vorn_fit(x, 1.2, 0.05, 0.01, sparse = FALSE)
  fs <- vorn_fit(x, 1.2, 0.05, 0.01, sparse = TRUE)
  gd <- as_igraph(fd, layout = matrix(seq_len(48), 24, 2))
  gs <- as_igraph(fs, layout = matrix(seq_len(48), 24, 2))
  for (k in seq_along(gd)) {
    expect_identical(igraph::as_edgelist(gs[[k]]), igraph::as_edgelist(gd[[k]]))
    expect_identical(igraph::E(gs[[k]])$partial_cor, igraph::E(gd[[k]])$partial_cor)
  }
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fs))
  expect_silent(plot(fs, type = "heatmap"))
})

test_that("a sparse path holds the dense path's precision matrices and selects alike", {
  x <- chain_groups()
  # Two tau levels; the default grid stops at the data's edge cap. Unsplit,
  # the sparse path runs on the covariances, row by row (split paths of
  # data run from the data: test-datapath.R).
  args <- list(x, tau = c(0.01, 0.05), nlambda1 = 6, nlambda2 = 2,
               lambda_min_ratio = 0.02, split = FALSE)
  pd <- suppressMessages(do.call(vorn_path, c(args, sparse = FALSE)))
  expect_lt(length(pd$lambda1), 6L)  # the edge stop ended the grid
  # The sparse path fits a few rows per native call (all of them here by
  # default); one or two per call put the edge stop in a call's first and
  # second row, and with one the row above the cap is found by fitting its
  # last point from the row before's last.
  sparse_path <- function(per_call) {
    if (!is.null(per_call)) {
      rows_per_call <- Vorn:::sparse_rows_per_call
      utils::assignInNamespace("sparse_rows_per_call", function(...) per_call, "Vorn")
      on.exit(utils::assignInNamespace("sparse_rows_per_call", rows_per_call, "Vorn"))
    }
    suppressMessages(do.call(vorn_path, c(args, sparse = TRUE)))
  }
  for (per_call in list(NULL, 1L, 2L)) {
    ps <- sparse_path(per_call)
    expect_identical(ps$lambda1, pd$lambda1)
    expect_identical(ps$edges, pd$edges)
    expect_identical(length(ps$fits), length(pd$fits))
    for (g in seq_along(pd$fits)) {
      expect_same_matrices(ps$fits[[g]]$omega, pd$fits[[g]]$omega)
      expect_same_matrices(ps$fits[[g]]$omega_l1, pd$fits[[g]]$omega_l1)
      expect_null(ps$fits[[g]]$sigma)
      expect_identical(ps$fits[[g]]$convergence, pd$fits[[g]]$convergence)
    }
  }
  expect_identical(capture.output(print(ps)), capture.output(print(pd)))
  expect_same_selections(ps, pd, 1e-12)
  skip_if_not_installed("future.apply")
  set.seed(6)
  td <- suppressWarnings(vorn_select(pd, "stars", subsamples = 4))
  set.seed(6)
  ts <- suppressWarnings(vorn_select(ps, "stars", subsamples = 4))
  expect_identical(ts$selection$index, td$selection$index)
  expect_identical(ts$selection$values, td$selection$values)
})

test_that("the sparse log-likelihood is the dense one", {
  x <- chain_groups()
  covs <- Vorn:::prepare_groups(Vorn:::check_groups(x, FALSE))$covs
  n <- vapply(x, nrow, 1)
  fd <- vorn_fit(x, 1, 0.05, 0.01, sparse = FALSE, exact_zeros = FALSE)
  fs <- vorn_fit(x, 1, 0.05, 0.01, sparse = TRUE, exact_zeros = FALSE)
  for (tol in list(NULL, 1e-5)) {
    expect_equal(Vorn:::gaussian_loglik(fs$omega, covs, n, tol),
                 Vorn:::gaussian_loglik(fd$omega, covs, n, tol), tolerance = 1e-12)
  }
  # Not positive definite: -Inf on both forms.
  bad <- list(Matrix::Matrix(matrix(c(1, 2, 2, 1), 2), sparse = TRUE))
  bad[[1L]] <- as(as(bad[[1L]], "generalMatrix"), "CsparseMatrix")
  expect_identical(Vorn:::gaussian_loglik(bad, list(diag(2)), 10), -Inf)
  expect_identical(Vorn:::gaussian_loglik(list(as.matrix(bad[[1L]])), list(diag(2)), 10), -Inf)
})

test_that("sparse fits start paths and fits as dense ones do", {
  x <- chain_groups()
  fd <- vorn_fit(x, 1.2, 0.05, 0.01, sparse = FALSE)
  fs <- vorn_fit(x, 1.2, 0.05, 0.01, sparse = TRUE)
  expect_identical(
    vorn_fit(x, 1, 0.05, 0.01, start = fs, sparse = FALSE)$omega,
    vorn_fit(x, 1, 0.05, 0.01, sparse = FALSE,
             start = list(omega = dense_of(fs$omega_l1), sigma = dense_of(fs$sigma_l1)))$omega)
  expect_equal(vorn_fit(x, 1, 0.05, 0.01, start = fs, sparse = FALSE)$omega,
               vorn_fit(x, 1, 0.05, 0.01, start = fd, sparse = FALSE)$omega, tolerance = 1e-8)
})

test_that("parallel sparse paths are the parallel dense paths", {
  skip_if_not_installed("future.apply")
  x <- chain_groups()
  future::plan(future::sequential)
  pd <- vorn_path(x, lambda1 = c(2, 1.5, 1), lambda2 = c(0.05, 0.01), tau = 0.01,
                  parallel = TRUE, sparse = FALSE)
  ps <- vorn_path(x, lambda1 = c(2, 1.5, 1), lambda2 = c(0.05, 0.01), tau = 0.01,
                  parallel = TRUE, sparse = TRUE)
  for (g in seq_along(pd$fits)) {
    expect_identical(dense_of(ps$fits[[g]]$omega), pd$fits[[g]]$omega)
  }
})

test_that("the sparse argument is checked and defaults by size", {
  x <- chain_groups()
  for (bad in list("yes", NA, c(TRUE, FALSE), 1)) {
    expect_error(vorn_fit(x, 1.2, 0.05, 0.01, sparse = bad), "`sparse` must be NULL, TRUE or FALSE")
    expect_error(vorn_path(x, tau = 0.01, sparse = bad), "`sparse` must be NULL, TRUE or FALSE")
  }
  # Small problems stay dense by default.
  expect_true(is.matrix(vorn_fit(x, 1.2, 0.05, 0.01)$omega[[1L]]))
  expect_false(Vorn:::check_sparse(NULL, 2000, 12))
  expect_true(Vorn:::check_sparse(NULL, 2001, 12))
  # A path of 50 points at p = 1000, L = 3: 4.8 GB dense.
  expect_true(Vorn:::check_sparse(NULL, 1000, 2 * 2 * 50 * 3))
  expect_false(Vorn:::check_sparse(NULL, 100, 2 * 2 * 50 * 3))
  # Tiny matrices stay dense whatever the grid (its size check then holds).
  expect_false(Vorn:::check_sparse(NULL, 5, 4 * 7000^2 * 2))
})
