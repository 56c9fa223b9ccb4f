# Reproductions of four faults a hostile-input trial found, one table each:
# data scale, tiny and huge variances, memory limits, the skeptic. Each row
# runs the reproduction and checks what the user must get.

set.seed(1)
unit <- lapply(1:2, function(k) matrix(rnorm(1000), 200))
scaled <- function(c, x = unit) lapply(x, "*", c)
relative <- function(a, b) max(abs(a - b)) / max(abs(b))
inverse_error <- function(f) {
  max(vapply(seq_along(f$omega), function(k) {
    max(abs(f$omega[[k]] %*% f$sigma[[k]] - diag(nrow(f$omega[[k]]))))
  }, 0))
}

test_that("data x c at levels x c^2 and tau / c^2 fit to the unit fit's Omega / c^2", {
  fit_at <- function(c, split) {
    vorn_fit(scaled(c), 0.2 * c^2, 0.1 * c^2, tau = 0.05 / c^2, split = split)
  }
  for (split in c(TRUE, FALSE)) {
    ref <- fit_at(1, split)
    # Powers of two: the very same fit, sweep for sweep.
    for (c in c(2^-450, 2^-1, 2^300)) {
      f <- fit_at(c, split)
      expect_identical(lapply(f$omega, function(m) unname(m * c^2)), lapply(ref$omega, unname))
      expect_identical(lapply(f$sigma_l1, function(m) unname(m / c^2)),
                       lapply(ref$sigma_l1, unname))
      expect_identical(f$convergence, ref$convergence)
    }
    # Any other c whose square is a normal number: another sequence of
    # iterates, the same fit to its tolerance.
    for (c in c(1e-150, 1e-5, 3, 1e6, 1e150)) {
      f <- fit_at(c, split)
      for (k in 1:2) {
        expect_lt(relative(f$omega[[k]] * c^2, ref$omega[[k]]), 1e-4)
        expect_lt(relative(f$sigma[[k]] / c^2, ref$sigma[[k]]), 1e-4)
      }
    }
  }
})

test_that("the reported large-scale fit converges to the true optimum", {
  # Levels not scaled: nearly unpenalised, a well-conditioned problem.
  f <- vorn_fit(scaled(1e6), 0.2, 0.1, tau = Inf)
  expect_identical(f$convergence$limit, "none")
  expect_gt(min(eigen(f$omega[[1]], symmetric = TRUE)$values), 0)
  expect_lt(inverse_error(f), 1e-10)
  ref <- vorn_fit(unit, 0.2e-12, 0.1e-12, tau = Inf)
  expect_lt(relative(f$omega[[1]] * 1e12, ref$omega[[1]]), 1e-6)
})

test_that("a default path of data x c is the unit path scaled, split or not", {
  ref <- vorn_path(unit, tau = 0.05, nlambda1 = 4, nlambda2 = 2)
  for (split in c(TRUE, FALSE)) {
    base <- vorn_path(unit, tau = 0.05, nlambda1 = 4, nlambda2 = 2, split = split)
    for (c in c(2^-300, 1e-150, 1e4, 1e8, 1e150)) {
      pth <- vorn_path(scaled(c), tau = 0.05 / c^2, nlambda1 = 4, nlambda2 = 2,
                       split = split)
      expect_equal(pth$lambda1 / c^2, base$lambda1)
      worst <- max(vapply(seq_along(base$fits), function(g) {
        relative(pth$fits[[g]]$omega[[2]] * c^2, base$fits[[g]]$omega[[2]])
      }, 0))
      if (log2(c) == round(log2(c))) expect_identical(worst, 0) else expect_lt(worst, 1e-3)
    }
    expect_lt(max(vapply(seq_along(ref$fits), function(g) {
      relative(base$fits[[g]]$omega[[1]], ref$fits[[g]]$omega[[1]])
    }, 0)), 1e-3)
  }
})

test_that("tiny or huge variances fit correctly or stop naming the variable", {
  one_column <- function(c) {
    x <- unit
    x[[2]][, 3] <- x[[2]][, 3] * c
    x
  }
  # Variable 4 of group 1 uncorrelated with the others, of variance v.
  variance_of_v4 <- function(v) {
    s <- lapply(unit, stats::cov)
    s[[1]][4, ] <- s[[1]][, 4] <- 0
    s[[1]][4, 4] <- v
    s
  }
  rows <- list(
    list("all data x 1e-160, split", function() vorn_fit(scaled(1e-160), 0.2, 0.1, 0.05), "'V1'.*small"),
    list("all data x 1e-160, unsplit", function() vorn_fit(scaled(1e-160), 0.2, 0.1, 0.05, split = FALSE), "'V1'.*small"),
    list("one column x 1e-160", function() vorn_fit(one_column(1e-160), 0.2, 0.1, 0.05), "'V3' of group 2.*small"),
    list("one column x 1e-160, path", function() vorn_path(one_column(1e-160), tau = 0.05), "'V3' of group 2"),
    list("covariance with a subnormal variance", function() {
      vorn_fit(variance_of_v4(1e-315), 0.2, 0.1, 0.05, covariance = TRUE)
    }, "'V4' of group 1.*small"),
    list("covariance with a variance of 6e307", function() {
      vorn_fit(variance_of_v4(6e307), 0.2, 0.1, 0.05, covariance = TRUE)
    }, "'V4' of group 1.*large")
  )
  for (row in rows) expect_error(row[[2]](), row[[3]], info = row[[1]])
  # Variances of 1e-300 and of 1 in one fit: the precision of 1e300 is right.
  x <- one_column(1e-150)
  for (split in c(TRUE, FALSE)) {
    f <- vorn_fit(x, 0.2, 0.1, 0.05, split = split)
    v <- diag(stats::cov(x[[2]])) * 199 / 200
    expect_lt(abs(f$omega[[2]][3, 3] * v[3] - 1), 0.1)
    expect_lt(max(abs(f$omega[[2]] %*% f$sigma[[2]] - diag(5))), 1e-8)
  }
})

test_that("a fit under a memory limit ends with a result or a clean error", {
  skip_on_cran()
  skip_if_not(nzchar(Sys.which("timeout")) && .Platform$OS.type == "unix")
  lib <- dirname(system.file(package = "Vorn"))
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("library(Vorn, lib.loc = '%s')", lib),
               "set.seed(1); x <- lapply(1:3, function(k) matrix(rnorm(200 * 2000), 200))",
               "r <- tryCatch({vorn_fit(x, 0.9, 0.1, tau = 0.05, threads = 4); 'result'},",
               "  error = function(e) 'error')",
               "cat(r, '\\n')"), script)
  # 500 MB: enough for the data, too little for the fit's scratch.
  status <- system2("sh", c("-c", shQuote(sprintf(
    "ulimit -v 512000; OPENBLAS_NUM_THREADS=1 timeout 60 '%s' --vanilla '%s'",
    file.path(R.home("bin"), "Rscript"), script))), stdout = TRUE, stderr = TRUE)
  expect_null(attr(status, "status"))  # 124 from timeout: it hung
  expect_true(any(grepl("^(result|error)", status)), info = paste(status, collapse = "\n"))
})

test_that("the skeptic of few observations is a covariance the fit accepts", {
  set.seed(3)
  x <- lapply(1:2, function(k) matrix(rnorm(15 * 30), 15))
  raw <- Vorn:::npn_skeptic(x[[1]], "kendall", 1L)
  expect_lt(min(eigen(raw, symmetric = TRUE)$values), -0.1)  # the fault's input
  r <- vorn_npn(x, "skeptic")
  # The projection onto the positive semi-definite cone: r PSD, r - raw PSD
  # and r (r - raw) = 0.
  expect_gt(min(eigen(r[[1]], symmetric = TRUE)$values), -1e-12)
  expect_gt(min(eigen(r[[1]] - raw, symmetric = TRUE)$values), -1e-12)
  expect_lt(max(abs(r[[1]] %*% (r[[1]] - raw))), 1e-12)
  expect_identical(dimnames(r[[1]]), dimnames(raw))
  f <- vorn_fit(r, 0.2, 0.05, tau = 0.05, covariance = TRUE)
  expect_lt(inverse_error(f), 1e-8)
  # A skeptic that is positive semi-definite is returned as it is.
  y <- lapply(1:2, function(k) matrix(rnorm(200 * 5), 200))
  expect_identical(vorn_npn(y, "skeptic")[[1]], Vorn:::npn_skeptic(y[[1]], "kendall", 1L))
})
