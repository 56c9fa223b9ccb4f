x <- simulate_groups(n = c(60, 50, 40), p = 6, seed = 5)
s <- covariances(x)
p <- 6L
l1 <- c(0.5, 0.3, 0.15)
l2 <- c(0.2, 0.05)

# The solver's own iterates (exact_zeros = FALSE) against the exported
# path: the first row's all-ones fits bit for bit, the later rows' (a row's
# first point warm-started from the row before's first, the routine's from
# the point before) and the final fits to the tolerance, since the routine
# re-fits after an update that changes only indicators no weight reads,
# where the package's passes end (test-longfits.R).
test_that("the row-by-row sequential path equals one native call over the grid", {
  block <- 3 * p * p
  n_el <- 6 * block
  start <- c(row_major(rep(list(diag(p)), 3)), rep(0, n_el - block))
  raw <- .C(Vorn:::C_matrix_grouping_path, sample_cov = row_major(s),
            omega = double(n_el), sigma = double(n_el),
            omega_l1 = start, sigma_l1 = start,
            lambda1_grid = l1, lambda2_grid = l2, tau = 0.02,
            nlambda1 = 3L, nlambda2 = 2L, pairs = c(0L, 1L, 0L, 2L, 1L, 2L),
            graph_weights = rep(1, 3), nvar = p, ngraph = 3L, npair = 3L,
            max_pass = 20L, tol = 1e-5)
  pth <- vorn_path(x, lambda1 = l1, lambda2 = l2, tau = 0.02, exact_zeros = FALSE)
  for (g in 1:6) {
    f <- pth$fits[[g]]
    idx <- (g - 1) * block + seq_len(block)
    within <- if (g <= 2) 1e-5 else 1e-4
    for (part in c("omega", "sigma", if (g > 2) c("omega_l1", "sigma_l1"))) {
      want <- raw[[part]][idx]
      expect_lt(sum(abs(row_major(f[[part]]) - want)) / sum(abs(want)), within)
    }
    if (g <= 2) {
      expect_identical(row_major(f$omega_l1), raw$omega_l1[idx])
      expect_identical(row_major(f$sigma_l1), raw$sigma_l1[idx])
    }
  }
})

same_rows <- function(par) {
  for (a in seq_along(l1)) {
    row <- vorn_path(x, lambda1 = l1[a], lambda2 = l2, tau = 0.02)
    for (b in seq_along(l2)) {
      for (part in c("omega", "sigma", "omega_l1", "sigma_l1")) {
        expect_identical(par[a, b][[part]], row[1, b][[part]],
                         label = sprintf("%s at (%d, %d)", part, a, b))
      }
    }
  }
}

test_that("each parallel row equals a sequential path over that row alone", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  par <- vorn_path(x, lambda1 = l1, lambda2 = l2, tau = 0.02, parallel = TRUE)
  expect_true(par$parallel)
  same_rows(par)
  # The first row is the sequential path's first row; later rows differ
  # from the sequential path only through the start of their first point.
  seq_path <- vorn_path(x, lambda1 = l1, lambda2 = l2, tau = 0.02)
  for (g in 1:6) {
    if (g <= 2) {
      expect_identical(par$fits[[g]]$omega, seq_path$fits[[g]]$omega)
    } else {
      expect_equal(par$fits[[g]]$omega, seq_path$fits[[g]]$omega, tolerance = 1e-3)
    }
  }
  expect_identical(par$edges, seq_path$edges)
})

test_that("parallel rows on two background workers are the same", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  # The workers must find this installation of the package, wherever it is.
  libs <- c(dirname(getNamespaceInfo("Vorn", "path")), .libPaths())
  old <- future::plan(future::multisession, workers = 2, rscript_libs = libs)
  on.exit(future::plan(old), add = TRUE)
  same_rows(vorn_path(x, lambda1 = l1, lambda2 = l2, tau = 0.02, parallel = TRUE))
})

test_that("a path reports one progress step per grid point, only when asked", {
  skip_if_not_installed("progressr")
  expect_silent(vorn_path(x, lambda1 = l1, lambda2 = l2, tau = 0.02))
  steps <- 0
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  withCallingHandlers(
    vorn_path(x, lambda1 = l1, lambda2 = l2, tau = 0.02),
    progression = function(cond) {
      if (identical(cond$type, "update")) steps <<- steps + cond$amount
    })
  expect_identical(steps, as.numeric(length(l1) * length(l2)))
  expect_error(vorn_path(x, lambda1 = l1, tau = 0.02, parallel = NA),
               "`parallel` must be TRUE or FALSE")
})
