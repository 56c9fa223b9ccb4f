x <- simulate_groups(n = c(40, 30, 50), p = 6, seed = 4)
s <- covariances(x)
p <- 6L

test_that("vorn_screen passes half the levels and symmetrises the lower triangle", {
  for (rule in c("subset", "sorted")) {
    routine <- if (rule == "subset") Vorn:::C_screen_complete_new else Vorn:::C_screen_complete
    raw <- .C(routine, screen_ind = integer(p * p), sample_cov = row_major(s),
              lambda1 = 0.15, lambda2 = 0.05, graph_weights = rep(1, 3),
              nvar = p, ngraph = 3L)$screen_ind
    lower <- matrix(raw, p, p, byrow = TRUE) == 1L
    expect_false(any(lower[upper.tri(lower)]))
    got <- vorn_screen(x, lambda1 = 0.3, lambda2 = 0.1, rule = rule)
    expect_identical(unname(got$keep), lower | t(lower))
    expect_identical(rownames(got$keep), colnames(x[[1]]))
  }
})

test_that("no edge of the all-ones fit joins two screened components", {
  for (lambda1 in c(0.2, 0.35, 0.5)) {
    scr <- vorn_screen(x, lambda1, 0.1)
    fit <- vorn_fit(x, lambda1, 0.1, tau = 0.01, split = FALSE)
    for (k in 1:3) {
      e <- fit$edges_l1[[k]]
      expect_identical(unname(scr$components[e[, 1]]), unname(scr$components[e[, 2]]))
    }
  }
  # Large levels screen every pair out: p singleton components.
  none <- vorn_screen(x, 10, 10)
  expect_identical(none$ncomponents, p)
  expect_identical(unname(none$components), seq_len(p))
})

test_that("components are the connected parts of the kept pairs", {
  adj <- matrix(FALSE, 5, 5)
  adj[1, 3] <- adj[3, 1] <- adj[3, 5] <- adj[5, 3] <- TRUE
  expect_identical(Vorn:::components(adj), c(1L, 2L, 1L, 3L, 1L))
})
