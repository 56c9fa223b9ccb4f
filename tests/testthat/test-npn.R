test_that("normal scores on hand-worked columns", {
  # Ranks 4, 1, 2.5, 2.5 over n + 1 = 5: qnorm(0.8), qnorm(0.2), 0, 0, whose
  # standard deviation is qnorm(0.8) sqrt(2/3).
  x <- cbind(a = c(3, 1, 2, 2))
  expect_equal(vorn_npn(x), cbind(a = c(1, -1, 0, 0) * sqrt(1.5)), tolerance = 1e-15)
  # Truncated at 0.25: probabilities 0.75, 0.25, 0.5, 0.75 give a (1, -1, 0, 1)
  # with a = qnorm(0.75), whose standard deviation is a sqrt(11/12).
  x <- cbind(c(4, 1, 2, 3))
  expect_equal(vorn_npn(x, "truncation", thresh = 0.25),
               cbind(c(1, -1, 0, 1) / sqrt(11 / 12)), tolerance = 1e-15)
  # Kendall's tau of 1:4 and (1, 3, 2, 4): five concordant pairs of six, one
  # discordant, tau = 2/3 and sin(pi/3) = sqrt(3)/2.
  r <- vorn_npn(cbind(u = 1:4, v = c(1, 3, 2, 4)), "skeptic")
  expect_equal(r, matrix(c(1, sqrt(3) / 2, sqrt(3) / 2, 1), 2,
                         dimnames = list(c("u", "v"), c("u", "v"))), tolerance = 1e-15)
})

test_that("the transforms agree with huge.npn and ignore monotone maps", {
  skip_if_not_installed("huge")
  set.seed(4)
  x <- list(a = matrix(rexp(80 * 5), 80), b = matrix(rnorm(120 * 5)^3, 120))
  for (method in c("shrinkage", "truncation")) {
    z <- vorn_npn(x, method)
    expect_named(z, c("a", "b"))
    for (k in 1:2) {
      ref <- huge::huge.npn(x[[k]], npn.func = method, verbose = FALSE)
      expect_equal(z[[k]], ref, tolerance = 1e-12, label = paste(method, k))
    }
  }
  s <- vorn_npn(x, "skeptic", rank = "spearman")
  for (k in 1:2) {
    expect_equal(unname(s[[k]]), huge::huge.npn(x[[k]], npn.func = "skeptic", verbose = FALSE),
                 tolerance = 1e-12, label = paste("skeptic", k))
  }
  # Only the ranks matter: an increasing map of every column changes nothing.
  for (method in c("shrinkage", "truncation", "skeptic")) {
    expect_identical(vorn_npn(lapply(x, function(m) exp(m / 3)), method),
                     vorn_npn(x, method), label = method)
  }
  s <- vorn_npn(x, "skeptic")
  expect_true(isSymmetric(s$b))
  expect_identical(unname(diag(s$b)), rep(1, 5))
})

test_that("the library's ranks give R's own transforms, ties included", {
  # The definitions the package used before the library counted the ranks:
  # R's rank, qnorm and sd, and cor(method = "kendall"), O(n^2) per pair.
  scores <- function(m, method) {
    n <- nrow(m)
    r <- apply(m, 2L, rank)
    u <- if (method == "shrinkage") r / (n + 1) else {
      d <- 1 / (4 * n^0.25 * sqrt(pi * log(n)))
      pmin(pmax(r / n, d), 1 - d)
    }
    z <- stats::qnorm(u)
    sweep(z, 2L, apply(z, 2L, stats::sd), "/")
  }
  set.seed(11)
  for (levels in c(0, 3, 12)) {
    x <- matrix(rnorm(90 * 6), 90)
    if (levels > 0) x <- floor(x * levels / 3)
    x[, 1] <- seq_len(90) %% 7  # long runs of ties in one column
    for (method in c("shrinkage", "truncation")) {
      expect_identical(unname(vorn_npn(x, method, threads = 3)), unname(scores(x, method)),
                       label = paste(method, levels))
    }
    tau <- stats::cor(x, method = "kendall")
    expect_identical(unname(vorn_npn(x, "skeptic", threads = 2)),
                     unname(`diag<-`(sin(pi / 2 * tau), 1)), label = paste("kendall", levels))
    rho <- stats::cor(x, method = "spearman")
    expect_equal(unname(vorn_npn(x, "skeptic", rank = "spearman", threads = 2)),
                 unname(`diag<-`(2 * sin(pi / 6 * rho), 1)), tolerance = 1e-15,
                 label = paste("spearman", levels))
  }
})

test_that("ties leave every column with unit standard deviation", {
  x <- cbind(c(1, 1, 1, 2, 3, 3), c(6, 5, 4, 3, 2, 1), c(2, 2, 2, 2, 2, 3))
  for (method in c("shrinkage", "truncation")) {
    expect_equal(apply(vorn_npn(x, method), 2, sd), rep(1, 3), label = method)
  }
})

test_that("the fits accept the transforms", {
  x <- simulate_groups(n = c(60, 50), p = 5, seed = 8)
  x[[2]] <- exp(x[[2]])
  z <- vorn_npn(x)
  expect_identical(vorn_fit(x, 0.2, 0.05, 0.05, transform = "npn")$omega,
                   vorn_fit(z, 0.2, 0.05, 0.05)$omega)
  pth <- vorn_path(x, lambda1 = c(0.3, 0.1), lambda2 = 0.05, tau = 0.05,
                   transform = "npn")
  expect_identical(pth$data, lapply(z, as.matrix))
  expect_identical(pth$fits[[2]]$omega,
                   vorn_path(z, lambda1 = c(0.3, 0.1), lambda2 = 0.05, tau = 0.05)$fits[[2]]$omega)
  r <- vorn_npn(x, "skeptic")
  fit <- vorn_fit(r, 0.2, 0.05, 0.05, covariance = TRUE)
  expect_s3_class(fit, "vorn")
  expect_s3_class(vorn_path(r, lambda1 = c(0.3, 0.1), lambda2 = 0.05, tau = 0.05,
                            covariance = TRUE), "vorn_path")
})

test_that("vorn_npn and transform explain what they cannot do", {
  x <- simulate_groups(n = c(30, 30), p = 4, seed = 1)
  cases <- list(
    list(quote(vorn_npn(x, "ranks")), "`method` must be one of"),
    list(quote(vorn_npn(x, thresh = 0.1)), "`thresh` applies to method = \"truncation\""),
    list(quote(vorn_npn(x, "truncation", thresh = 0.5)), "`thresh` must be one number in"),
    list(quote(vorn_npn(x, "truncation", thresh = NA)), "`thresh` must be one number in"),
    list(quote(vorn_npn(x, "skeptic", rank = "pearson")), "`rank` must be \"kendall\" or \"spearman\""),
    list(quote(vorn_npn(x, rank = "spearman")), "`rank` applies to method = \"skeptic\""),
    list(quote(vorn_npn(x, "skeptic", threads = 0)), "threads"),
    list(quote(vorn_npn(list())), "`x` must be a data matrix or a list"),
    list(quote(vorn_npn("a")), "`x` must be a data matrix or a list"),
    list(quote(vorn_npn(list(x[[1]], cbind(1:3, 1)))), "variable 2 is constant in `x\\[\\[2\\]\\]`"),
    list(quote(vorn_npn(list(x[[1]], x[[2]][1, , drop = FALSE]))), "fewer than two observations"),
    list(quote(vorn_npn(list(replace(x[[1]], 3, NA)))), "`x\\[\\[1\\]\\]` contains NA"),
    list(quote(vorn_fit(x, 0.2, 0.05, 0.05, transform = "log")), "`transform` must be \"none\" or \"npn\""),
    list(quote(vorn_path(x, tau = 0.05, transform = NA)), "`transform` must be \"none\" or \"npn\""),
    list(quote(vorn_fit(covariances(x), 0.2, 0.05, 0.05, covariance = TRUE,
                        transform = "npn")), "needs data matrices")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})
