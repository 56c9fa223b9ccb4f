# Groups whose true networks are chains inside blocks of four variables, with
# enough observations that the screening separates the blocks.
block_groups <- function(p = 20, n = c(300, 250, 280), seed = 1) {
  set.seed(seed)
  om <- diag(p)
  for (b in seq(1, p, by = 4)) {
    for (i in b:(min(b + 3, p) - 1)) om[i, i + 1] <- om[i + 1, i] <- 0.45
  }
  lapply(seq_along(n), function(k) {
    o <- om
    if (k == 2) o[1, 3] <- o[3, 1] <- 0.3
    x <- matrix(rnorm(n[k] * p), n[k], p) %*% chol(solve(o))
    colnames(x) <- paste0("v", seq_len(p))
    x
  })
}

test_that("the split fit agrees with the unsplit fit", {
  x <- block_groups()
  s <- covariances(x)
  for (lambda1 in c(0.3, 0.5)) {
    split <- vorn_fit(x, lambda1, 0.1, tau = 0.1, tol = 1e-7)
    whole <- vorn_fit(x, lambda1, 0.1, tau = 0.1, tol = 1e-7, split = FALSE)
    comp <- split$components
    expect_gt(max(comp), 2L)
    expect_identical(unname(comp), vorn_screen(x, lambda1, 0.1)$components |> unname())
    # The truncation compares entries with tau; no entry is near it here, so
    # both fits release the same terms.
    expect_gt(min(abs(abs(unlist(whole$omega_l1)) - 0.1)), 1e-3)
    for (part in c("omega", "sigma", "omega_l1", "sigma_l1")) {
      expect_equal(split[[part]], whole[[part]], tolerance = 1e-5, label = part)
    }
    cross <- outer(comp, comp, "!=")
    for (k in 1:3) {
      expect_true(all(split$omega_l1[[k]][cross] == 0))
      expect_true(all(split$omega[[k]][cross] == 0))
      expect_equal(unname(split$omega[[k]] %*% split$sigma[[k]]), diag(20),
                   tolerance = 1e-8)
      # Singletons in closed form.
      single <- which(tabulate(comp)[comp] == 1L)
      expect_identical(unname(diag(split$omega[[k]])[single]), unname(1 / diag(s[[k]])[single]))
      expect_identical(unname(diag(split$sigma_l1[[k]])[single]), unname(diag(s[[k]])[single]))
    }
    expect_identical(dimnames(split$omega[[1]]), dimnames(whole$omega[[1]]))
    expect_named(split$omega, names(whole$omega))
  }
})

test_that("five groups split exactly as well", {
  # The subset-sum screening tests every subset of the groups, also beyond
  # four, so the split stays exact.
  x <- block_groups(p = 12, n = c(300, 250, 280, 260, 290))
  split <- vorn_fit(x, 0.5, 0.1, tau = 0.1, tol = 1e-7)
  whole <- vorn_fit(x, 0.5, 0.1, tau = 0.1, tol = 1e-7, split = FALSE)
  expect_gt(max(split$components), 2L)
  expect_gt(min(abs(abs(unlist(whole$omega_l1)) - 0.1)), 1e-3)
  for (part in c("omega", "omega_l1")) {
    expect_equal(split[[part]], whole[[part]], tolerance = 1e-5, label = part)
  }
})

test_that("a split fit, one component or split = FALSE is one native call", {
  x <- block_groups()
  # At a small level the screening keeps one component: the split path
  # falls back to the ordinary fit.
  low <- vorn_fit(x, 0.05, 0.01, tau = 0.05)
  expect_null(low$components)
  expect_identical(low$omega, vorn_fit(x, 0.05, 0.01, tau = 0.05, split = FALSE)$omega)
  n_split <- count_native_calls(vorn_fit(x, 0.5, 0.1, tau = 0.1))
  n_whole <- count_native_calls(vorn_fit(x, 0.5, 0.1, tau = 0.1, split = FALSE))
  expect_identical(n_whole, 1L)
  # Screening, the components' fits and the assembly happen in the library.
  expect_identical(n_split, 1L)
})

test_that("split is off by default, and refused, where it would not be exact", {
  x <- block_groups(p = 8)
  chain <- vorn_fit(x, 0.5, 0.1, tau = 0.1, pairs = "chain")
  expect_null(chain$components)
  expect_error(vorn_fit(x, 0.5, 0.1, tau = 0.1, pairs = "chain", split = TRUE),
               "`split = TRUE` needs an exact block split.*pairs = \"complete\"")
  expect_error(vorn_fit(x, 0.5, 0.1, tau = -1, split = TRUE), "tau < 0")
  expect_error(vorn_fit(x, 0.5, 0.1, tau = 0.1, split = NA), "`split` must be TRUE or FALSE")
  # A complete pair list given as a matrix counts as complete.
  mat <- vorn_fit(block_groups(), 0.5, 0.1, tau = 0.1,
                  pairs = cbind(c(2, 3, 3), c(1, 1, 2)))
  expect_false(is.null(mat$components))
})
