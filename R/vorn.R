# Fitting, paths and screening. Each checks its arguments (R/checks.R),
# prepares the groups' covariances (R/prepare.R), calls the library
# (R/native.R) and converts what comes back into its result.

# Off-diagonal entries that count as edges, as a symmetric logical matrix
# (of a dense or a sparse precision matrix):
# the library's rule (edge_sets), |omega_ij| above edge_tol times
# sqrt(omega_ii) sqrt(omega_jj), the scale of a partial correlation, read
# from the upper triangle. Where the penalties hold an entry at zero the
# fused solver can leave a residue of order 1e-8 instead of an exact zero;
# edge_tol = 0 counts every nonzero.
edge_pattern <- function(m, edge_tol) {
  e <- edge_sets(list(m), edge_tol)[[1L]]
  p <- nrow(m)
  i <- e[, 1L]
  j <- e[, 2L]
  a <- matrix(FALSE, p, p)
  a[i + (j - 1) * p] <- TRUE
  a[j + (i - 1) * p] <- TRUE
  a
}

# A "vorn" fit of the problem `prep` from its final and all-ones fits
# (dense or sparse, R/sparse.R; sigma and sigma_l1 NULL on a sparse path's
# points), with the edges of both (counted in one call).
new_fit <- function(omega, sigma, omega_l1, sigma_l1, lambda1, lambda2, tau,
                    prep, call, threads = 1L) {
  L <- length(omega)
  edges <- edge_sets(c(omega, omega_l1), prep$edge_tol, threads)
  structure(list(omega = omega, sigma = sigma, omega_l1 = omega_l1,
                 sigma_l1 = sigma_l1, edges = edges[seq_len(L)],
                 edges_l1 = edges[L + seq_len(L)], lambda1 = lambda1,
                 lambda2 = lambda2, tau = tau, pairs = prep$pairs,
                 weights = prep$weights, tol = prep$tol, edge_tol = prep$edge_tol,
                 n = prep$groups$n, standardize = prep$standardize,
                 vars = prep$groups$vars, groups = prep$groups$groups,
                 call = call),
            class = "vorn")
}

vorn_fit <- function(x, lambda1, lambda2, tau, pairs = "complete",
                     weights = "equal", covariance = FALSE, start = NULL,
                     tol = 1e-5, split = NULL, edge_tol = 1e-5,
                     standardize = FALSE, transform = "none", threads = NULL,
                     exact_zeros = TRUE, solver = "auto", sparse = NULL) {
  call <- match.call()
  exact_zeros <- check_flag(exact_zeros, "exact_zeros")
  # The exported routine's iterate is the general sweep's.
  solver <- if (exact_zeros) check_solver(solver) else "general"
  transform <- check_transform(transform, covariance)
  threads <- check_threads(threads)
  x <- apply_transform(x, transform, threads)
  prob <- check_problem(x, pairs, weights, covariance, tol, edge_tol, standardize)
  if (missing(lambda1)) vorn_stop("`lambda1` is missing")
  if (missing(lambda2)) vorn_stop("`lambda2` is missing")
  if (missing(tau)) {
    vorn_stop("`tau` is missing: the truncation threshold (`tau = Inf` fits ",
              "without truncation; see ?vorn_fit)")
  }
  lambda1 <- check_level(lambda1, "lambda1")
  lambda2 <- check_level(lambda2, "lambda2")
  tau <- check_tau(tau)
  sparse <- check_sparse(sparse, prob$p, 4 * prob$L)
  # The screened components are fitted one by one, in the same native call,
  # when that is exact (R/split.R).
  split <- check_split(split, prob, tau)
  # A sparse split fit of data from the identity start never forms a p x p
  # matrix: screened in tiles and fitted block by block from the data.
  if (sparse && split && !prob$groups$covariance && is.null(start)) {
    return(fit_from_data(prob, lambda1, lambda2, tau, exact_zeros, threads, solver, call))
  }
  check_fit_sizes(prob$p, prob$L, prob$M)
  # The identity start is the routine's own: no p x p matrices are made.
  st <- if (is.null(start)) list() else check_start(start, prob$p, prob$L)
  prep <- prepare_problem(prob, threads)
  warn_unpenalised(prep, lambda1)
  progress <- native_progress(100L, c("sweep", "pass", "component"), "vorn_fit")
  parts <- native_fit(prep$groups$covs, st$omega, st$sigma, lambda1, lambda2,
                      tau, prep$pairs, prep$weights, prep$tol,
                      prep$groups$vars, prep$groups$groups, threads = threads,
                      split = split, progress = progress,
                      solve_to_tol = exact_zeros, solver = solver)
  if (exact_zeros) {
    native_exact_zeros(parts$omega, parts$sigma, prep$edge_tol)
    native_exact_zeros(parts$omega_l1, parts$sigma_l1, prep$edge_tol)
  }
  if (sparse) {
    final <- sparse_lists(parts$omega, parts$sigma)
    ones <- sparse_lists(parts$omega_l1, parts$sigma_l1)
    parts[c("omega", "sigma", "omega_l1", "sigma_l1")] <- list(
      final$omega, final$sigma, ones$omega, ones$sigma)
    final <- ones <- NULL
  }
  fit <- new_fit(parts$omega, parts$sigma, parts$omega_l1, parts$sigma_l1,
                 lambda1, lambda2, tau, prep, call, threads = threads)
  fit$convergence <- parts$convergence
  if (split && max(parts$components) > 1L) fit$components <- parts$components
  warn_fit_limit(fit, "a larger `tau`")
  fit
}

# vorn_fit's sparse split fit of data: the groups' centred data go to the
# library, which screens them in tiles and returns each group's results as
# compressed columns (the nonzero entries of omega's blocks, sigma's dense
# blocks), so the fit holds no p x p matrix at any point.
fit_from_data <- function(prob, lambda1, lambda2, tau, exact_zeros, threads, solver,
                          call) {
  prep <- prob
  g <- prepare_data_groups(prob$groups, prob$standardize, threads)
  prep$groups <- g
  warn_unpenalised(prep, lambda1)
  progress <- native_progress(100L, c("sweep", "pass", "component"), "vorn_fit")
  parts <- native_fit_data(g$centred, g$divisor, g$scale, lambda1, lambda2, tau,
                           prep$pairs, prep$weights, prep$tol, g$vars, g$groups,
                           threads = threads, progress = progress,
                           exact_zeros = exact_zeros, edge_tol = prep$edge_tol,
                           variances = g$variances, solver = solver)
  prep$groups$centred <- g <- NULL
  dn <- list(prep$groups$vars, prep$groups$vars)
  as_sparse <- function(part) {
    out <- lapply(part, function(m) new_csc(m, prep$p, dn))
    names(out) <- prep$groups$groups
    out
  }
  fit <- new_fit(as_sparse(parts$omega), as_sparse(parts$sigma),
                 as_sparse(parts$omega_l1), as_sparse(parts$sigma_l1),
                 lambda1, lambda2, tau, prep, call, threads = threads)
  fit$convergence <- parts$convergence
  if (max(parts$components) > 1L) fit$components <- parts$components
  warn_fit_limit(fit, "a larger `tau`")
  fit
}

vorn_path <- function(x, lambda1 = NULL, lambda2 = NULL, nlambda1 = 10,
                      nlambda2 = 5, lambda_min_ratio = 0.1, tau,
                      pairs = "complete", weights = "equal", covariance = FALSE,
                      max_pass = NULL, start = NULL, tol = 1e-5,
                      parallel = FALSE, edge_tol = 1e-5, standardize = FALSE,
                      transform = "none", split = NULL, threads = NULL,
                      solver = "auto", exact_zeros = TRUE, sparse = NULL) {
  call <- match.call()
  exact_zeros <- check_flag(exact_zeros, "exact_zeros")
  # Every point as vorn_fit makes it (exact_zeros = TRUE: solves to tol,
  # exact zeros, warm starts from the matrices returned), or the exported
  # path's iterates.
  solver <- if (exact_zeros) check_solver(solver) else "general"
  transform <- check_transform(transform, covariance)
  threads <- check_threads(threads)
  x <- apply_transform(x, transform, threads)
  prob <- check_problem(x, pairs, weights, covariance, tol, edge_tol, standardize)
  if (missing(tau)) {
    vorn_stop("`tau` is missing: one truncation threshold or several (`tau = Inf` ",
              "fits without truncation; see ?vorn_path)")
  }
  tau <- check_tau_grid(tau)
  max_pass <- check_max_pass(max_pass)
  grid <- check_path_grid(lambda1, lambda2, nlambda1, nlambda2, lambda_min_ratio)
  parallel <- check_parallel(parallel)
  split <- check_split(split, prob, min(tau))
  # A sparse split path of data from the identity start, run in the calling
  # process, never forms a p x p matrix (R/datapath.R).
  if (split && !prob$groups$covariance && is.null(start) && !parallel &&
      check_sparse(sparse, prob$p, 2 * (length(tau) + 1) * grid_points(grid) * prob$L)) {
    res <- path_from_data(prob, grid, tau, max_pass, exact_zeros, threads, solver, call)
    points <- res$points
    levels <- res$levels
    prep <- res$prep
    warn_path_limits(points)
    return(structure(list(fits = points, lambda1 = levels$lambda1,
                          lambda2 = levels$lambda2, tau = tau,
                          edges = path_grid(levels, total_edges(points)),
                          pairs = prep$pairs, weights = prep$weights,
                          max_pass = max_pass, tol = prep$tol, edge_tol = prep$edge_tol,
                          vars = prep$groups$vars, groups = prep$groups$groups,
                          call = call, parallel = parallel, covs = res$covs,
                          convergence = convergence_table(points), split = split,
                          threads = threads, n = prep$groups$n, weights_arg = weights,
                          transform = transform, exact_zeros = exact_zeros,
                          data = lapply(x, as.matrix),
                          standardize = prep$standardize, sparse = TRUE),
                     class = "vorn_path"))
  }
  # The identity start, when no start is given, as dense matrices.
  st <- check_start(start, prob$p, prob$L)
  prep <- prepare_problem(prob, threads)
  levels <- path_levels(grid, prep, tau)
  N1 <- length(levels$lambda1)
  N2 <- length(levels$lambda2)
  # Final and all-ones pairs at every point and level; stored sparse, each
  # native call fits a few lambda1 rows (sparse_rows_per_call).
  sparse <- check_sparse(sparse, prep$p, 2 * (length(tau) + 1) * N1 * N2 * prep$L)
  check_fit_sizes(prep$p, prep$L, prep$M, ngrid = as.double(if (sparse) 1 else N1) * N2,
                  nlambda2 = N2)
  warn_unpenalised(prep, min(levels$lambda1))
  max_edges <- grid_max_edges(grid, prep)
  # The lambda1 x lambda2 grid in one native call (or one per lambda1 row
  # as futures, R/parallel.R), each grid point's all-ones fit once, from
  # `start`, and its truncation passes once per tau level: the all-ones fits
  # do not depend on tau. A default grid that the first tau level stops
  # early keeps the whole rows fitted at every level. Stored sparse, the
  # grid is fitted a few rows at a time (sparse_path_points).
  if (sparse) {
    res <- sparse_path_points(st, levels, prep, call, max_pass, parallel,
                              threads, split, max_edges, solver, exact_zeros)
    levels$lambda1 <- fitted_lambda1(levels$lambda1, res$done, N2, max_edges)
    points <- row_points(res$rows, length(levels$lambda1), N2, length(tau))
  } else {
    res <- path_rows(prep$groups$covs, st, levels$lambda1, levels$lambda2, tau,
                     prep, max_pass, prep$tol, parallel, threads = threads,
                     split = split, max_edges = max_edges, solver = solver,
                     exact_zeros = exact_zeros)
    levels$lambda1 <- fitted_lambda1(levels$lambda1, res$done, N2, max_edges)
    points <- path_points(res, levels, N1 * N2, prep, call, max_pass)
  }
  res <- NULL
  warn_path_limits(points)
  structure(list(fits = points, lambda1 = levels$lambda1,
                 lambda2 = levels$lambda2, tau = tau,
                 edges = path_grid(levels, total_edges(points)),
                 pairs = prep$pairs, weights = prep$weights,
                 max_pass = max_pass, tol = prep$tol, edge_tol = prep$edge_tol,
                 vars = prep$groups$vars, groups = prep$groups$groups,
                 call = call, parallel = parallel, covs = prep$groups$covs,
                 convergence = convergence_table(points), split = split,
                 threads = threads, n = prep$groups$n, weights_arg = weights,
                 transform = transform, exact_zeros = exact_zeros,
                 data = if (!covariance) lapply(x, as.matrix),
                 standardize = prep$standardize, sparse = sparse),
            class = "vorn_path")
}

# The fits of a path from native_path's result: every fitted point at
# every tau level (level outer, then lambda1, then lambda2), each with its
# convergence record. The stacks hold `stride` points per level, the whole
# grid asked for, of which those of the fitted rows of `levels` are read.
path_points <- function(res, levels, stride, prep, call, max_pass) {
  p <- prep$p
  L <- prep$L
  N1 <- length(levels$lambda1)
  N2 <- length(levels$lambda2)
  NT <- length(levels$tau)
  block <- L * p * p
  vars <- prep$groups$vars
  groups <- prep$groups$groups
  points <- vector("list", N1 * N2 * NT)
  for (t in seq_len(NT)) {
    for (a in seq_len(N1)) {
      for (b in seq_len(N2)) {
        g <- (a - 1L) * N2 + b
        off <- ((t - 1) * stride + g - 1) * block
        off1 <- (g - 1) * block
        point <- new_fit(
          from_stack(res$omega, p, L, vars, groups, off),
          from_stack(res$sigma, p, L, vars, groups, off),
          from_stack(res$omega_l1, p, L, vars, groups, off1),
          from_stack(res$sigma_l1, p, L, vars, groups, off1),
          levels$lambda1[a], levels$lambda2[b], levels$tau[t], prep, call)
        point$convergence <- convergence_record(res$reports[, (t - 1L) * stride + g],
                                                max_pass)
        points[[(t - 1L) * N1 * N2 + g]] <- point
      }
    }
  }
  points
}

# The points of a path stored sparse (see vorn_path), fitted a few lambda1
# rows per native call so that only those rows' dense matrices exist at once
# (sparse_rows_per_call): within a call, as in the grid in one call, each
# row is warm-started from the all-ones fit of the row before's first point
# and the rows' chains run side by side on the threads; the first row of a
# call starts from the last row's first point of the call before (the
# matrices it returned, which are what the grid in one call starts from),
# so the points have the bits of the grid in one call. As futures, every
# row starts from `start`. Returns each fitted row's points (row_points puts
# them in path order; rows not fitted are NULL) and `done` as path_rows
# counts it: a row holding a fit with more than max_edges edges (at the
# first tau level) is the last one fitted, and a call after the first stops
# at that point.
sparse_path_points <- function(start, levels, prep, call, max_pass, parallel,
                               threads, split, max_edges, solver = "auto",
                               exact_zeros = TRUE) {
  lambda1 <- levels$lambda1
  N1 <- length(lambda1)
  N2 <- length(levels$lambda2)
  NT <- length(levels$tau)
  p <- prep$p
  L <- prep$L
  vars <- prep$groups$vars
  groups <- prep$groups$groups
  block <- L * p * p
  # Rows `as` in one call: each whole row's fits (level outer, then lambda2)
  # and its first point (1..N2) above max_edges (0 for none), up to the
  # first row with one; a row the edge stop cut short has no fits, only that
  # point. `start` for the next call: the first point of the last row.
  rows_call <- function(as, start, progress, edges) {
    k <- length(as)
    G <- k * N2
    res <- path_rows(prep$groups$covs, start, lambda1[as], levels$lambda2,
                     levels$tau, prep, max_pass, prep$tol, FALSE,
                     threads = threads, split = split, progress = progress,
                     solver = solver, exact_zeros = exact_zeros,
                     max_edges = edges, whole_first_row = as[1L] == 1L)
    out <- vector("list", k)
    for (j in seq_len(k)) {
      first <- (j - 1L) * N2
      if (first + N2 > res$done) {
        out[[j]] <- list(fits = NULL, over = res$done - first)
        break
      }
      fits <- vector("list", NT * N2)
      for (t in seq_len(NT)) {
        for (b in seq_len(N2)) {
          g <- (t - 1L) * G + first + b
          omega <- sparse_lists(from_stack(res$omega, p, L, vars, groups, (g - 1) * block))$omega
          ones <- sparse_lists(from_stack(res$omega_l1, p, L, vars, groups,
                                          (first + b - 1) * block))$omega
          fit <- new_fit(omega, NULL, ones, NULL, lambda1[as[j]], levels$lambda2[b],
                         levels$tau[t], prep, call)
          fit$convergence <- convergence_record(res$reports[, g], max_pass)
          fits[[(t - 1L) * N2 + b]] <- fit
        }
      }
      over <- 0L
      if (max_edges > 0) {
        e <- total_edges(fits[seq_len(N2)])
        if (any(e > max_edges)) over <- which(e > max_edges)[1L]
      }
      out[[j]] <- list(fits = fits, over = over)
      if (over > 0L) break
    }
    first <- (k - 1L) * N2 * block
    last <- (k * N2 - 1L) * block
    next_start <- list(omega = from_stack(res$omega_l1, p, L, NULL, NULL, first),
                       sigma = from_stack(res$sigma_l1, p, L, NULL, NULL, first))
    probe_start <- list(omega = from_stack(res$omega_l1, p, L, NULL, NULL, last),
                        sigma = from_stack(res$sigma_l1, p, L, NULL, NULL, last))
    list(rows = out, start = next_start, probe_start = probe_start)
  }
  # Whether row a has a fit above max_edges at its last point, fitted as
  # vorn_fit does (first tau level) from the all-ones fit of the last point
  # of the row before (`from`): the same problem the chain would solve to
  # tol, reached without the row's other points.
  probe_over <- function(a, from) {
    fit <- native_fit(prep$groups$covs, from$omega, from$sigma, lambda1[a],
                      levels$lambda2[N2], levels$tau[1L], prep$pairs, prep$weights,
                      prep$tol, threads = threads, split = split, max_pass = max_pass,
                      solve_to_tol = exact_zeros, solver = solver)
    sum(vapply(edge_sets(fit$omega, prep$edge_tol, threads), nrow, 1L)) > max_edges
  }
  rows <- vector("list", N1)
  done <- N1 * N2
  if (parallel) {
    bar <- progress_bar(N1 * N2)
    rows <- run_futures(seq_len(N1), function(a) {
      r <- rows_call(a, start, NULL, 0)$rows[[1L]]
      bar(sprintf("vorn_path: lambda1 = %s", format_level(lambda1[a])), amount = N2)
      r
    }, "vorn_path(parallel = TRUE)", future.seed = NULL)
  } else {
    progress <- native_progress(N1 * N2, "grid_point", "vorn_path")
    per_call <- sparse_rows_per_call(p, L, N2, NT)
    a0 <- 1L
    while (a0 <= N1) {
      as <- a0:min(N1, a0 + per_call - 1L)
      # The grid-point count of this call, continued over the calls.
      hook <- if (!is.null(progress)) {
        function(kind, index, total, change) {
          progress(kind, (a0 - 1L) * N2 + index, N1 * N2, change)
        }
      }
      res <- rows_call(as, start, hook, max_edges)
      start <- res$start
      from <- res$probe_start
      res$start <- res$probe_start <- NULL
      for (j in seq_along(res$rows)) {
        a <- as[j]
        rows[a] <- list(res$rows[[j]])
        if (rows[[a]]$over > 0L) {
          # As the grid in one call counts: the whole first row, or up to
          # the point above the cap in a later one.
          done <- if (a == 1L) N2 else (a - 1L) * N2 + rows[[a]]$over
          break
        }
      }
      res <- NULL
      if (done < N1 * N2) break
      a0 <- a0 + length(as)
      # Near the cap (a fit of the row before above half of it) the next
      # row's densest point, its last, is tried first: when it is above the
      # cap the grid ends there as the chain would end in that row, without
      # the chain's points before it, the dearest fits of the grid.
      if (a0 <= N1 && max_edges > 0 && N2 > 1L &&
          max(total_edges(rows[[a0 - 1L]]$fits[seq_len(N2)])) > max_edges / 2 &&
          probe_over(a0, from)) {
        done <- a0 * N2
        break
      }
      from <- NULL
    }
  }
  list(rows = rows, done = done)
}

# Rows of a sparse path fitted per native call: as many as keep the call's
# dense results (final and all-ones omega and sigma of every point and tau
# level) within sparse_bytes, at least one. More rows per call let their
# chains run side by side; the bits do not depend on it.
sparse_rows_per_call <- function(p, L, N2, NT) {
  row_bytes <- 8 * as.double(p) * p * L * N2 * 2 * (NT + 1)
  max(1L, as.integer(min(sparse_bytes %/% row_bytes, .Machine$integer.max)))
}

# The fits of the first N1 rows of sparse_path_points in path order: level
# outer, then lambda1, then lambda2.
row_points <- function(rows, N1, N2, NT) {
  points <- vector("list", N1 * N2 * NT)
  for (a in seq_len(N1)) {
    for (t in seq_len(NT)) {
      for (b in seq_len(N2)) {
        points[[(t - 1L) * N1 * N2 + (a - 1L) * N2 + b]] <- rows[[a]]$fits[[(t - 1L) * N2 + b]]
      }
    }
  }
  points
}

# The number of edges of each fit, over its groups.
total_edges <- function(points) {
  vapply(points, function(f) sum(vapply(f$edges, nrow, 1L)), integer(1))
}

# Values of the grid points (in the order of path$fits) as a lambda1 x
# lambda2 matrix, or with several tau levels a lambda1 x lambda2 x tau
# array; `path` needs only the three grids.
path_grid <- function(path, v) {
  N1 <- length(path$lambda1)
  N2 <- length(path$lambda2)
  NT <- length(path$tau)
  names1 <- format(path$lambda1, digits = 4)
  names2 <- format(path$lambda2, digits = 4)
  if (NT == 1L) {
    return(matrix(v, N1, N2, byrow = TRUE,
                  dimnames = list(lambda1 = names1, lambda2 = names2)))
  }
  # Within one tau level the points run lambda2 fastest.
  out <- aperm(array(v, c(N2, N1, NT)), c(2L, 1L, 3L))
  dimnames(out) <- list(lambda1 = names1, lambda2 = names2,
                        tau = format(path$tau, digits = 4))
  out
}

# The grid indices (i, j, t) of point g of path$fits.
path_index <- function(path, g) {
  N1 <- length(path$lambda1)
  N2 <- length(path$lambda2)
  g0 <- g - 1L
  c(i = (g0 %/% N2) %% N1 + 1L, j = g0 %% N2 + 1L, t = g0 %/% (N1 * N2) + 1L)
}

vorn_point <- function(path, i, j = 1L, t = 1L) {
  if (!inherits(path, "vorn_path")) vorn_stop("`path` must be a vorn_path")
  N1 <- length(path$lambda1)
  N2 <- length(path$lambda2)
  NT <- length(path$tau)
  if (!is_number(i) || i != round(i) || i < 1 || i > N1) {
    vorn_stop("`i` must be one index into the lambda1 grid (1..", N1, ")")
  }
  if (!is_number(j) || j != round(j) || j < 1 || j > N2) {
    vorn_stop("`j` must be one index into the lambda2 grid (1..", N2, ")")
  }
  if (!is_number(t) || t != round(t) || t < 1 || t > NT) {
    vorn_stop("`t` must be one index into the tau grid (1..", NT, ")")
  }
  path$fits[[((t - 1) * N1 + (i - 1)) * N2 + j]]
}

`[.vorn_path` <- function(x, i, j, t) {
  if (missing(j)) j <- 1L
  if (missing(t)) t <- 1L
  vorn_point(x, i, j, t)
}

vorn_screen <- function(x, lambda1, lambda2, rule = c("subset", "sorted"),
                        weights = "equal", covariance = FALSE,
                        standardize = FALSE) {
  standardize <- check_flag(standardize, "standardize")
  checked <- check_groups(x, covariance, min_p = 1L)
  rule <- check_choice(rule, c("subset", "sorted"), "rule")
  if (missing(lambda1)) vorn_stop("`lambda1` is missing")
  if (missing(lambda2)) vorn_stop("`lambda2` is missing")
  lambda1 <- check_level(lambda1, "lambda1")
  lambda2 <- check_level(lambda2, "lambda2")
  L <- checked$L
  p <- checked$p
  w <- check_weights(weights, L, checked$n)
  check_size(as.double(p) * p, "variables^2")
  check_size(as.double(L) * p * p, "groups x variables^2")
  groups <- prepare_groups(checked, standardize)
  keep <- native_screen(groups$covs, lambda1, lambda2, w, rule)
  dimnames(keep) <- list(groups$vars, groups$vars)
  comp <- components(keep)
  names(comp) <- groups$vars
  structure(list(keep = keep, components = comp,
                 ncomponents = if (p) max(comp) else 0L, lambda1 = lambda1,
                 lambda2 = lambda2, rule = rule, weights = w),
            class = "vorn_screen")
}
