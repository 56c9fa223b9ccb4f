x <- simulate_groups(n = c(80, 70), p = 6, seed = 6)
fit <- vorn_fit(x, 0.15, 0.05, 0.05)

test_that("sparse precision matrices keep the diagonal and the edges", {
  skip_if_not_installed("Matrix")
  # A residue below edge_tol in an entry the penalty holds at zero.
  f <- fit
  f$omega[[1]][1, 6] <- f$omega[[1]][6, 1] <- 1e-9
  sp <- coef(f, sparse = TRUE)
  expect_named(sp, f$groups)
  for (k in 1:2) {
    expect_s4_class(sp[[k]], "dgCMatrix")
    dense <- as.matrix(sp[[k]])
    keep <- dense != 0
    expect_identical(unname(keep[upper.tri(keep)]),
                     unname(Vorn:::edge_pattern(f$omega[[k]], f$edge_tol)[upper.tri(keep)]))
    expect_true(all(diag(keep)))
    expect_identical(dense[keep], f$omega[[k]][keep])
    expect_identical(dimnames(dense), dimnames(f$omega[[k]]))
    expect_identical(Matrix::nnzero(sp[[k]]),
                     6L + 2L * nrow(Vorn:::edge_sets(f$omega, f$edge_tol)[[k]]))
  }
  expect_identical(as.matrix(sp[[1]])[1, 6], 0)
  expect_identical(coef(fit), fit$omega)
  expect_error(coef(fit, sparse = NA), "`sparse` must be TRUE or FALSE")
  pth <- vorn_path(x, lambda1 = c(0.3, 0.15), lambda2 = 0.05, tau = 0.05)
  expect_identical(coef(pth, 2, sparse = TRUE)[[2]],
                   coef(pth[2, 1], sparse = TRUE)[[2]])
})

test_that("partial correlations match the regression formula on three variables", {
  # For a p = 3 fit every pair is an edge at a small lambda1; the partial
  # correlation of 1 and 2 given 3 follows from the fitted covariance.
  f3 <- vorn_fit(lapply(x, function(m) m[, 1:3]), 0.001, 0, tau = Inf)
  pc <- vorn_partial_cor(f3)
  for (k in 1:2) {
    r <- cov2cor(f3$sigma[[k]])
    expected <- (r[1, 2] - r[1, 3] * r[2, 3]) / sqrt((1 - r[1, 3]^2) * (1 - r[2, 3]^2))
    expect_equal(pc[[k]][1, 2], expected, tolerance = 1e-8)
    expect_identical(unname(diag(pc[[k]])), rep(1, 3))
    expect_true(isSymmetric(pc[[k]]))
  }
  # Off the edges the partial correlation is zero.
  pc <- vorn_partial_cor(fit)
  for (k in 1:2) {
    off <- !Vorn:::edge_pattern(fit$omega[[k]], fit$edge_tol) & upper.tri(pc[[k]])
    expect_true(all(pc[[k]][off] == 0))
  }
})

test_that("the edge table lists every group's edges with their entries", {
  e <- vorn_edges(fit)
  expect_identical(names(e), c("group", "from", "to", "weight", "partial_cor", "shared"))
  expect_identical(nrow(e), sum(vapply(fit$edges, nrow, 1L)))
  pc <- vorn_partial_cor(fit)
  both <- Reduce(intersect, lapply(split(e, e$group),
                                   function(d) paste(d$from, d$to)))
  for (r in seq_len(nrow(e))) {
    k <- match(e$group[r], fit$groups)
    expect_identical(e$weight[r], fit$omega[[k]][e$from[r], e$to[r]])
    expect_equal(e$partial_cor[r], pc[[k]][e$from[r], e$to[r]], tolerance = 1e-15)
    expect_identical(e$shared[r], paste(e$from[r], e$to[r]) %in% both)
  }
  expect_true(any(e$shared) && any(!e$shared))
  # The all-ones fit and an empty one.
  expect_identical(nrow(vorn_edges(fit, "all-ones")), sum(vapply(fit$edges_l1, nrow, 1L)))
  empty <- vorn_edges(vorn_fit(x, 10, 0, 0.05))
  expect_identical(nrow(empty), 0L)
  expect_identical(names(empty), names(e))
  expect_error(vorn_edges(list()), "`fit` must be a vorn fit")
  expect_error(vorn_partial_cor(fit, "both"), "`type` must be")
})

test_that("igraph graphs carry the edges and the plot's layout attributes", {
  skip_if_not_installed("igraph")
  set.seed(9)
  gs <- as_igraph(fit)
  set.seed(9)
  pdf(NULL)
  layout <- plot(fit)
  dev.off()
  expect_named(gs, fit$groups)
  e <- vorn_edges(fit)
  for (k in 1:2) {
    g <- gs[[k]]
    expect_equal(igraph::vcount(g), 6)
    expect_equal(igraph::ecount(g), nrow(fit$edges[[k]]))
    expect_identical(cbind(igraph::V(g)$x, igraph::V(g)$y), layout)
    expect_identical(igraph::V(g)$name, fit$vars)
    d <- e[e$group == fit$groups[k], ]
    ends <- igraph::ends(g, igraph::E(g))
    o <- order(match(ends[, 1], fit$vars), match(ends[, 2], fit$vars))
    expect_identical(ends[o, 1], d$from)
    expect_equal(igraph::E(g)$partial_cor[o], d$partial_cor, tolerance = 1e-15)
    expect_identical(igraph::E(g)$weight, abs(igraph::E(g)$partial_cor))
    expect_identical(igraph::E(g)$color[o],
                     ifelse(d$shared, "grey25", "firebrick"))
  }
  # Above 40 variables the plot leaves out those without edges, and so do
  # the graphs, at the plot's positions.
  set.seed(2)
  wide <- lapply(1:2, function(k) matrix(rnorm(80 * 45), 80))
  sparse_fit <- vorn_fit(wide, 0.5, 0.05, 0.05)
  with_edges <- which(rowSums(Reduce(`|`, lapply(sparse_fit$omega, Vorn:::edge_pattern,
                                                edge_tol = sparse_fit$edge_tol))) > 0)
  expect_true(length(with_edges) > 0 && length(with_edges) < 45)
  set.seed(4)
  gw <- as_igraph(sparse_fit)
  set.seed(4)
  pdf(NULL)
  lw <- plot(sparse_fit)
  dev.off()
  expect_identical(igraph::V(gw[[1]])$name, sparse_fit$vars[with_edges])
  expect_identical(cbind(igraph::V(gw[[2]])$x, igraph::V(gw[[2]])$y), lw[with_edges, ])
  expect_equal(igraph::vcount(as_igraph(sparse_fit, drop_isolated = FALSE)[[1]]), 45)
  expect_error(as_igraph(sparse_fit, drop_isolated = NA), "`drop_isolated` must be TRUE or FALSE")
  fixed <- matrix(seq_len(12), 6)
  expect_identical(igraph::graph_attr(as_igraph(fit, layout = fixed)[[1]], "layout"), fixed)
  expect_error(as_igraph(fit, layout = matrix(1, 5, 2)), "`layout` must be a 6 x 2 matrix")
  expect_error(as_igraph(fit, shared_col = "nocolour"), "`shared_col` must be one colour")
  expect_error(as_igraph(fit, labels = letters[1:3]), "`labels` must be NULL, NA or one label")
})
