# Two groups sharing a chain, with enough observations that the instability
# rises from 0 at the empty top of the grid to well above beta.
stars_data <- simulate_groups(n = c(90, 80), p = 6, seed = 12)
stars_path <- vorn_path(stars_data, nlambda1 = 6, nlambda2 = 2, tau = 0.05)
# The choice often lies at the smallest lambda2 of so short a grid; the
# warning on the end of the grid is tested in test-select.R.
stars_select <- function(...) suppressWarnings(vorn_select(...))

test_that("one group: StARS chooses as huge.select with its threshold at 2 beta", {
  skip_if_not_installed("huge")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  set.seed(3)
  p <- 15
  n <- 200
  om <- diag(p)
  for (i in 1:(p - 1)) om[i, i + 1] <- om[i + 1, i] <- 0.4
  x <- matrix(rnorm(n * p), n) %*% chol(solve(om))
  rho <- exp(seq(log(0.5), log(0.05), length.out = 10))
  h <- huge::huge(x, lambda = rho, method = "glasso", verbose = FALSE)
  set.seed(1)
  ref <- huge::huge.select(h, criterion = "stars", stars.thresh = 0.1, rep.num = 40,
                           verbose = FALSE)
  # This library's lambda1 is twice glasso's rho (tests/testthat/test-fit.R);
  # huge's engine works on correlations.
  pth <- vorn_path(list(scale(x)), lambda1 = 2 * rho, lambda2 = 0, tau = Inf)
  set.seed(2)
  sel <- vorn_select(pth, "stars", subsamples = 40, beta = 0.05)$selection
  expect_identical(sel$size, as.integer(floor(10 * sqrt(n))))
  expect_lte(abs(sel$index[["i"]] - ref$opt.index), 1)
  # huge's variability sums both triangles of the frequency matrix: twice
  # the mean of 2 theta (1 - theta) over the pairs. Other subsamples, so
  # they agree to within the sampling error only.
  expect_lt(max(abs(sel$instability[, 1] - ref$variability / 2)), 0.02)
  expect_gt(max(ref$variability / 2), 0.2)
})

test_that("the choice follows the running maximum along the sparsity order", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  set.seed(5)
  sel <- stars_select(stars_path, "stars", subsamples = 10, beta = 0.05)
  s <- sel$selection
  expect_identical(s$order, 1:12)  # decreasing grids: the grid order
  ord <- s$order
  expect_identical(as.vector(t(s$values))[ord],
                   cummax(as.vector(t(s$instability))[ord]))
  chosen <- (s$index[["i"]] - 1L) * 2L + s$index[["j"]]
  stable <- as.vector(t(s$values))[ord] <= 0.05
  expect_identical(chosen, ord[max(which(stable))])
  expect_true(any(!stable))
  expect_identical(sel$omega, stars_path[s$index[["i"]], s$index[["j"]]]$omega)
  expect_identical(s$size, c(72L, 64L))  # 0.8 n at n <= 144
  for (f in s$frequency) {
    expect_true(isSymmetric(f) && all(f >= 0 & f <= 1))
    expect_true(all(f * 10 == round(f * 10)))
  }
  # A larger beta never chooses a sparser point.
  set.seed(5)
  loose <- stars_select(stars_path, "stars", subsamples = 10, beta = 0.2)$selection
  expect_identical(loose$instability, s$instability)
  expect_gte(match((loose$index[["i"]] - 1L) * 2L + loose$index[["j"]], ord),
             match(chosen, ord))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(plot(stars_path, selection = sel), s)
})

test_that("subsamples of the whole data are all alike: no instability", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  s <- stars_select(stars_path, "stars", subsamples = 3, size = c(90, 80))$selection
  expect_true(all(s$instability == 0))
  # Then the densest point is chosen; its edge frequencies are the edges.
  expect_identical(s$index, c(i = 6L, j = 2L))
  best <- stars_path[6, 2]
  for (k in 1:2) {
    pattern <- Vorn:::edge_pattern(best$omega[[k]], best$edge_tol)
    expect_identical(unname(s$frequency[[k]] == 1), pattern)
  }
})

test_that("the grid is ordered by lambda1, then lambda2, then tau, from the largest", {
  # Points in the order of path$fits: tau slowest, then lambda1, lambda2.
  grid <- expand.grid(lambda2 = c(0.2, 0.5, 0.1), lambda1 = c(0.1, 0.3),
                      tau = c(0.05, Inf))
  fake <- list(fits = lapply(seq_len(nrow(grid)), function(g) as.list(grid[g, ])))
  expect_identical(Vorn:::stars_order(fake),
                   c(11L, 5L, 10L, 4L, 12L, 6L, 8L, 2L, 7L, 1L, 9L, 3L))
})

test_that("StARS chooses over several tau levels", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  pth <- vorn_path(stars_data, nlambda1 = 4, nlambda2 = 2, tau = c(0.02, Inf))
  set.seed(6)
  s <- stars_select(pth, "stars", subsamples = 5)$selection
  expect_identical(dim(s$instability), c(4L, 2L, 2L))
  expect_named(s$index, c("i", "j", "t"))
  ord <- s$order
  chosen <- match(list(unname(s$index)),
                  lapply(seq_along(pth$fits), function(g) unname(Vorn:::path_index(pth, g))))
  stable <- as.vector(aperm(s$values, c(2, 1, 3)))[ord] <= 0.05
  expect_identical(chosen, ord[max(which(stable))])
})

test_that("StARS is the same on two background workers", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  set.seed(8)
  a <- stars_select(stars_path, "stars", subsamples = 6)
  libs <- c(dirname(getNamespaceInfo("Vorn", "path")), .libPaths())
  future::plan(future::multisession, workers = 2, rscript_libs = libs)
  set.seed(8)
  b <- stars_select(stars_path, "stars", subsamples = 6)
  expect_identical(b$selection, a$selection)
  expect_gt(max(a$selection$instability), 0)
})

test_that("StARS reports one progress step per subsample, only when asked", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_silent(stars_select(stars_path, "stars", subsamples = 3))
  steps <- 0
  old_opt <- options(progressr.enable = TRUE)
  on.exit(options(old_opt), add = TRUE)
  withCallingHandlers(
    stars_select(stars_path, "stars", subsamples = 4),
    progression = function(cond) {
      if (identical(cond$type, "update")) steps <<- steps + cond$amount
    })
  expect_identical(steps, 4)
})

test_that("StARS warns when no grid point is stable", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  dense <- vorn_path(stars_data, lambda1 = c(0.1, 0.05), lambda2 = 0.05, tau = 0.05)
  set.seed(1)
  expect_warning(sel <- vorn_select(dense, "stars", subsamples = 5, beta = 0),
                 "StARS chose the largest lambda1 of the grid; extend the grid")
  expect_identical(sel$selection$index, c(i = 1L, j = 1L))
})

test_that("StARS explains what it cannot do", {
  pth_cov <- vorn_path(covariances(stars_data), lambda1 = c(0.5, 0.2), lambda2 = 0.05,
                       tau = 0.05, covariance = TRUE)
  cases <- list(
    list(quote(vorn_select(pth_cov, "stars")), "needs a path fitted to data matrices"),
    list(quote(vorn_select(stars_path, "stars", subsamples = 1)), "`subsamples` must be one whole number >= 2"),
    list(quote(vorn_select(stars_path, "stars", subsamples = 2.5)), "`subsamples` must be one whole number"),
    list(quote(vorn_select(stars_path, "stars", beta = 0.6)), "`beta` must be one number in \\[0, 0.5\\]"),
    list(quote(vorn_select(stars_path, "stars", beta = NA)), "`beta` must be one number"),
    list(quote(vorn_select(stars_path, "stars", size = 1:3)), "`size` must be NULL or whole numbers"),
    list(quote(vorn_select(stars_path, "stars", size = 85)), "group 2 has 80 observations, size 85"),
    list(quote(vorn_select(stars_path, "stars", size = 1)), "`size` must lie between 2"),
    list(quote(vorn_select(stars_path, "stars", size = 10.5)), "`size` must be NULL or whole numbers")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("limits hit in the subsample refits give one warning for the selection", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  # One truncation pass allowed: every refit stops at that limit.
  short <- suppressWarnings(vorn_path(stars_data, lambda1 = c(0.4, 0.1), lambda2 = 0.05,
                                      tau = 0.05, max_pass = 1))
  warned <- character(0)
  for (criterion in c("stars", "cv")) {
    withCallingHandlers(
      vorn_select(short, criterion, subsamples = 4, folds = 3),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
  }
  refits <- grep("refits on", warned, value = TRUE)
  expect_length(refits, 2L)
  expect_match(refits[1], "^StARS: the refits on 4 of 4 subsamples had grid points stopped at a limit")
  expect_match(refits[2], "^Cross-validation: the refits on 3 of 3 folds had grid points stopped")
  expect_match(refits, "the first: the fit at lambda1 = .* stopped at its limit of truncation passes")
})

test_that("a worker that cannot load the package is named, with the likely cause", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  skip_if(nzchar(system.file(package = "Vorn", lib.loc = .Library)),
          "the package is installed in R's own library")
  # The workers see R's own library only, not this installation (one
  # worker would run in this session).
  old <- future::plan(future::multisession, workers = 2, rscript_libs = .Library)
  on.exit(future::plan(old), add = TRUE)
  for (call in list(quote(vorn_select(stars_path, "stars", subsamples = 2)),
                    quote(vorn_path(stars_data, lambda1 = c(0.4, 0.2), lambda2 = 0.05,
                                    tau = 0.05, parallel = TRUE)))) {
    expect_error(eval(call), paste0("a future worker \\(MultisessionFuture, worker [12], on ",
                                    "localhost, pid [0-9]+\\) failed: there is no package ",
                                    "called .Vorn.; the package Vorn is not installed in ",
                                    "the worker's libraries \\(.*\\); this session loaded it from"))
  }
})
