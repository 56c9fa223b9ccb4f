# print, summary and coef methods for fits, paths and screenings.

edge_counts <- function(edges) vapply(edges, nrow, integer(1))

# Edges (i < j) present in every group's precision matrix.
shared_edges <- function(omega, edge_tol) {
  p <- nrow(omega[[1L]])
  keys <- lapply(edge_sets(omega, edge_tol), edge_keys, p = p)
  length(Reduce(intersect, keys))
}

# Off-diagonal entries (i < j) where the two groups of each pair differ by
# more than fused_tol times the largest diagonal entry of the two: the
# solver makes fused entries equal only to within its tolerance.
pair_differences <- function(omega, pair_mat, groups, fused_tol) {
  stats <- vapply(seq_len(nrow(pair_mat)), function(m) {
    a <- omega[[pair_mat[m, 1L]]]
    b <- omega[[pair_mat[m, 2L]]]
    # Sparse: the upper-triangle entries of the difference that are stored
    # (the others are zero and count as neither).
    d <- if (is_sparse(a)) {
      e <- csc_entries(a - b)
      abs(e$x[e$i < e$j])
    } else {
      abs(a - b)[upper.tri(a)]
    }
    scale <- max(abs(diag_of(a)), abs(diag_of(b)))
    c(sum(d > fused_tol * scale), if (length(d)) max(d) else 0)
  }, numeric(2))
  data.frame(first = groups[pair_mat[, 1L]], second = groups[pair_mat[, 2L]],
             differing = as.integer(stats[1L, ]), largest = stats[2L, ],
             stringsAsFactors = FALSE)
}

format_level <- function(v) format(v, digits = 4)

# One line on what a fit did (fit$convergence).
format_convergence <- function(conv) {
  paste0(conv$sweeps, " sweep", if (conv$sweeps != 1L) "s", " (all-ones fit), ",
         conv$passes, " truncation pass", if (conv$passes != 1L) "es",
         " (", conv$pass_sweeps, " sweeps",
         if (!is.null(conv$pass_end) && conv$passes > 0L)
           paste0(", ended by ", pass_end_text(conv$pass_end)),
         if (!is.null(conv$settled_refits) && conv$settled_refits > 0L)
           paste0(", ", conv$settled_refits, " re-fit", if (conv$settled_refits != 1L) "s",
                  " ended settled"),
         ")",
         if (conv$components > 1L) paste0(", ", conv$components, " components"),
         "; limit reached: ", conv$limit,
         if (!is.null(conv$multiplier_limits) &&
             conv$multiplier_limits + conv$descent_limits > 0L)
           paste0("; column solves at an inner limit: ", conv$multiplier_limits,
                  " (multipliers), ", conv$descent_limits, " (descent)"))
}

# How the passes ended (convergence$pass_end), in words.
pass_end_text <- function(end) {
  switch(end,
         fixed_point = "a fixed point of the indicators",
         no_weight_changed = "an update that changed no penalty weight",
         cycle = "a cycle of the indicators",
         pass_limit = "the pass limit",
         interrupted = "an interrupt",
         end)
}

print.vorn <- function(x, ...) {
  L <- length(x$omega)
  p <- length(x$vars)
  cat("Vorn fit: ", L, " group", if (L != 1L) "s", ", ", p, " variables, ",
      nrow(x$pairs), " fused pair", if (nrow(x$pairs) != 1L) "s", "\n", sep = "")
  cat("lambda1 = ", format_level(x$lambda1), ", lambda2 = ",
      format_level(x$lambda2), ", tau = ", format_level(x$tau), "\n", sep = "")
  e <- rbind(final = edge_counts(x$edges), `all-ones` = edge_counts(x$edges_l1))
  colnames(e) <- x$groups
  cat("Edges per group:\n")
  print(e)
  if (!is.null(x$convergence)) {
    cat("Convergence: ", format_convergence(x$convergence), "\n", sep = "")
  }
  invisible(x)
}

summary.vorn <- function(object, fused_tol = 1e-6, ...) {
  fused_tol <- check_fused_tol(fused_tol)
  p <- length(object$vars)
  e <- rbind(final = edge_counts(object$edges),
             `all-ones` = edge_counts(object$edges_l1))
  colnames(e) <- object$groups
  structure(list(groups = object$groups, p = p, lambda1 = object$lambda1,
                 lambda2 = object$lambda2, tau = object$tau, edges = e,
                 possible = p * (p - 1) / 2,
                 shared = c(final = shared_edges(object$omega, object$edge_tol),
                            `all-ones` = shared_edges(object$omega_l1, object$edge_tol)),
                 differences = pair_differences(object$omega, object$pairs,
                                                object$groups, fused_tol),
                 convergence = object$convergence,
                 call = object$call),
            class = "summary.vorn")
}

print.summary.vorn <- function(x, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("Levels: lambda1 = ", format_level(x$lambda1), ", lambda2 = ",
      format_level(x$lambda2), ", tau = ", format_level(x$tau), "\n", sep = "")
  cat("Edges per group (of ", x$possible, " variable pairs):\n", sep = "")
  print(x$edges)
  cat("Edges shared by every group: ", x$shared[["final"]], " (all-ones fit: ",
      x$shared[["all-ones"]], ")\n", sep = "")
  if (nrow(x$differences)) {
    cat("Entries that differ between fused pairs (final fit):\n")
    print(x$differences, row.names = FALSE, digits = 3)
  } else {
    cat("No fused pairs.\n")
  }
  if (!is.null(x$convergence)) {
    cat("Convergence: ", format_convergence(x$convergence), "\n", sep = "")
  }
  invisible(x)
}

coef.vorn <- function(object, type = c("final", "all-ones"), sparse = FALSE, ...) {
  type <- check_choice(type, c("final", "all-ones"), "type")
  sparse <- check_flag(sparse, "sparse")
  omega <- if (type == "final") object$omega else object$omega_l1
  # The diagonal and the edges (R/tidy.R), as Matrix::dgCMatrix.
  if (sparse) sparse_precisions(omega, fit_edge_tol(object)) else omega
}

# One row per grid point, in the order of path$fits: the grid indices and
# levels (t and tau only with several tau levels), the edges of every
# group's final fit and the edges shared by all groups.
path_table <- function(path) {
  several <- length(path$tau) > 1L
  rows <- lapply(seq_along(path$fits), function(g) {
    f <- path$fits[[g]]
    idx <- path_index(path, g)
    c(if (several) idx else idx[c("i", "j")],
      lambda1 = f$lambda1, lambda2 = f$lambda2, if (several) c(tau = f$tau),
      stats::setNames(edge_counts(f$edges), f$groups),
      shared = shared_edges(f$omega, f$edge_tol))
  })
  as.data.frame(do.call(rbind, rows))
}

path_header <- function(x) {
  L <- length(x$groups)
  NT <- length(x$tau)
  cat("Vorn path: ", length(x$lambda1), " x ", length(x$lambda2),
      if (NT > 1L) paste0(" x ", NT), " grid points, ", L, " group",
      if (L != 1L) "s", ", ", length(x$vars), " variables, ",
      if (NT > 1L) paste0(NT, " tau levels") else paste0("tau = ", format_level(x$tau)),
      if (isTRUE(x$standardize)) ", fitted on correlations", "\n", sep = "")
}

print.vorn_path <- function(x, ...) {
  path_header(x)
  cat("Edges per group and edges shared by all groups (final fits):\n")
  print(path_table(x), row.names = FALSE, digits = 4)
  invisible(x)
}

summary.vorn_path <- function(object, ...) {
  structure(list(table = path_table(object), tau = object$tau,
                 convergence = object$convergence,
                 lambda1 = object$lambda1, lambda2 = object$lambda2,
                 groups = object$groups, vars = object$vars,
                 standardize = object$standardize, call = object$call),
            class = "summary.vorn_path")
}

print.summary.vorn_path <- function(x, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  path_header(x)
  cat("Grid: lambda1 ", paste(format_level(x$lambda1), collapse = " "), "\n",
      "      lambda2 ", paste(format_level(x$lambda2), collapse = " "), "\n",
      "      tau     ", paste(format_level(x$tau), collapse = " "), "\n", sep = "")
  cat("Final fits: edges per group at each grid point, and edges shared by ",
      "all groups:\n", sep = "")
  print(x$table, row.names = FALSE, digits = 4)
  if (!is.null(x$convergence)) {
    conv <- x$convergence
    hit <- sum(conv$limit != "none")
    cat("Convergence: at most ", max(conv$sweeps), " sweeps and ",
        max(conv$passes), " truncation passes per grid point; ", hit,
        " point", if (hit != 1L) "s", " stopped at a limit\n", sep = "")
  }
  invisible(x)
}

coef.vorn_path <- function(object, i, j = 1L, t = 1L,
                           type = c("final", "all-ones"), sparse = FALSE, ...) {
  coef(vorn_point(object, i, j, t), type = type, sparse = sparse)
}

print.vorn_screen <- function(x, ...) {
  p <- nrow(x$keep)
  kept <- sum(x$keep[upper.tri(x$keep)])
  cat("Vorn screening (", x$rule, " rule) at lambda1 = ",
      format_level(x$lambda1), ", lambda2 = ", format_level(x$lambda2), "\n",
      sep = "")
  cat(kept, " of ", p * (p - 1) / 2, " variable pairs may be nonzero; ",
      x$ncomponents, " connected component", if (x$ncomponents != 1L) "s",
      "\n", sep = "")
  sizes <- table(x$components)
  if (length(sizes)) {
    cat("Component sizes:", paste(as.integer(sizes), collapse = " "), "\n")
  }
  invisible(x)
}
