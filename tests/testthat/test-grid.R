# The tau axis of a path's grid, what print and summary show of the grid,
# and fits on correlations.
x <- simulate_groups(n = c(60, 50), p = 5, seed = 3)

test_that("several tau levels make a third grid axis, each as its own path", {
  taus <- c(0.01, 0.1, Inf)
  pth <- vorn_path(x, lambda1 = c(0.5, 0.2), lambda2 = c(0.1, 0.02), tau = taus)
  expect_identical(dim(pth$edges), c(2L, 2L, 3L))
  expect_identical(length(pth$fits), 12L)
  for (t in seq_along(taus)) {
    one <- vorn_path(x, lambda1 = c(0.5, 0.2), lambda2 = c(0.1, 0.02), tau = taus[t])
    for (i in 1:2) for (j in 1:2) {
      expect_identical(pth[i, j, t]$omega, one[i, j]$omega)
      expect_identical(vorn_point(pth, i, j, t)$omega_l1, one[i, j]$omega_l1)
      expect_identical(pth$edges[i, j, t], one$edges[i, j])
    }
    expect_identical(pth[2, 1, t]$tau, taus[t])
  }
  # The all-ones fits do not depend on tau; tau = Inf releases nothing.
  expect_identical(pth[2, 2, 1]$omega_l1, pth[2, 2, 3]$omega_l1)
  expect_identical(pth[2, 2, 3]$omega, pth[2, 2, 3]$omega_l1)
  expect_identical(coef(pth, 2, 2, 3), pth[2, 2, 3]$omega)
  expect_error(pth[1, 1, 4], "`t` must be one index into the tau grid \\(1..3\\)")
  for (case in list(list(c(0.1, NA), "`tau` must be a non-empty numeric vector"),
                    list(numeric(0), "`tau` must be a non-empty numeric vector"),
                    list("0.1", "`tau` must be a non-empty numeric vector"),
                    list(c(0.1, 0.1), "`tau` lists the same level twice"))) {
    expect_error(vorn_path(x, lambda1 = 0.3, lambda2 = 0.1, tau = case[[1]]), case[[2]])
  }
  # vorn_fit still takes one level.
  expect_error(vorn_fit(x, 0.3, 0.1, tau = c(0.1, 0.2)), "`tau` must be one number")
})


test_that("the tau levels share one native call: threads, futures and an early stop", {
  taus <- c(0.1, 0.5)
  # The default grid stops inside its third row; every level keeps two
  # rows (some of these small fits end at a limit: warnings).
  y <- simulate_groups(n = c(8, 8), p = 12, seed = 4)
  for (threads in c(1L, 3L)) {
    expect_message(pth <- suppressWarnings(vorn_path(y, tau = taus, nlambda1 = 6,
                                                     nlambda2 = 3, lambda_min_ratio = 0.01,
                                                     threads = threads)),
                   "stopped the grid")
    expect_length(pth$lambda1, 2L)
    for (t in seq_along(taus)) {
      one <- suppressWarnings(vorn_path(y, lambda1 = pth$lambda1, lambda2 = pth$lambda2,
                                        tau = taus[t], threads = 1L))
      for (g in seq_along(one$fits)) {
        f <- pth$fits[[(t - 1L) * length(one$fits) + g]]
        expect_identical(f$omega, one$fits[[g]]$omega)
        expect_identical(f$omega_l1, one$fits[[g]]$omega_l1)
        expect_identical(f$convergence, one$fits[[g]]$convergence)
      }
    }
  }
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  par <- vorn_path(x, lambda1 = c(0.5, 0.2), lambda2 = c(0.1, 0.02), tau = taus,
                   parallel = TRUE)
  for (t in seq_along(taus)) {
    one <- vorn_path(x, lambda1 = c(0.5, 0.2), lambda2 = c(0.1, 0.02), tau = taus[t],
                     parallel = TRUE)
    for (g in 1:4) {
      expect_identical(par$fits[[(t - 1L) * 4L + g]]$omega, one$fits[[g]]$omega)
      expect_identical(par$fits[[(t - 1L) * 4L + g]]$sigma_l1, one$fits[[g]]$sigma_l1)
    }
    expect_identical(par$convergence$sweeps[(t - 1L) * 4L + 1:4], one$convergence$sweeps)
  }
})
test_that("every criterion chooses over the tau axis", {
  taus <- c(0.01, 0.1, Inf)
  pth <- vorn_path(x, lambda1 = c(0.5, 0.2, 0.05), lambda2 = c(0.1, 0.02), tau = taus)
  for (criterion in c("ebic", "bic", "aic", "cv")) {
    set.seed(2)
    sel <- suppressWarnings(vorn_select(pth, criterion, folds = 3))$selection
    expect_identical(dim(sel$values), c(3L, 2L, 3L))
    idx <- sel$index
    expect_identical(names(idx), c("i", "j", "t"))
    # The chosen point holds the smallest value over all three axes.
    expect_lte(sel$values[idx[["i"]], idx[["j"]], idx[["t"]]],
               min(sel$values) * (1 + 1e-8) + 1e-8, label = criterion)
  }
  # The information criteria at one tau level equal those of the path
  # fitted at that level alone.
  one <- vorn_path(x, lambda1 = c(0.5, 0.2, 0.05), lambda2 = c(0.1, 0.02), tau = 0.1)
  expect_identical(suppressWarnings(vorn_select(pth, "bic"))$selection$values[, , 2],
                   suppressWarnings(vorn_select(one, "bic"))$selection$values)
})

test_that("print and summary show the grid with edges per group and shared edges", {
  pth <- vorn_path(x, lambda1 = c(0.5, 0.2), lambda2 = c(0.1, 0.02), tau = c(0.01, 0.1))
  tab <- summary(pth)$table
  expect_identical(names(tab), c("i", "j", "t", "lambda1", "lambda2", "tau",
                                 "group1", "group2", "shared"))
  expect_identical(nrow(tab), 8L)
  for (g in seq_len(8)) {
    f <- pth$fits[[g]]
    expect_identical(tab$group1[g], as.double(nrow(f$edges[[1]])))
    expect_identical(tab$group2[g], as.double(nrow(f$edges[[2]])))
    common <- merge(as.data.frame(f$edges[[1]]), as.data.frame(f$edges[[2]]))
    expect_identical(tab$shared[g], as.double(nrow(common)))
    expect_identical(tab$tau[g], f$tau)
  }
  out <- capture.output(print(pth))
  expect_match(out[1], "Vorn path: 2 x 2 x 2 grid points, 2 groups, 5 variables, 2 tau levels")
  expect_true(any(grepl("group1 +group2 +shared", out)))
  expect_identical(length(out), 2L + 1L + 8L)
  out <- capture.output(print(summary(pth)))
  expect_true(any(grepl("tau +0.01 0.10", out)))
  # One tau level: no t or tau columns.
  one <- vorn_path(x, lambda1 = c(0.5, 0.2), lambda2 = 0.1, tau = 0.05)
  expect_identical(names(summary(one)$table),
                   c("i", "j", "lambda1", "lambda2", "group1", "group2", "shared"))
  expect_output(print(one), "tau = 0.05")
})

test_that("standardize = TRUE fits the correlations, whatever the variables' scales", {
  scales <- c(1, 10, 0.01, 3, 1e3)
  scaled <- lapply(x, function(m) sweep(m, 2L, scales, `*`))
  a <- vorn_fit(x, 0.3, 0.1, tau = 0.05, standardize = TRUE)
  b <- vorn_fit(scaled, 0.3, 0.1, tau = 0.05, standardize = TRUE)
  expect_equal(a$omega, b$omega, tolerance = 1e-10)
  r <- lapply(covariances(x), stats::cov2cor)
  d <- vorn_fit(r, 0.3, 0.1, tau = 0.05, covariance = TRUE)
  expect_equal(unname(a$omega), unname(d$omega), tolerance = 1e-10)
  # Covariances given directly are scaled too.
  e <- vorn_fit(covariances(scaled), 0.3, 0.1, tau = 0.05, covariance = TRUE,
                standardize = TRUE)
  expect_equal(unname(e$omega), unname(d$omega), tolerance = 1e-10)
  expect_true(a$standardize)
  pa <- vorn_path(x, lambda1 = c(0.5, 0.3), lambda2 = 0.1, tau = 0.05, standardize = TRUE)
  pb <- vorn_path(scaled, lambda1 = c(0.5, 0.3), lambda2 = 0.1, tau = 0.05, standardize = TRUE)
  expect_equal(pa[2, 1]$omega, pb[2, 1]$omega, tolerance = 1e-10)
  expect_output(print(pa), "fitted on correlations")
  # Cross-validation refits on correlations and scales the held-out data
  # by the training deviations, so it too ignores the variables' scales.
  set.seed(5)
  ca <- suppressWarnings(vorn_select(pa, "cv", folds = 3))$selection$values
  set.seed(5)
  cb <- suppressWarnings(vorn_select(pb, "cv", folds = 3))$selection$values
  expect_equal(ca, cb, tolerance = 1e-8)
  expect_identical(vorn_screen(scaled, 0.3, 0.1, standardize = TRUE)$keep,
                   vorn_screen(x, 0.3, 0.1, standardize = TRUE)$keep)
  for (call in list(quote(vorn_fit(x, 0.3, 0.1, tau = 0.05, standardize = NA)),
                    quote(vorn_path(x, tau = 0.05, standardize = "yes")),
                    quote(vorn_screen(x, 0.3, 0.1, standardize = 1)))) {
    expect_error(eval(call), "`standardize` must be TRUE or FALSE")
  }
})
