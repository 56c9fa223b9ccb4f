# Sparse split paths of data run from the data (screened once in tiles,
# each point fitted from its component blocks): the dense path's points,
# criteria and selections. The two routes form the covariance entries by
# different operations (centring and the sums of the cross-products) and
# give exact zeros block by block instead of on whole matrices, so they
# agree to rounding: the edges, components and convergence records exactly,
# the matrices to 1e-10.

skip_if_not_installed("Matrix")

expect_path_like <- function(ps, pd) {
  expect_true(ps$sparse)
  # No covariance matrix is kept: the criteria read the data.
  expect_s3_class(ps$covs[[1L]], "vorn_group_moments")
  expect_equal(ps$lambda1, pd$lambda1, tolerance = 1e-12)
  expect_equal(ps$lambda2, pd$lambda2, tolerance = 1e-12)
  expect_identical(unname(ps$edges), unname(pd$edges))
  expect_identical(length(ps$fits), length(pd$fits))
  for (g in seq_along(pd$fits)) {
    fs <- ps$fits[[g]]
    fd <- pd$fits[[g]]
    expect_identical(fs$edges, fd$edges)
    expect_identical(fs$convergence, fd$convergence)
    expect_null(fs$sigma)
    for (part in c("omega", "omega_l1")) {
      expect_true(all(vapply(fs[[part]], is, TRUE, "dgCMatrix")))
      expect_equal(lapply(fs[[part]], as.matrix), fd[[part]], tolerance = 1e-10)
    }
  }
}

test_that("a path from data has the dense path's points", {
  x <- chain_groups()
  cases <- list(
    # The default grid, two tau levels, stopped at the data's edge cap.
    list(tau = c(0.01, 0.05), nlambda1 = 6, nlambda2 = 2, lambda_min_ratio = 0.02),
    # Given levels, down to one component: each point from the one before,
    # each row from the first point of the row before.
    list(lambda1 = c(3, 2, 1.2, 0.6), lambda2 = c(0.1, 0.02), tau = 0.01),
    # Levels that rise along the grid: one component, then many, so that a
    # point's start has entries leaving its blocks (their inverses re-formed).
    list(lambda1 = c(1.2, 3, 2), lambda2 = c(0.1, 0.4), tau = 0.01),
    # Standardised, without exact zeros (the solver's own iterates).
    list(tau = 0.02, nlambda1 = 4, nlambda2 = 1, lambda_min_ratio = 0.2,
         standardize = TRUE, exact_zeros = FALSE)
  )
  for (args in cases) {
    pd <- suppressMessages(do.call(vorn_path, c(list(x), args, sparse = FALSE)))
    ps <- suppressMessages(do.call(vorn_path, c(list(x), args, sparse = TRUE)))
    expect_path_like(ps, pd)
  }
})

test_that("the criteria on a path from data choose as on the dense path", {
  x <- chain_groups()
  args <- list(x, lambda1 = c(2.5, 1.5, 1, 0.6), lambda2 = c(0.1, 0.02), tau = 0.01)
  pd <- do.call(vorn_path, c(args, sparse = FALSE))
  ps <- do.call(vorn_path, c(args, sparse = TRUE))
  # Cross-validation refits the folds' paths from their own data:
  # rounding-level differences of their entries, carried through fits
  # solved to tol.
  expect_same_selections(ps, pd, 1e-10, cv_tolerance = 1e-8)
  # The log-likelihood term tr(S omega) from the data's entries is the one
  # from the covariance matrices.
  covs <- Vorn:::prepare_groups(Vorn:::check_groups(x, FALSE))$covs
  n <- vapply(x, nrow, 1)
  for (g in c(1L, length(ps$fits))) {
    expect_equal(Vorn:::gaussian_loglik(ps$fits[[g]]$omega, ps$covs, n, 1e-5),
                 Vorn:::gaussian_loglik(ps$fits[[g]]$omega, covs, n, 1e-5), tolerance = 1e-12)
  }
})

test_that("held-out entries for sparse fits are the held-out covariances", {
  x <- chain_groups()
  test <- lapply(x, function(m) m[1:5, , drop = FALSE])
  train <- lapply(x, function(m) m[-(1:5), , drop = FALSE])
  p <- ncol(x[[1L]])
  i <- c(1L, 3L, 7L, 24L, 2L)
  j <- c(1L, 3L, 2L, 24L, 19L)
  for (standardize in c(FALSE, TRUE)) {
    dense <- Vorn:::heldout_moments(test, train, standardize, FALSE)
    sparse <- Vorn:::heldout_moments(test, train, standardize, TRUE)
    for (k in seq_along(x)) {
      expect_s3_class(sparse[[k]], "vorn_group_moments")
      # By hand: about the training means, divisor n_test, scaled by the
      # training standard deviations (divisor n_train); the diagonal is
      # then not 1.
      mu <- colMeans(train[[k]])
      sd <- sqrt(colMeans(sweep(train[[k]], 2L, mu)^2))
      cen <- sweep(test[[k]], 2L, mu)
      if (standardize) cen <- sweep(cen, 2L, sd, `/`)
      hand <- crossprod(cen) / 5
      expect_equal(unname(dense[[k]]), unname(hand), tolerance = 1e-13)
      expect_equal(Vorn:::moment_entries(sparse[[k]], i, j), hand[cbind(i, j)],
                   tolerance = 1e-13)
      if (standardize) expect_true(all(abs(diag(hand) - 1) > 1e-6))
    }
  }
})

test_that("cross-validation and StARS on a path from data choose as the dense ones", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  x <- chain_groups(n = c(30, 26, 34))
  cases <- list(
    list(lambda1 = c(2.5, 1.5, 1, 0.6), lambda2 = c(0.1, 0.02), tau = 0.01),
    list(lambda1 = c(1.2, 0.8, 0.5), lambda2 = 0.05, tau = c(0.01, 0.05),
         standardize = TRUE)
  )
  for (args in cases) {
    pd <- suppressMessages(do.call(vorn_path, c(list(x), args, sparse = FALSE)))
    ps <- suppressMessages(do.call(vorn_path, c(list(x), args, sparse = TRUE)))
    expect_s3_class(ps$covs[[1L]], "vorn_group_moments")
    set.seed(8)
    cd <- suppressWarnings(vorn_select(pd, "cv", folds = 3))$selection
    set.seed(8)
    cs <- suppressWarnings(vorn_select(ps, "cv", folds = 3))$selection
    expect_identical(cs$index, cd$index)
    # Folds refitted from their own data: rounding-level differences of the
    # entries, carried through fits solved to tol.
    expect_equal(cs$values, cd$values, tolerance = 1e-8)
    set.seed(9)
    td <- suppressWarnings(vorn_select(pd, "stars", subsamples = 5, size = c(20, 18, 24)))
    set.seed(9)
    ts <- suppressWarnings(vorn_select(ps, "stars", subsamples = 5, size = c(20, 18, 24)))
    sd <- td$selection
    ss <- ts$selection
    expect_true(any(sd$instability > 0))
    expect_identical(ss$index, sd$index)
    expect_identical(ss$order, sd$order)
    expect_equal(ss$instability, sd$instability, tolerance = 1e-14)
    expect_equal(ss$values, sd$values, tolerance = 1e-14)
    # The frequencies come sparse, the same numbers as the dense ones.
    for (k in seq_along(x)) {
      expect_s4_class(ss$frequency[[k]], "dgCMatrix")
      expect_identical(dimnames(ss$frequency[[k]]), dimnames(sd$frequency[[k]]))
      expect_identical(as.matrix(ss$frequency[[k]]), sd$frequency[[k]])
    }
    expect_identical(names(ss$frequency), names(sd$frequency))
  }
})

test_that("log det and inverses come from one Cholesky per block", {
  # Two blocks and a single variable, hand-worked: det [2 1; 1 2] = 3,
  # det [4 -2; -2 3] = 8, 5; the inverses are the blocks' own.
  m <- matrix(0, 5, 5)
  m[c(1, 3), c(1, 3)] <- c(2, 1, 1, 2)
  m[c(2, 5), c(2, 5)] <- c(4, -2, -2, 3)
  m[4, 4] <- 5
  s <- Matrix::Matrix(m, sparse = TRUE)
  s <- as(as(s, "generalMatrix"), "CsparseMatrix")
  expect_equal(Vorn:::sparse_logdet(s), log(3 * 8 * 5), tolerance = 1e-15)
  inv <- Vorn:::block_inverse(s)
  expect_s4_class(inv, "dgCMatrix")
  expect_equal(as.matrix(inv), solve(m), tolerance = 1e-15)
  expect_identical(as.matrix(inv) != 0, solve(m) != 0)
  # A block that is not positive definite.
  m[c(1, 3), c(1, 3)] <- c(1, 2, 2, 1)
  bad <- as(as(Matrix::Matrix(m, sparse = TRUE), "generalMatrix"), "CsparseMatrix")
  expect_null(Vorn:::sparse_logdet(bad))
  expect_error(Vorn:::block_inverse(bad), "not positive definite")
})

test_that("a path from data checks its data", {
  x <- chain_groups()
  x[[2]][, 3] <- 1
  expect_error(vorn_path(x, tau = 0.01, sparse = TRUE), "constant in `x\\[\\[2\\]\\]`")
  x <- chain_groups()
  x[[1]][2, 4] <- NA
  expect_error(vorn_path(x, tau = 0.01, sparse = TRUE), "missing|NA|finite")
})

test_that("a default path from data fits nothing beyond the first point above the edge cap", {
  x <- chain_groups()
  cap <- Vorn:::supported_edges(vapply(x, nrow, 1), ncol(x[[1]]), 1L)
  # Every point the path fits: lambda1, lambda2 and its number of tau
  # levels, one at a time or in a batch (its items fitted before the end).
  calls <- list()
  fit_point <- Vorn:::native_data_point
  utils::assignInNamespace("native_data_point", function(handle, lambda1, lambda2, tau, ...) {
    calls[[length(calls) + 1L]] <<- c(lambda1, lambda2, length(tau))
    fit_point(handle, lambda1, lambda2, tau, ...)
  }, "Vorn")
  fit_batch <- Vorn:::native_data_batch
  utils::assignInNamespace("native_data_batch", function(handle, lambda1, lambda2, ...) {
    res <- fit_batch(handle, lambda1, lambda2, ...)
    for (i in seq_along(res$items)) {
      if (res$items[[i]]$state == 1L) {
        calls[[length(calls) + 1L]] <<- c(lambda1[i], lambda2[i], length(res$items[[i]]$status))
      }
    }
    res
  }, "Vorn")
  on.exit({
    utils::assignInNamespace("native_data_point", fit_point, "Vorn")
    utils::assignInNamespace("native_data_batch", fit_batch, "Vorn")
  })
  probed <- stopped_in_row <- FALSE
  # At lambda_min_ratio 0.02 the row before the cut has a fit above half
  # the cap, so the cut row's densest point is fitted first, and is above
  # it; at 0.05 the row before is sparser and the cut row's chain runs up
  # to its first point above the cap.
  for (ratio in c(0.02, 0.05)) {
    args <- list(x, tau = c(0.01, 0.05), nlambda1 = 6, nlambda2 = 2,
                 lambda_min_ratio = ratio)
    calls <- list()
    expect_message(ps <- do.call(vorn_path, c(args, sparse = TRUE)), "more than the data can support")
    fitted <- do.call(rbind, calls)
    pd <- suppressMessages(do.call(vorn_path, c(args, sparse = FALSE)))
    expect_path_like(ps, pd)
    # The whole grid at the same levels: where its first row above the cap
    # has its first point above it.
    levels <- Vorn:::log_grid(ps$lambda1[1], 6, ratio)
    whole <- suppressWarnings(vorn_path(x, lambda1 = levels, lambda2 = ps$lambda2, tau = 0.01,
                                        sparse = TRUE))
    kept <- length(ps$lambda1)
    expect_true(all(whole$edges[seq_len(kept)[-1L], ] <= cap))
    first_over <- unname(which(whole$edges[kept + 1L, ] > cap)[1L])
    expect_false(is.na(first_over))
    cut_row <- fitted[fitted[, 1] == levels[kept + 1L], , drop = FALSE]
    # The kept rows' points once each, at both tau levels, then the cut row's.
    expect_identical(nrow(fitted), kept * 2L + nrow(cut_row))
    expect_true(all(fitted[seq_len(kept * 2L), 3] == 2))
    if (any(cut_row[, 3] == 1)) {
      # The densest point alone, at the first tau level.
      probed <- TRUE
      expect_identical(nrow(cut_row), 1L)
      expect_equal(cut_row[1, 2], min(ps$lambda2))
    } else {
      stopped_in_row <- TRUE
      expect_identical(nrow(cut_row), first_over)
    }
  }
  expect_true(probed && stopped_in_row)
})

test_that("a path from data fits the same points on any number of threads", {
  # Rows after the first are fitted side by side (their starts are the
  # grid's own), the grid's end placed by a probe (ratio 0.02) or by the
  # first point above the cap (0.05), with two tau levels.
  x <- chain_groups()
  for (ratio in c(0.02, 0.05)) {
    paths <- lapply(c(1L, 2L, 4L), function(threads) {
      suppressMessages(vorn_path(x, tau = c(0.01, Inf), nlambda1 = 6, nlambda2 = 3,
                                 lambda_min_ratio = ratio, sparse = TRUE, threads = threads))
    })
    for (p in paths[-1L]) {
      expect_identical(p$lambda1, paths[[1L]]$lambda1)
      for (g in seq_along(p$fits)) {
        expect_identical(p$fits[[g]]$omega, paths[[1L]]$fits[[g]]$omega)
        expect_identical(p$fits[[g]]$omega_l1, paths[[1L]]$fits[[g]]$omega_l1)
        expect_identical(p$fits[[g]]$convergence, paths[[1L]]$fits[[g]]$convergence)
      }
    }
  }
})

test_that("a default path from data ends its grid where no component is too large", {
  x <- chain_groups()
  args <- list(x, tau = 0.01, nlambda1 = 6, nlambda2 = 2, lambda_min_ratio = 0.02,
               sparse = TRUE)
  whole <- suppressMessages(do.call(vorn_path, args))
  # The largest component of the screening of the data at (lambda1, lambda2).
  largest <- function(lambda1, lambda2) {
    max(tabulate(vorn_screen(x, lambda1, lambda2)$components))
  }
  for (cap in c(2, 5, 12)) {
    old <- options(vorn.max_component = cap)
    tryCatch(
      expect_message(cut <- do.call(vorn_path, args),
                     paste0("grid ends at .* joins 24 variables in one component.*",
                            "at most ", cap)),
      finally = options(old))
    # All six levels, from the same top, evenly spaced on the log scale,
    # down to the smallest level (to a factor 1 + 2^-10) whose screening
    # keeps every component within the cap.
    N1 <- length(cut$lambda1)
    expect_identical(N1, 6L)
    expect_identical(cut$lambda1[1L], whole$lambda1[1L])
    expect_identical(cut$lambda2, whole$lambda2)
    steps <- diff(log(cut$lambda1))
    expect_equal(steps, rep(steps[1L], N1 - 1L), tolerance = 1e-12)
    end <- cut$lambda1[N1]
    expect_true(end > min(whole$lambda1))
    expect_lte(largest(end, min(cut$lambda2)), cap)
    expect_gt(largest(end * (1 - 2^-9), min(cut$lambda2)), cap)
    # Its points are those of the same levels given (screened there).
    given <- vorn_path(x, lambda1 = cut$lambda1, lambda2 = cut$lambda2, tau = 0.01,
                       sparse = TRUE)
    expect_identical(length(given$fits), length(cut$fits))
    for (g in seq_along(cut$fits)) {
      expect_identical(cut$fits[[g]]$omega, given$fits[[g]]$omega)
      expect_identical(cut$fits[[g]]$omega_l1, given$fits[[g]]$omega_l1)
    }
  }
  # A grid the user gives is fitted whole.
  old <- options(vorn.max_component = 5)
  given <- tryCatch(
    suppressMessages(vorn_path(x, lambda1 = whole$lambda1, lambda2 = whole$lambda2,
                               tau = 0.01, sparse = TRUE)),
    finally = options(old))
  expect_identical(given$lambda1, whole$lambda1)
  old <- options(vorn.max_component = "big")
  tryCatch(expect_error(do.call(vorn_path, args), "vorn.max_component"),
           finally = options(old))
})

test_that("the component cap holds by default only above 2000 variables", {
  # At or below 2000 variables the whole problem is at worst one dense
  # block, and a default grid there (p = 1000: a default path is stored
  # sparse) must end by the edge rule alone; the option caps at every size.
  expect_identical(Vorn:::max_component(2000), Inf)
  expect_identical(Vorn:::max_component(2001), 500)
  old <- options(vorn.max_component = 40)
  on.exit(options(old))
  expect_identical(Vorn:::max_component(100), 40)
  expect_identical(Vorn:::max_component(20000), 40)
})

test_that("a path from data reports each point it keeps once, in grid order, as it runs", {
  skip_if_not_installed("progressr")
  x <- chain_groups()
  # The points the batch keeps (fitted at both tau levels; a probe is
  # fitted at the first only), and whether the batch is running.
  kept <- list()
  running <- FALSE
  fit_batch <- Vorn:::native_data_batch
  utils::assignInNamespace("native_data_batch", function(handle, lambda1, lambda2, ...) {
    running <<- TRUE
    on.exit(running <<- FALSE)
    res <- fit_batch(handle, lambda1, lambda2, ...)
    for (i in seq_along(res$items)) {
      r <- res$items[[i]]
      if (r$state == 1L && length(r$status) == 2L) kept[[length(kept) + 1L]] <<- c(lambda1[i], lambda2[i])
    }
    res
  }, "Vorn")
  on.exit(utils::assignInNamespace("native_data_batch", fit_batch, "Vorn"))
  # A grid cut by a probe (ratio 0.02) and by a point above the cap (0.05).
  for (ratio in c(0.02, 0.05)) {
    for (threads in c(1L, 4L)) {
      kept <- list()
      told <- list()
      ps <- suppressMessages(Vorn:::with_outer_progress(function(amount, message) {
        told[[length(told) + 1L]] <<- list(amount = amount, message = message,
                                           running = running)
      }, vorn_path(x, tau = c(0.01, 0.05), nlambda1 = 6, nlambda2 = 2,
                   lambda_min_ratio = ratio, sparse = TRUE, threads = threads)))
      N2 <- length(ps$lambda2)
      levels <- t(vapply(told, function(e) {
        as.numeric(regmatches(e$message, gregexpr("[0-9.e+-]+(?=,|$)", e$message,
                                                  perl = TRUE))[[1L]])
      }, c(0, 0)))
      # The first row point by point, then every point the batch keeps,
      # each once, as the batch runs.
      want <- rbind(cbind(ps$lambda1[1L], ps$lambda2), do.call(rbind, kept))
      expect_equal(unname(levels), unname(want), tolerance = 1e-3)
      expect_true(all(vapply(told, `[[`, 1, "amount") == 1))
      in_batch <- vapply(told, `[[`, TRUE, "running")
      expect_true(all(!in_batch[seq_len(N2)]) && all(in_batch[-seq_len(N2)]))
      expect_gt(sum(in_batch), 0)
    }
  }
})
