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
  expect_gt(png_size(function() plot(pth, criterion = "bic")), 1000)
  sel <- vorn_select(pth, "aic")
  expect_gt(png_size(function() plot(pth, selection = sel)), 1000)
  row <- vorn_path(x, lambda1 = 0.3, lambda2 = c(0.1, 0.02), tau = 0.05)
  expect_gt(png_size(function() plot(row)), 1000)
})
