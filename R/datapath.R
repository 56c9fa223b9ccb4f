# A path from data stored sparse: the groups' data screened once in tiles
# at the path's smallest levels (the pairs passing there include those of
# every larger level), each grid point's components derived from that
# list, and its blocks formed from the data's own columns and fitted, so
# that no p x p matrix is ever formed. The warm starts are the grid's own:
# a point from the one before it in its row, a row's first point from the
# row before's first, each component's start cut from that fit's blocks.

# vorn_path's sparse split path of data from the identity start, run one
# grid point per native call. `grid` as check_path_grid gives it.
path_from_data <- function(prob, grid, tau, max_pass, exact_zeros, threads, solver,
                           call) {
  prep <- prob
  g <- prepare_data_groups(prob$groups, prob$standardize, threads)
  prep$groups <- g
  p <- prep$p
  L <- prep$L
  dims <- as.integer(c(p, L, prep$M))
  pairs <- prep$pairs
  screen <- function(lambda1, lambda2, levels, end = NULL) {
    res <- native_data_path(g, prep$weights, pairs, dims, lambda1, lambda2, threads, levels,
                            end)
    native_status(res$status, "the screening of the path")
    res
  }
  lambda1 <- grid$lambda1
  lambda2 <- grid$lambda2
  if (is.null(lambda1) || is.null(lambda2)) {
    # The largest entries from the data in tiles, as lambda1_max and
    # lambda2_max read them from the covariances.
    top <- screen(Inf, Inf, TRUE)$levels
    if (is.null(lambda1)) lambda1 <- log_grid(2 * top[1L], grid$nlambda1, grid$ratio)
    if (is.null(lambda2)) {
      lambda2 <- log_grid(if (prep$M > 0L) top[2L] else 0, grid$nlambda2, grid$ratio)
    }
  }
  levels <- list(lambda1 = lambda1, lambda2 = lambda2, tau = tau)
  end <- if (grid$default_lambda1) capped_grid_end(lambda1, grid$ratio, p)
  handle <- screen(min(lambda1), min(lambda2), FALSE, end)$handle
  if (grid$default_lambda1) {
    lambda1 <- component_capped_grid(handle, lambda1, min(lambda2), grid$ratio, p)
    levels$lambda1 <- lambda1
  }
  warn_unpenalised(prep, min(lambda1))
  max_edges <- grid_max_edges(grid, prep)
  N1 <- length(lambda1)
  N2 <- length(lambda2)
  NT <- length(tau)
  dn <- list(g$vars, g$vars)
  as_sparse <- function(part) {
    out <- lapply(part, function(m) new_csc(m, p, dn))
    names(out) <- g$groups
    out
  }
  bar <- progress_bar(N1 * N2)
  row <- function(a) {
    fits <- vector("list", NT * N2)
    for (b in seq_len(N2)) {
      start <- if (b > 1L) 1L else if (a > 1L) 2L else 0L
      res <- native_data_point(handle, lambda1[a], lambda2[b], tau, prep$tol, max_pass,
                               threads, if (exact_zeros) prep$edge_tol else -1, exact_zeros,
                               exact_zeros && identical(solver, "auto"), start, b == 1L)
      for (t in seq_len(NT)) {
        native_status(res$status[t], "the path", res$reports[, t], g$variances, g$vars,
                      g$groups)
      }
      if (!length(res$omega)) vorn_stop("the library could not obtain memory for the path")
      ones <- as_sparse(res$omega_l1)
      for (t in seq_len(NT)) {
        fit <- new_fit(as_sparse(res$omega[[t]]), NULL, ones, NULL, lambda1[a], lambda2[b],
                       tau[t], prep, call)
        fit$convergence <- convergence_record(res$reports[, t], max_pass)
        fits[[(t - 1L) * N2 + b]] <- fit
      }
      bar(sprintf("vorn_path: lambda1 = %s", format_level(lambda1[a])))
      # A row after the first ends at its first point above the cap: the
      # grid ends there, and the row's denser points are not fitted.
      if (a > 1L && max_edges > 0 && total_edges(fits[b]) > max_edges) {
        return(list(fits = fits, over = b))
      }
    }
    list(fits = fits, over = row_over(fits, N2, max_edges))
  }
  # Whether row a's last point, its densest, has a fit above the cap, fitted
  # at the first tau level from the all-ones fit of the point fitted last
  # (the row before's last) without the row's other points. The row's first
  # point still starts from the row before's first, so the chain's fits do
  # not depend on whether this ran.
  probe_over <- function(a) {
    res <- native_data_point(handle, lambda1[a], lambda2[N2], tau[1L], prep$tol, max_pass,
                             threads, if (exact_zeros) prep$edge_tol else -1, exact_zeros,
                             exact_zeros && identical(solver, "auto"), 1L, FALSE)
    native_status(res$status[1L], "the path", res$reports[, 1L], g$variances, g$vars,
                  g$groups)
    if (!length(res$omega)) vorn_stop("the library could not obtain memory for the path")
    fit <- new_fit(as_sparse(res$omega[[1L]]), NULL, as_sparse(res$omega_l1), NULL,
                   lambda1[a], lambda2[N2], tau[1L], prep, call)
    total_edges(list(fit)) > max_edges
  }
  rows <- vector("list", N1)
  done <- N1 * N2
  for (a in seq_len(N1)) {
    # Near the cap (a fit of the row before above half of it) the row's
    # densest point is tried first, as on the covariances: when it is above
    # the cap the grid ends before the row, without its dearest fits.
    if (a > 1L && max_edges > 0 && N2 > 1L &&
        max(total_edges(rows[[a - 1L]]$fits[seq_len(N2)])) > max_edges / 2 &&
        probe_over(a)) {
      rows[[a]] <- list(fits = vector("list", NT * N2), over = 1L)
      done <- (a - 1L) * N2 + 1L
      break
    }
    rows[[a]] <- row(a)
    if (rows[[a]]$over > 0L) {
      done <- if (a == 1L) N2 else (a - 1L) * N2 + rows[[a]]$over
      break
    }
  }
  handle <- NULL
  levels$lambda1 <- fitted_lambda1(levels$lambda1, done, N2, max_edges)
  points <- row_points(rows, length(levels$lambda1), N2, NT)
  rows <- NULL
  # The criteria read the covariance entries they need from the data.
  moments <- lapply(seq_len(L), function(k) {
    structure(list(x = g$centred[[k]], divisor = g$divisor[k], scale = g$scale[[k]]),
              class = "vorn_group_moments")
  })
  names(moments) <- g$groups
  list(points = points, levels = levels, prep = prep, covs = moments)
}

# The first point (1..N2) of a row's fits at the first tau level with more
# than max_edges edges, 0 for none (or no cap).
row_over <- function(fits, N2, max_edges) {
  if (max_edges <= 0) return(0L)
  edges <- total_edges(fits[seq_len(N2)])
  if (any(edges > max_edges)) which(edges > max_edges)[1L] else 0L
}
