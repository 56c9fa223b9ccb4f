# Plots of fits (the groups' networks side by side, or their precision
# matrices as heat maps) and of paths (a selection criterion over the grid).

plot.vorn <- function(x, type = c("graph", "heatmap"),
                      fit = c("final", "all-ones"), layout = NULL,
                      shared_col = "grey25", specific_col = "firebrick",
                      labels = NULL, value = c("partial", "precision"),
                      clip = 0.99, drop_isolated = NULL, ...) {
  type <- check_choice(type, c("graph", "heatmap"), "type")
  fit <- check_choice(fit, c("final", "all-ones"), "fit")
  value <- check_choice(value, c("partial", "precision"), "value")
  if (!is_number(clip) || !(clip > 0 && clip <= 1)) {
    vorn_stop("`clip` must be one number in (0, 1] (got ", describe(clip), ")")
  }
  omega <- if (fit == "final") x$omega else x$omega_l1
  p <- length(x$vars)
  if (type == "heatmap") {
    heat_panels(omega, x$groups, value, clip, ...)
    return(invisible(NULL))
  }
  if (!is.null(drop_isolated)) drop_isolated <- check_flag(drop_isolated, "drop_isolated")
  if (!requireNamespace("igraph", quietly = TRUE)) {
    vorn_stop("type = \"graph\" needs the package igraph; install it or use ",
              "type = \"heatmap\"")
  }
  edge_tol <- if (is.null(x$edge_tol)) 0 else x$edge_tol
  adj <- lapply(omega, edge_pattern, edge_tol = edge_tol)
  network_panels(adj, x$vars, x$groups, layout, shared_col, specific_col,
                 labels, drop_isolated, ...)
}

# Heat maps of the groups' off-diagonal entries side by side, with one
# colour key. "partial" shows the partial correlations
# -omega_ij / sqrt(omega_ii omega_jj), "precision" the entries themselves;
# either way the symmetric scale ends at the `clip` quantile of the
# nonzero magnitudes over all groups, and entries beyond it take the end
# colours, so that one large entry cannot wash out the rest. The diagonal
# is left blank.
heat_panels <- function(omega, groups, value, clip, ...) {
  L <- length(omega)
  p <- nrow(omega[[1L]])
  off <- lapply(omega, function(m) {
    m <- unname(m)
    if (value == "partial") {
      d <- 1 / sqrt(abs(diag(m)))
      m <- -m * outer(d, d)
    }
    diag(m) <- NA
    m
  })
  mags <- abs(unlist(off, use.names = FALSE))
  mags <- mags[!is.na(mags) & mags > 0]
  top <- if (length(mags)) stats::quantile(mags, clip, names = FALSE) else 1
  if (value == "partial") top <- min(top, 1)
  if (!(top > 0)) top <- 1
  cols <- grDevices::hcl.colors(41L, "Blue-Red 3")
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old), add = TRUE)
  graphics::layout(matrix(seq_len(L + 1L), 1L), widths = c(rep(1, L), 0.22 * min(L, 3)))
  graphics::par(mar = c(1, 1, 2.5, 1))
  for (k in seq_len(L)) {
    z <- pmax(pmin(off[[k]], top), -top)
    graphics::image(seq_len(p), seq_len(p), t(z[p:1, , drop = FALSE]),
                    zlim = c(-top, top), col = cols, axes = FALSE,
                    xlab = "", ylab = "", main = groups[k], ...)
    graphics::box()
  }
  # The key: the colour bar with its scale, marked where it is clipped.
  graphics::par(mar = c(3, 0.5, 3.5, 3.2))
  breaks <- seq(-top, top, length.out = length(cols) + 1L)
  graphics::image(1, (breaks[-1L] + breaks[-length(breaks)]) / 2,
                  matrix(seq_along(cols), 1L), col = cols, axes = FALSE,
                  xlab = "", ylab = "")
  graphics::axis(4L, las = 1L, cex.axis = 0.8)
  graphics::box()
  clipped <- length(mags) && max(mags) > top
  graphics::title(main = if (value == "partial") "partial\ncorrelation" else "entry",
                  cex.main = 0.8, font.main = 1)
  if (clipped) {
    graphics::mtext(sprintf("clipped at %.3g", top), side = 1L, line = 1,
                    cex = 0.6)
  }
  graphics::layout(1)
}

# The groups' networks side by side on one layout, edges shared by every
# group in one colour and the others in another, with one legend below
# all panels. Variables without an edge in any group are left out when
# drop_isolated is TRUE (by default when p > 40); labels are drawn when at
# most 40 variables are shown.
network_panels <- function(adj, vars, groups, layout, shared_col, specific_col,
                           labels, drop_isolated, ...) {
  L <- length(adj)
  p <- length(vars)
  shared <- Reduce(`&`, adj)
  if (is.null(drop_isolated)) drop_isolated <- p > 40L
  pos <- graph_layout(adj, layout, drop_isolated)
  shown <- pos$shown
  layout <- pos$layout
  m <- length(shown)
  if (is.null(labels)) {
    labels <- if (m <= 40L) vars[shown] else NA
  } else {
    if (length(labels) != p) {
      vorn_stop("`labels` must hold one label per variable (", p, " expected)")
    }
    labels <- labels[shown]
  }
  old <- graphics::par(mfrow = c(1L, L), mar = c(1, 1, 2.5, 1),
                       oma = c(2.5, 0, 0, 0))
  on.exit(graphics::par(old), add = TRUE)
  for (k in seq_len(L)) {
    a <- adj[[k]][shown, shown, drop = FALSE]
    g <- igraph::graph_from_adjacency_matrix(a * 1, mode = "undirected")
    ends <- igraph::ends(g, igraph::E(g), names = FALSE)
    is_shared <- if (nrow(ends)) shared[cbind(shown[ends[, 1L]], shown[ends[, 2L]])] else logical(0)
    plot(g, layout = layout[shown, , drop = FALSE], rescale = TRUE,
         vertex.size = if (m <= 40L) 12 else 4, vertex.label = labels,
         vertex.color = "grey90", vertex.label.cex = 0.7,
         edge.color = ifelse(is_shared, shared_col, specific_col),
         main = groups[k], ...)
  }
  note <- if (length(shown) < p) {
    sprintf("%d of %d variables without edges not shown", p - length(shown), p)
  }
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0),
                new = TRUE)
  graphics::plot.new()
  graphics::legend("bottom", legend = c("shared by all groups", "group-specific"),
                   col = c(shared_col, specific_col), lwd = 2, bty = "n",
                   cex = 0.8, horiz = TRUE, xpd = NA,
                   title = note, title.cex = 0.7)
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
  if (!is.list(selection) || is.null(selection$values) ||
      !identical(selection$lambda1, x$lambda1) || !identical(selection$lambda2, x$lambda2) ||
      !identical(selection$tau, x$tau)) {
    vorn_stop("`selection` must be the result of vorn_select() on this path",
              if (is.list(selection) && !is.null(selection$values))
                " (it was made on another grid of levels)")
  }
  best <- selection$index
  # StARS: the instabilities themselves, their running maximum dotted and
  # beta dashed.
  stars <- identical(selection$criterion, "stars")
  v <- if (stars) selection$instability else selection$values
  running <- selection$values
  # With several tau levels, the criterion at the chosen one.
  at_tau <- function(v) {
    if (length(dim(v)) != 3L) return(v)
    matrix(v[, , best[["t"]]], dim(v)[1L], dim(v)[2L], dimnames = dimnames(v)[1:2])
  }
  v <- at_tau(v)
  running <- at_tau(running)
  N1 <- nrow(v)
  N2 <- ncol(v)
  cols <- grDevices::hcl.colors(max(N2, 2L), "Dark 3")[seq_len(N2)]
  ylab <- selection_criteria[[selection$criterion]]$label(selection)
  if (length(x$tau) > 1L) {
    ylab <- paste0(ylab, ", tau = ", format_level(x$tau[best[["t"]]]))
  }
  if (N1 > 1L) {
    graphics::matplot(x$lambda1, v, type = "b", pch = 1, lty = 1, col = cols,
                      log = if (all(x$lambda1 > 0)) "x" else "",
                      xlab = "lambda1", ylab = ylab, ...)
    graphics::points(x$lambda1[best[["i"]]], v[best[["i"]], best[["j"]]],
                     pch = 19, cex = 1.6, col = cols[best[["j"]]])
    graphics::legend("topright", legend = paste("lambda2 =", rownames(t(v))),
                     col = cols, lty = 1, bty = "n", cex = 0.8)
    if (stars) {
      graphics::matlines(x$lambda1, running, lty = 3, col = cols)
    }
  } else {
    graphics::plot(x$lambda2, v[1L, ], type = "b",
                   log = if (all(x$lambda2 > 0)) "x" else "",
                   xlab = "lambda2", ylab = ylab, ...)
    graphics::points(x$lambda2[best[["j"]]], v[1L, best[["j"]]], pch = 19,
                     cex = 1.6)
    if (stars) graphics::lines(x$lambda2, running[1L, ], lty = 3)
  }
  if (stars) graphics::abline(h = selection$beta, lty = 2, col = "grey40")
  invisible(selection)
}
