# Results in other shapes: sparse precision matrices, partial correlations,
# an edge table and igraph graphs. Every one keeps the off-diagonal entries
# that edge_pattern counts as edges (the fit's edge_tol rule), so that they
# agree with the fit's edge sets and with plot().

check_fit <- function(fit) {
  if (!inherits(fit, "vorn")) {
    vorn_stop("`fit` must be a vorn fit (from vorn_fit, vorn_select or a path's grid point)")
  }
}

check_fit_type <- function(type) {
  if (!is.character(type) || length(type) < 1L || anyNA(type)) {
    vorn_stop("`type` must be \"final\" or \"all-ones\"")
  }
  if (identical(type, c("final", "all-ones"))) type <- "final"
  if (length(type) != 1L || !(type %in% c("final", "all-ones"))) {
    vorn_stop("`type` must be \"final\" or \"all-ones\"")
  }
  type
}

fit_edge_tol <- function(fit) if (is.null(fit$edge_tol)) 0 else fit$edge_tol

fit_omega <- function(fit, type) if (type == "final") fit$omega else fit$omega_l1

# One precision matrix (dense or sparse) as a dgCMatrix: the diagonal and
# the edges.
sparse_precision <- function(m, edge_tol) {
  e <- edge_sets(list(m), edge_tol)[[1L]]
  p <- nrow(m)
  if (is_sparse(m)) {
    # The stored entries on the diagonal or at an edge (either triangle).
    s <- csc_entries(m)
    keep <- s$i == s$j |
      edge_keys(cbind(pmin(s$i, s$j), pmax(s$i, s$j)), p) %in% edge_keys(e, p)
    m@x <- m@x[keep]
    m@i <- m@i[keep]
    m@p <- c(0L, cumsum(tabulate(s$j[keep], p)))
    return(m)
  }
  i <- c(seq_len(p), e[, 1L], e[, 2L])
  j <- c(seq_len(p), e[, 2L], e[, 1L])
  Matrix::sparseMatrix(i = i, j = j, x = unname(m[cbind(i, j)]),
                       dims = dim(m), dimnames = dimnames(m),
                       repr = "C")
}

sparse_precisions <- function(omega, edge_tol) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    vorn_stop("`sparse = TRUE` needs the package Matrix; install it or use sparse = FALSE")
  }
  lapply(omega, sparse_precision, edge_tol = edge_tol)
}

# -omega_ij / sqrt(omega_ii omega_jj) on the edges, 0 elsewhere off the
# diagonal, 1 on it; a dgCMatrix for a sparse omega.
partial_cor <- function(m, edge_tol) {
  if (is_sparse(m)) {
    r <- sparse_precision(m, edge_tol)
    d <- sqrt(diag_of(m))
    e <- csc_entries(r)
    r@x <- ifelse(e$i == e$j, 1, -e$x / (d[e$i] * d[e$j]))
    return(r)
  }
  d <- sqrt(diag(m))
  r <- -m / outer(d, d)
  r[!edge_pattern(m, edge_tol)] <- 0
  diag(r) <- 1
  dimnames(r) <- dimnames(m)
  r
}

vorn_partial_cor <- function(fit, type = c("final", "all-ones")) {
  check_fit(fit)
  type <- check_fit_type(type)
  lapply(fit_omega(fit, type), partial_cor, edge_tol = fit_edge_tol(fit))
}

vorn_edges <- function(fit, type = c("final", "all-ones")) {
  check_fit(fit)
  type <- check_fit_type(type)
  omega <- fit_omega(fit, type)
  p <- length(fit$vars)
  # The edge lists are ordered by i, then j.
  edges <- edge_sets(omega, fit_edge_tol(fit))
  keys <- lapply(edges, edge_keys, p = p)
  shared_keys <- Reduce(intersect, keys)
  rows <- lapply(seq_along(omega), function(k) {
    e <- unname(edges[[k]])
    m <- unnamed(omega[[k]])
    d <- sqrt(diag_of(m))
    w <- if (nrow(e)) m[e] else numeric(0)
    data.frame(group = rep(fit$groups[k], nrow(e)),
               from = fit$vars[e[, 1L]], to = fit$vars[e[, 2L]],
               weight = w, partial_cor = -w / (d[e[, 1L]] * d[e[, 2L]]),
               shared = keys[[k]] %in% shared_keys, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The variables drawn (all, or with drop_isolated those with an edge in
# some group) and their positions: one Fruchterman-Reingold layout of the
# union of the groups' edges among them, as the network plot computes it,
# so that with the same seed the positions are the plot's.
graph_layout <- function(adj, layout, drop_isolated) {
  p <- nrow(adj[[1L]])
  union <- Reduce(`|`, adj)
  shown <- if (drop_isolated) which(rowSums(union) > 0) else seq_len(p)
  if (!length(shown)) shown <- seq_len(p)
  if (is.null(layout)) {
    g <- igraph::graph_from_adjacency_matrix(union[shown, shown] * 1,
                                             mode = "undirected")
    layout <- matrix(NA_real_, p, 2L)
    layout[shown, ] <- igraph::layout_with_fr(g)
  }
  if (!is.matrix(layout) || !is.numeric(layout) || nrow(layout) != p ||
      ncol(layout) != 2L) {
    vorn_stop("`layout` must be a ", p, " x 2 matrix of vertex positions")
  }
  if (any(!is.finite(layout[shown, ]))) {
    vorn_stop("`layout` must give finite positions for the ", length(shown),
              " variables shown")
  }
  list(shown = shown, layout = layout)
}

check_colour <- function(v, name) {
  if (!is.character(v) || length(v) != 1L || is.na(v) ||
      inherits(try(grDevices::col2rgb(v), silent = TRUE), "try-error")) {
    vorn_stop("`", name, "` must be one colour (got ", describe(v), ")")
  }
  v
}

# The groups' graphs with the attributes the network plot draws them with:
# vertex positions x, y (also the graph attribute layout), size, colour,
# label and label.cex; per edge the precision entry (omega), the partial
# correlation, weight = |partial correlation| (positive, as igraph's
# algorithms expect of weights), whether every group has it (shared) and
# its colour.
fit_graphs <- function(fit, type, layout, shared_col, specific_col, labels,
                       drop_isolated) {
  omega <- fit_omega(fit, type)
  p <- length(fit$vars)
  adj <- lapply(omega, edge_pattern, edge_tol = fit_edge_tol(fit))
  shared <- Reduce(`&`, adj)
  if (is.null(drop_isolated)) drop_isolated <- p > 40L
  pos <- graph_layout(adj, layout, drop_isolated)
  shown <- pos$shown
  m <- length(shown)
  labels <- if (is.null(labels)) {
    if (m <= 40L) fit$vars[shown] else NA
  } else if (length(labels) == p) {
    labels[shown]
  } else {
    labels
  }
  xy <- pos$layout[shown, , drop = FALSE]
  graphs <- lapply(seq_along(omega), function(k) {
    m_k <- unnamed(omega[[k]])[shown, shown, drop = FALSE]
    g <- igraph::graph_from_adjacency_matrix(adj[[k]][shown, shown] * 1,
                                             mode = "undirected")
    ends <- igraph::ends(g, igraph::E(g), names = FALSE)
    d <- sqrt(diag_of(m_k))
    pc <- if (nrow(ends)) -m_k[ends] / (d[ends[, 1L]] * d[ends[, 2L]]) else numeric(0)
    is_shared <- if (nrow(ends)) {
      shared[cbind(shown[ends[, 1L]], shown[ends[, 2L]])]
    } else {
      logical(0)
    }
    g <- igraph::set_vertex_attr(g, "name", value = fit$vars[shown])
    g <- igraph::set_vertex_attr(g, "x", value = xy[, 1L])
    g <- igraph::set_vertex_attr(g, "y", value = xy[, 2L])
    g <- igraph::set_vertex_attr(g, "size", value = if (m <= 40L) 12 else 4)
    g <- igraph::set_vertex_attr(g, "color", value = "grey90")
    g <- igraph::set_vertex_attr(g, "label", value = rep_len(labels, m))
    g <- igraph::set_vertex_attr(g, "label.cex", value = 0.7)
    g <- igraph::set_edge_attr(g, "omega", value = if (nrow(ends)) m_k[ends] else numeric(0))
    g <- igraph::set_edge_attr(g, "partial_cor", value = pc)
    g <- igraph::set_edge_attr(g, "weight", value = abs(pc))
    g <- igraph::set_edge_attr(g, "shared", value = is_shared)
    g <- igraph::set_edge_attr(g, "color",
                               value = ifelse(is_shared, shared_col, specific_col))
    g <- igraph::set_graph_attr(g, "layout", xy)
    igraph::set_graph_attr(g, "main", fit$groups[k])
  })
  names(graphs) <- fit$groups
  graphs
}

as_igraph <- function(fit, type = c("final", "all-ones"), layout = NULL,
                      shared_col = "grey25", specific_col = "firebrick",
                      labels = NULL, drop_isolated = NULL) {
  check_fit(fit)
  type <- check_fit_type(type)
  if (!requireNamespace("igraph", quietly = TRUE)) {
    vorn_stop("as_igraph() needs the package igraph; install it")
  }
  shared_col <- check_colour(shared_col, "shared_col")
  specific_col <- check_colour(specific_col, "specific_col")
  if (!is.null(labels) && !(length(labels) == 1L && is.na(labels)) &&
      (!is.atomic(labels) || length(labels) != length(fit$vars))) {
    vorn_stop("`labels` must be NULL, NA or one label per variable (",
              length(fit$vars), ")")
  }
  if (!is.null(drop_isolated)) drop_isolated <- check_flag(drop_isolated, "drop_isolated")
  fit_graphs(fit, type, layout, shared_col, specific_col, labels, drop_isolated)
}
