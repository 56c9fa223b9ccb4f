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
    omega <- dense_matrices(omega)
    heat_panels(omega, x$vars, x$groups, value, clip, ...)
    return(invisible(NULL))
  }
  if (!is.null(drop_isolated)) drop_isolated <- check_flag(drop_isolated, "drop_isolated")
  if (!requireNamespace("igraph", quietly = TRUE)) {
    vorn_stop("type = \"graph\" needs the package igraph; install it or use ",
              "type = \"heatmap\"")
  }
  edge_tol <- if (is.null(x$edge_tol)) 0 else x$edge_tol
  adj <- lapply(omega, edge_pattern, edge_tol = edge_tol)
  network_panels(adj, omega, x$vars, x$groups, layout, shared_col, specific_col,
                 labels, drop_isolated, ...)
}

# Rows and columns of a grid of n panels of aspect `aspect` (width over
# height) that makes them largest on a w x h region.
panel_grid <- function(n, w, h, aspect = 1) {
  best <- as.integer(c(1L, n))
  size <- 0
  for (rows in seq_len(n)) {
    cols <- ceiling(n / rows)
    s <- min(w / cols / aspect, h / rows)
    if (s > size * (1 + 1e-9)) {
      size <- s
      best <- as.integer(c(rows, cols))
    }
  }
  best
}

# The layout matrix of n panels on a rows x cols grid, row by row (0: empty).
panel_cells <- function(n, grid) {
  matrix(c(seq_len(n), integer(prod(grid) - n)), grid[1L], grid[2L], byrow = TRUE)
}

# The device's size in inches (the default 7 x 7 when there is none open).
device_inches <- function() {
  d <- tryCatch(grDevices::dev.size("in"), error = function(e) c(7, 7))
  if (length(d) != 2L || any(!is.finite(d)) || any(d <= 0)) c(7, 7) else d
}

# Labels that fit beside their axis: every step-th of `at`, where a label
# needs `need` inches and the axis spans `span` inches for n positions.
thin_ticks <- function(n, span, need) {
  step <- max(1L, ceiling(n * need / span))
  seq(1L, n, by = step)
}

# Heat maps of the groups' off-diagonal entries, one square panel each on
# the grid that makes them largest, with one colour key. "partial" shows
# the partial correlations -omega_ij / sqrt(omega_ii omega_jj),
# "precision" the entries themselves; either way the symmetric scale ends
# at the `clip` quantile of the nonzero magnitudes over all groups, and
# entries beyond it take the end colours, so that one large entry cannot
# wash out the rest. The diagonal is left blank. Up to 100 variables the
# axes carry their names (as many as fit at a readable size), beyond that
# tick marks at variable numbers.
heat_panels <- function(omega, vars, groups, value, clip, ...) {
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
  dev <- device_inches()
  named <- p <= 100L
  cex_axis <- 0.7
  csi <- graphics::par("csi")
  # Margins (lines) for the names, at most a quarter of a panel side.
  name_lines <- if (named) {
    min(max(graphics::strwidth(vars, units = "inches", cex = cex_axis)) / csi + 1.2,
        0.25 * min(dev) / csi)
  } else {
    3
  }
  key_w <- 1.1
  grid <- panel_grid(L, dev[1L] - key_w, dev[2L])
  cells <- panel_cells(L, grid)
  cells <- cbind(cells, L + 1L)
  graphics::layout(cells, widths = c(rep(1, grid[2L]), graphics::lcm(key_w * 2.54)))
  side <- min((dev[1L] - key_w) / grid[2L], dev[2L] / grid[1L]) -
    (name_lines + 2.2) * csi
  at <- if (named) {
    thin_ticks(p, max(side, 0.5), 1.1 * graphics::strheight("M", "inches", cex = cex_axis))
  } else {
    pretty(c(1, p))[pretty(c(1, p)) >= 1 & pretty(c(1, p)) <= p]
  }
  graphics::par(mar = c(name_lines, name_lines, 2, 0.5), cex = 1)
  for (k in seq_len(L)) {
    z <- pmax(pmin(off[[k]], top), -top)
    # A square plot region, as large as the panel allows.
    graphics::plot.new()
    graphics::par(pin = rep(min(graphics::par("pin")), 2L))
    graphics::plot.window(c(0.5, p + 0.5), c(0.5, p + 0.5), xaxs = "i", yaxs = "i")
    graphics::image(seq_len(p), seq_len(p), t(z[p:1, , drop = FALSE]),
                    zlim = c(-top, top), col = cols, add = TRUE, ...)
    graphics::title(main = groups[k])
    if (named) {
      graphics::axis(1L, at = at, labels = vars[at], las = 2L, cex.axis = cex_axis,
                     tick = FALSE, line = -0.6)
      graphics::axis(2L, at = p + 1L - at, labels = vars[at], las = 1L,
                     cex.axis = cex_axis, tick = FALSE, line = -0.6)
    } else {
      graphics::axis(1L, at = at, cex.axis = cex_axis, tcl = -0.3, mgp = c(3, 0.4, 0))
      graphics::axis(2L, at = p + 1L - at, labels = at, las = 1L, cex.axis = cex_axis,
                     tcl = -0.3, mgp = c(3, 0.5, 0))
    }
    graphics::box()
  }
  # The key: the colour bar with its scale, marked where it is clipped.
  graphics::par(mar = c(3, 0.3, 3.5, 3))
  breaks <- seq(-top, top, length.out = length(cols) + 1L)
  graphics::image(1, (breaks[-1L] + breaks[-length(breaks)]) / 2,
                  matrix(seq_along(cols), 1L), col = cols, axes = FALSE,
                  xlab = "", ylab = "")
  graphics::axis(4L, las = 1L, cex.axis = 0.75)
  graphics::box()
  clipped <- length(mags) && max(mags) > top
  graphics::mtext(if (value == "partial") "partial\ncorrelation" else "entry",
                  side = 3L, line = 0.6, cex = 0.7, xpd = NA)
  if (clipped) {
    graphics::mtext(sprintf("clipped\nat %.3g", top), side = 1L, line = 1.6,
                    cex = 0.65)
  }
  graphics::layout(1)
}

# Which variables get a label: `labels` NULL (as many of the best connected
# as fit), NA or FALSE (none), TRUE (all), one whole number k (the k best
# connected), names of variables (those), or one label text per variable
# (the best connected that fit, with these texts). Returns the texts (NA
# where none) and whether the user chose the variables.
label_choice <- function(labels, vars) {
  p <- length(vars)
  none <- list(text = rep(NA_character_, p), chosen = FALSE, count = 0)
  if (is.null(labels)) return(list(text = vars, chosen = FALSE, count = NULL))
  if (is.logical(labels) && length(labels) == 1L) {
    if (is.na(labels) || !labels) return(none)
    return(list(text = vars, chosen = TRUE, count = NULL))
  }
  if (is.numeric(labels) && length(labels) == 1L && !is.na(labels) &&
      labels >= 0 && labels == round(labels)) {
    return(list(text = vars, chosen = FALSE, count = as.integer(min(labels, p))))
  }
  if (is.character(labels) && length(labels) && !anyNA(labels) &&
      all(labels %in% vars)) {
    text <- ifelse(vars %in% labels, vars, NA_character_)
    return(list(text = text, chosen = TRUE, count = NULL))
  }
  if (is.atomic(labels) && length(labels) == p) {
    return(list(text = as.character(labels), chosen = FALSE, count = NULL))
  }
  vorn_stop("`labels` must be NULL, NA, TRUE, a number of labels, names of ",
            "variables or one label per variable (", p, " expected)")
}

# The groups' networks on one layout, one panel each on the grid that
# fills the device, edges shared by every group in one colour and the
# others in another, with one legend below all panels. Variables without
# an edge in any group are left out when drop_isolated is TRUE (by default
# when p > 40). Nodes grow with their degree over the groups; the best
# connected are labelled (as many as fit without overlapping, or the
# user's choice). A panel with more edges than its area can show draws
# the strongest (by partial correlation) and says so.
network_panels <- function(adj, omega, vars, groups, layout, shared_col,
                           specific_col, labels, drop_isolated, ...) {
  L <- length(adj)
  p <- length(vars)
  shared <- Reduce(`&`, adj)
  if (is.null(drop_isolated)) drop_isolated <- p > 40L
  choice <- label_choice(labels, vars)
  pos <- graph_layout(adj, layout, drop_isolated)
  shown <- pos$shown
  lay <- pos$layout
  m <- length(shown)
  xy <- lay[shown, , drop = FALSE]
  degree <- rowSums(Reduce(`+`, lapply(adj, function(a) a * 1)))[shown]
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old), add = TRUE)
  dev <- device_inches()
  legend_h <- 0.55
  grid <- panel_grid(L, dev[1L], dev[2L] - legend_h)
  cells <- panel_cells(L, grid)
  cells <- rbind(cells, L + 1L)
  graphics::layout(cells, heights = c(rep(1, grid[1L]), graphics::lcm(legend_h * 2.54)))
  graphics::par(mar = c(0.4, 0.4, 1.6, 0.4), cex = 1)
  panel_w <- dev[1L] / grid[2L] - 0.08
  panel_h <- (dev[2L] - legend_h) / grid[1L] - 0.27
  # About one edge per 0.09 square inches (a 22-pixel square at 72 dpi).
  capacity <- max(m, floor(panel_w * panel_h / 0.09))
  node_cex <- if (m <= 40L) 1.6 else 0.5 + 1.1 * sqrt(degree / max(1, degree))
  label_cex <- 0.75
  rng <- function(v) {
    r <- range(v)
    if (r[2L] == r[1L]) r + c(-1, 1) else r + c(-1, 1) * 0.04 * diff(r)
  }
  xr <- rng(xy[, 1L])
  yr <- rng(xy[, 2L])
  notes <- character(0)
  thinned <- character(0)
  for (k in seq_len(L)) {
    a <- adj[[k]][shown, shown, drop = FALSE]
    ends <- which(a & upper.tri(a), arr.ind = TRUE)
    om <- unnamed(omega[[k]])[shown, shown, drop = FALSE]
    strength <- abs(om[ends]) / sqrt(abs(diag_of(om)[ends[, 1L]] * diag_of(om)[ends[, 2L]]))
    total <- nrow(ends)
    if (total > capacity) {
      keep <- order(strength, decreasing = TRUE)[seq_len(capacity)]
      ends <- ends[keep, , drop = FALSE]
      strength <- strength[keep]
      thinned <- c(thinned, groups[k])
    }
    is_shared <- shared[cbind(shown[ends[, 1L]], shown[ends[, 2L]])]
    graphics::plot.new()
    graphics::plot.window(xr, yr)
    graphics::title(main = sprintf("%s (%d edges)", groups[k], total),
                    cex.main = 0.95, font.main = 1)
    lwd <- if (length(strength)) 0.6 + 1.6 * strength / max(strength) else numeric(0)
    alpha <- if (nrow(ends) > 2 * m) 0.45 else 0.85
    # Shared edges first, so that the group-specific ones are drawn on top.
    o <- order(!is_shared)
    ecol <- ifelse(is_shared, grDevices::adjustcolor(shared_col, alpha),
                   grDevices::adjustcolor(specific_col, min(1, alpha + 0.25)))
    graphics::segments(xy[ends[o, 1L], 1L], xy[ends[o, 1L], 2L],
                       xy[ends[o, 2L], 1L], xy[ends[o, 2L], 2L],
                       col = ecol[o], lwd = lwd[o])
    graphics::points(xy[, 1L], xy[, 2L], pch = 21, bg = "grey92", col = "grey35",
                     cex = node_cex, lwd = 0.8)
    draw_labels(xy, choice, degree, vars[shown], shown, node_cex, label_cex)
  }
  if (length(thinned)) {
    notes <- sprintf("the %d strongest edges drawn in %s", capacity,
                     if (length(thinned) == L) "every panel" else paste(thinned, collapse = ", "))
  }
  if (m < p) {
    notes <- c(notes, sprintf("%d of %d variables without edges not shown", p - m, p))
  }
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  graphics::legend("top", legend = c("shared by all groups", "group-specific"),
                   col = c(shared_col, specific_col), lwd = 2, bty = "n",
                   cex = 0.8, horiz = TRUE, xpd = NA)
  if (length(notes)) {
    graphics::mtext(paste(notes, collapse = "; "), side = 1L, line = -0.8, cex = 0.75)
  }
  graphics::layout(1)
  invisible(lay)
}

# The labels of one panel, above their nodes on a pale box: the user's
# choice as given, otherwise by degree (then variable order) as many as
# the panel holds without two boxes overlapping.
draw_labels <- function(xy, choice, degree, names, shown, node_cex, label_cex) {
  text <- choice$text[shown]
  cand <- which(!is.na(text) & nzchar(text))
  if (!length(cand)) return(invisible(NULL))
  cand <- cand[order(-degree[cand], cand)]
  if (!is.null(choice$count)) cand <- utils::head(cand, choice$count)
  w <- graphics::strwidth(text[cand], cex = label_cex) * 1.1
  h <- graphics::strheight("Mg", cex = label_cex) * 1.3
  lift <- graphics::strheight("M", cex = 1) * 0.5 * node_cex
  lift <- if (length(lift) > 1L) lift[cand] else rep(lift, length(cand))
  cx <- xy[cand, 1L]
  cy <- xy[cand, 2L] + lift + h / 2
  keep <- logical(length(cand))
  for (i in seq_along(cand)) {
    if (!choice$chosen) {
      placed <- which(keep)
      if (length(placed) &&
          any(abs(cx[placed] - cx[i]) < (w[placed] + w[i]) / 2 &
              abs(cy[placed] - cy[i]) < h)) next
    }
    keep[i] <- TRUE
  }
  graphics::rect(cx[keep] - w[keep] / 2, cy[keep] - h / 2, cx[keep] + w[keep] / 2,
                 cy[keep] + h / 2, col = grDevices::adjustcolor("white", 0.75),
                 border = NA, xpd = NA)
  graphics::text(cx[keep], cy[keep], text[cand][keep], cex = label_cex, xpd = NA)
  invisible(NULL)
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
    # The legend goes in the right margin, widened to hold it, clear of
    # the curves.
    keys <- paste("lambda2 =", vapply(x$lambda2, format, "", digits = 3))
    old <- graphics::par("mar")
    on.exit(graphics::par(mar = old), add = TRUE)
    need <- max(graphics::strwidth(keys, units = "inches", cex = 0.8)) /
      graphics::par("csi") + 3
    graphics::par(mar = c(old[1:3], max(old[4L], need)))
    graphics::matplot(x$lambda1, v, type = "b", pch = 1, lty = 1, col = cols,
                      log = if (all(x$lambda1 > 0)) "x" else "",
                      xlab = "lambda1", ylab = ylab, ...)
    graphics::points(x$lambda1[best[["i"]]], v[best[["i"]], best[["j"]]],
                     pch = 19, cex = 1.6, col = cols[best[["j"]]])
    graphics::legend("topleft", inset = c(1.01, 0), legend = keys, col = cols,
                     lty = 1, pch = 1, bty = "n", cex = 0.8, xpd = NA)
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
