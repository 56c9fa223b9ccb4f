# Plots of fits (the groups' networks side by side, or their precision
# matrices as heat maps) and of paths (a selection criterion over the grid).

plot.vorn <- function(x, type = c("graph", "heatmap"),
                      fit = c("final", "all-ones"), layout = NULL,
                      shared_col = "grey25", specific_col = "firebrick",
                      labels = NULL, ...) {
  type <- match.arg(type)
  fit <- match.arg(fit)
  omega <- if (fit == "final") x$omega else x$omega_l1
  L <- length(omega)
  p <- length(x$vars)
  old <- graphics::par(mfrow = c(1L, L), mar = c(1, 1, 2.5, 1))
  on.exit(graphics::par(old), add = TRUE)
  if (type == "heatmap") {
    # Off-diagonal entries on one colour scale shared by the groups; the
    # diagonal is left blank so that it does not swamp the scale.
    off <- lapply(omega, function(m) {
      m <- unname(m)
      diag(m) <- NA
      m
    })
    top <- max(vapply(off, function(m) max(abs(m), na.rm = TRUE), numeric(1)))
    if (!(top > 0)) top <- 1
    cols <- grDevices::hcl.colors(41L, "Blue-Red 3")
    for (k in seq_len(L)) {
      graphics::image(seq_len(p), seq_len(p), t(off[[k]][p:1, , drop = FALSE]),
                      zlim = c(-top, top), col = cols, axes = FALSE,
                      xlab = "", ylab = "", main = x$groups[k], ...)
      graphics::box()
    }
    return(invisible(NULL))
  }

  if (!requireNamespace("igraph", quietly = TRUE)) {
    vorn_stop("type = \"graph\" needs the package igraph; install it or use ",
              "type = \"heatmap\"")
  }
  edge_tol <- if (is.null(x$edge_tol)) 0 else x$edge_tol
  adj <- lapply(omega, edge_pattern, edge_tol = edge_tol)
  shared <- Reduce(`&`, adj)
  union <- Reduce(`|`, adj)
  if (is.null(layout)) {
    g_union <- igraph::graph_from_adjacency_matrix(union * 1, mode = "undirected")
    layout <- igraph::layout_with_fr(g_union)
  }
  if (!is.matrix(layout) || nrow(layout) != p || ncol(layout) != 2L) {
    vorn_stop("`layout` must be a ", p, " x 2 matrix of vertex positions")
  }
  if (is.null(labels)) labels <- if (p <= 40L) x$vars else NA
  for (k in seq_len(L)) {
    g <- igraph::graph_from_adjacency_matrix(adj[[k]] * 1, mode = "undirected")
    ends <- igraph::ends(g, igraph::E(g), names = FALSE)
    is_shared <- if (nrow(ends)) shared[ends] else logical(0)
    plot(g, layout = layout, rescale = TRUE,
         vertex.size = if (p <= 40L) 12 else 4, vertex.label = labels,
         vertex.color = "grey90", vertex.label.cex = 0.7,
         edge.color = ifelse(is_shared, shared_col, specific_col),
         main = x$groups[k], ...)
  }
  graphics::legend("bottom", legend = c("shared by all groups", "group-specific"),
                   col = c(shared_col, specific_col), lwd = 2, bty = "n",
                   cex = 0.8, horiz = TRUE, inset = -0.02, xpd = TRUE)
  invisible(layout)
}

plot.vorn_path <- function(x, selection = NULL, criterion = "ebic", gamma = 0.5,
                           folds = 5, ...) {
  if (is.null(selection)) {
    selection <- vorn_select(x, criterion = criterion, gamma = gamma,
                             folds = folds)$selection
  } else if (inherits(selection, "vorn")) {
    selection <- selection$selection
  }
  if (!is.list(selection) || is.null(selection$values)) {
    vorn_stop("`selection` must be the result of vorn_select() on this path")
  }
  v <- selection$values
  N1 <- nrow(v)
  N2 <- ncol(v)
  cols <- grDevices::hcl.colors(max(N2, 2L), "Dark 3")[seq_len(N2)]
  ylab <- selection_criteria[[selection$criterion]]$label(selection)
  best <- selection$index
  if (N1 > 1L) {
    graphics::matplot(x$lambda1, v, type = "b", pch = 1, lty = 1, col = cols,
                      log = if (all(x$lambda1 > 0)) "x" else "",
                      xlab = "lambda1", ylab = ylab, ...)
    graphics::points(x$lambda1[best[["i"]]], v[best[["i"]], best[["j"]]],
                     pch = 19, cex = 1.6, col = cols[best[["j"]]])
    graphics::legend("topright", legend = paste("lambda2 =", rownames(t(v))),
                     col = cols, lty = 1, bty = "n", cex = 0.8)
  } else {
    graphics::plot(x$lambda2, v[1L, ], type = "b",
                   log = if (all(x$lambda2 > 0)) "x" else "",
                   xlab = "lambda2", ylab = ylab, ...)
    graphics::points(x$lambda2[best[["j"]]], v[1L, best[["j"]]], pch = 19,
                     cex = 1.6)
  }
  invisible(selection)
}
