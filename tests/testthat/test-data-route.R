# The split fit from the groups' data (native_fit_data: no p x p matrix)
# against vorn_fit's split fit of their covariances. The data are small
# integers whose rows come in +- pairs, so that every column is centred
# exactly and every cross-product is an exact integer in any order: both
# routes form the same covariance entries under any BLAS and must give the
# same fit.

integer_groups <- function(p, L, link, seed) {
  set.seed(seed)
  lapply(seq_len(L), function(k) {
    half <- 30L + 3L * k
    m <- matrix(sample(-4:4, half * p, replace = TRUE), half)
    for (j in seq_len(p)[-1L]) if ((j - 1L) %% link != 0L) m[, j] <- m[, j] + m[, j - 1L]
    rbind(m, -m) + 0
  })
}

data_route <- function(x, lambda1, lambda2, tau, standardize, exact_zeros, threads) {
  prob <- Vorn:::check_problem(x, "complete", "equal", FALSE, 1e-5, 1e-5, standardize)
  g <- Vorn:::prepare_data_groups(prob$groups, standardize, threads)
  Vorn:::native_fit_data(g$centred, g$divisor, g$scale, lambda1, lambda2, tau,
                         prob$pairs, prob$weights, prob$tol, threads = threads,
                         exact_zeros = exact_zeros, edge_tol = 1e-5,
                         variances = g$variances)
}

dense_of <- function(s) {
  m <- matrix(0, s$Dim[1], s$Dim[2])
  col <- rep(seq_len(s$Dim[2]), diff(s$p))
  m[cbind(s$i + 1L, col)] <- s$x
  m
}

test_that("the fit from data equals the split fit of the covariances", {
  cases <- list(list(p = 30, link = 4, lambda1 = 24, standardize = FALSE),
                list(p = 26, link = 5, lambda1 = 1.2, standardize = TRUE),
                list(p = 12, link = 12, lambda1 = 8, standardize = FALSE))
  for (cs in cases) {
    x <- integer_groups(cs$p, 3L, cs$link, cs$p)
    for (ez in c(FALSE, TRUE)) {
      want <- vorn_fit(x, cs$lambda1, 0.5, 0.05, split = TRUE, threads = 2L,
                       standardize = cs$standardize, exact_zeros = ez)
      got <- data_route(x, cs$lambda1, 0.5, 0.05, cs$standardize, ez, 2L)
      if (!is.null(want$components)) expect_identical(got$components, want$components)
      expect_identical(got$convergence$passes, want$convergence$passes)
      for (part in c("omega", "sigma", "omega_l1", "sigma_l1")) {
        for (k in 1:3) {
          s <- got[[part]][[k]]
          # Rows ascending within every column.
          expect_true(all(vapply(seq_len(s$Dim[2]), function(j) {
            !is.unsorted(s$i[seq_len(s$p[j + 1] - s$p[j]) + s$p[j]], strictly = TRUE)
          }, logical(1))))
          a <- unname(want[[part]][[k]])
          b <- dense_of(s)
          if (!ez || part %in% c("omega", "omega_l1")) {
            expect_identical(b, a, info = paste(part, k, cs$p))
          } else {
            # exact zeros invert each block rather than the whole matrix.
            expect_equal(b, a, tolerance = 1e-12, info = paste(part, k, cs$p))
          }
          if (part %in% c("omega", "omega_l1")) {
            # The diagonal and the nonzero entries, nothing else.
            expect_identical(length(s$x), sum(a != 0 | diag(nrow(a)) == 1))
          }
        }
      }
    }
  }
})

test_that("the data route's variances and errors match the covariance route's", {
  x <- integer_groups(8, 2L, 3L, 1)
  prob <- Vorn:::check_problem(x, "complete", "equal", FALSE, 1e-5, 1e-5, FALSE)
  g <- Vorn:::prepare_data_groups(prob$groups, FALSE, 1L)
  covs <- Vorn:::prepare_groups(prob$groups, FALSE, 1L)$covs
  expect_identical(g$variances, lapply(covs, diag))
  x[[2]][, 3] <- 1
  prob <- Vorn:::check_problem(x, "complete", "equal", FALSE, 1e-5, 1e-5, FALSE)
  expect_error(Vorn:::prepare_data_groups(prob$groups, FALSE, 1L),
               "variable 3 is constant in `x\\[\\[2\\]\\]`")
})
