png_size <- function(draw, width = 900, height = 350) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = width, height = height)
  ok <- tryCatch({
    draw()
    TRUE
  }, finally = grDevices::dev.off())
  file.size(file)
}

x <- simulate_groups(n = c(60, 50), p = 6, seed = 7)

test_that("the network and heat-map plots of a fit write a PNG", {
  skip_if_not_installed("igraph")
  fit <- vorn_fit(x, 0.2, 0.05, tau = 0.05)
  expect_gt(png_size(function() plot(fit)), 1000)
  expect_gt(png_size(function() plot(fit, fit = "all-ones")), 1000)
  # The layout is shared by the panels and returned.
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  lay <- plot(fit)
  grDevices::dev.off()
  unlink(file)
  expect_identical(dim(lay), c(6L, 2L))
  expect_error(plot(fit, layout = matrix(0, 2, 2)), "`layout` must be a 6 x 2 matrix")
})

test_that("the heat map and the criterion plot of a path write a PNG", {
  fit <- vorn_fit(x, 0.2, 0.05, tau = 0.05)
  expect_gt(png_size(function() plot(fit, type = "heatmap")), 1000)
  pth <- vorn_path(x, lambda1 = c(0.6, 0.3, 0.1), lambda2 = c(0.1, 0.02), tau = 0.05)
  suppressWarnings({
    expect_gt(png_size(function() plot(pth, criterion = "bic")), 1000)
    sel <- vorn_select(pth, "aic")
    expect_gt(png_size(function() plot(pth, selection = sel)), 1000)
    row <- vorn_path(x, lambda1 = 0.3, lambda2 = c(0.1, 0.02), tau = 0.05)
    expect_gt(png_size(function() plot(row)), 1000)
  })
})

test_that("the heat map's scale is clipped, the network drops isolated variables", {
  skip_if_not_installed("igraph")
  # Variable 1 of the first group on a scale 100 times smaller: its
  # precision entries are 100 times larger than the rest.
  small <- x
  small[[1]][, 1] <- small[[1]][, 1] / 100
  fit <- vorn_fit(small, 0.2, 0.05, tau = 0.05)
  for (value in c("partial", "precision")) {
    expect_gt(png_size(function() plot(fit, type = "heatmap", value = value)), 1000)
  }
  expect_gt(png_size(function() plot(fit, type = "heatmap", clip = 1)), 1000)
  expect_error(plot(fit, type = "heatmap", clip = 0), "`clip` must be one number in \\(0, 1\\]")
  expect_error(plot(fit, type = "heatmap", value = "raw"), "`value` must be \"partial\" or \"precision\"")
  expect_error(plot(fit, type = "net"), "`type` must be \"graph\" or \"heatmap\"")
  # Two added independent variables have no edge in any group.
  set.seed(3)
  noisy <- lapply(x, function(m) cbind(m, z1 = rnorm(nrow(m)), z2 = rnorm(nrow(m))))
  sparse <- vorn_fit(noisy, 0.6, 0.05, tau = 0.05)
  isolated <- which(rowSums(Reduce(`|`, lapply(sparse$omega, Vorn:::edge_pattern, 1e-5))) == 0)
  expect_identical(unname(isolated), 7:8)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 350)
  lay <- plot(sparse, drop_isolated = TRUE)
  lay_all <- plot(sparse, drop_isolated = FALSE)
  grDevices::dev.off()
  unlink(file)
  expect_true(all(is.na(lay[isolated, ])))
  expect_true(all(is.finite(lay[-isolated, ])))
  expect_true(all(is.finite(lay_all)))
  expect_error(plot(sparse, drop_isolated = NA), "`drop_isolated` must be TRUE or FALSE")
  expect_error(plot(sparse, labels = c("a", "b")), "`labels` must be NULL, NA, TRUE, a number")
  expect_error(plot(sparse, drop_isolated = FALSE, layout = lay),
               "`layout` must give finite positions")
})

test_that("the criterion plot of a path with several tau levels writes a PNG", {
  pth <- vorn_path(x, lambda1 = c(0.6, 0.3, 0.1), lambda2 = c(0.1, 0.02),
                   tau = c(0.01, 0.1))
  expect_gt(png_size(function() suppressWarnings(plot(pth, criterion = "bic"))), 1000)
})

test_that("panels are arranged to be as large as the device allows", {
  cases <- list(
    list(n = 3, w = 7, h = 7, grid = c(2L, 2L)),     # the default square device
    list(n = 3, w = 16, h = 6, grid = c(1L, 3L)),    # wide: side by side
    list(n = 3, w = 4, h = 12, grid = c(3L, 1L)),    # tall: one above another
    list(n = 1, w = 5, h = 9, grid = c(1L, 1L)),
    list(n = 6, w = 9, h = 6, grid = c(2L, 3L)))
  for (cs in cases) {
    expect_identical(Vorn:::panel_grid(cs$n, cs$w, cs$h), cs$grid,
                     label = sprintf("%d panels on %g x %g", cs$n, cs$w, cs$h))
  }
  expect_identical(Vorn:::panel_cells(3, c(2L, 2L)), matrix(c(1L, 3L, 2L, 0L), 2L))
})

test_that("network labels: the best connected, none, a number of them or named ones", {
  vars <- c("a", "b", "c", "d")
  cases <- list(
    list(labels = NULL, text = vars, chosen = FALSE, count = NULL),
    list(labels = NA, text = rep(NA_character_, 4), chosen = FALSE, count = 0),
    list(labels = FALSE, text = rep(NA_character_, 4), chosen = FALSE, count = 0),
    list(labels = TRUE, text = vars, chosen = TRUE, count = NULL),
    list(labels = 2, text = vars, chosen = FALSE, count = 2L),
    list(labels = c("d", "b"), text = c(NA, "b", NA, "d"), chosen = TRUE, count = NULL),
    list(labels = c("w", "x", "y", "z"), text = c("w", "x", "y", "z"), chosen = FALSE,
         count = NULL))
  for (cs in cases) {
    expect_identical(Vorn:::label_choice(cs$labels, vars),
                     list(text = cs$text, chosen = cs$chosen, count = cs$count),
                     label = deparse(cs$labels))
  }
  expect_error(Vorn:::label_choice(c("a", "zz"), vars), "`labels` must be NULL, NA, TRUE")
})

test_that("a dense network and a large heat map draw at the default device size", {
  skip_if_not_installed("igraph")
  set.seed(9)
  p <- 120
  big <- lapply(1:2, function(k) {
    z <- matrix(rnorm(150 * p), 150)
    colnames(z) <- sprintf("s%03d", seq_len(p))
    z
  })
  fit <- vorn_fit(big, 0.15, 0.02, tau = 0.05, threads = 1)
  expect_gt(sum(vapply(fit$edges, nrow, 1L)), 2 * 120 * 2)
  for (size in list(c(480, 480), c(1600, 600))) {
    expect_gt(png_size(function() plot(fit), size[1], size[2]), 10000)
    expect_gt(png_size(function() plot(fit, labels = c("s001", "s050")), size[1], size[2]), 10000)
    expect_gt(png_size(function() plot(fit, type = "heatmap"), size[1], size[2]), 10000)
  }
})
