# Fitting, paths and screening (the native calls are in R/native.R).

# Off-diagonal entries that count as edges: |omega_ij| above edge_tol times
# sqrt(omega_ii omega_jj), the scale of a partial correlation. Where the
# penalties hold an entry at zero the fused solver can leave a residue of
# order 1e-8 instead of an exact zero; edge_tol = 0 counts every nonzero.
edge_pattern <- function(m, edge_tol) {
  d <- sqrt(abs(diag(m)))
  a <- unname(abs(m) > edge_tol * outer(d, d))
  a[is.na(a)] <- FALSE
  diag(a) <- FALSE
  a
}

# Edges (i < j) of each precision matrix (edge_pattern), as two-column
# index matrices ordered by i, then j; counted natively, without p x p
# temporaries, the matrices shared out over the threads (src/r/routines.cpp).
edge_sets <- function(omega, edge_tol, threads = 1L) {
  mats <- lapply(omega, function(m) if (is.double(m)) m else matrix(as.double(m), nrow(m)))
  out <- .Call(C_vorn_edges, mats, as.double(edge_tol), as.integer(threads))
  names(out) <- names(omega)
  out
}

# The checks shared by vorn_fit and vorn_path.
prepare <- function(x, pairs, weights, covariance, tol, min_p = 2L,
                    edge_tol = 1e-5, standardize = FALSE, threads = 1L) {
  standardize <- check_flag(standardize, "standardize")
  groups <- check_groups(x, covariance, min_p = min_p, standardize = standardize,
                         threads = threads)
  L <- groups$L
  p <- groups$p
  pair_mat <- check_pairs(pairs, L)
  w <- check_weights(weights, L, groups$n)
  list(groups = groups, L = L, p = p, pairs = pair_mat, M = nrow(pair_mat),
       weights = w, tol = check_tol(tol), edge_tol = check_edge_tol(edge_tol),
       standardize = standardize)
}

new_fit <- function(omega, sigma, omega_l1, sigma_l1, lambda1, lambda2, tau,
                    prep, call, threads = 1L) {
  # The edges of both fits in one call.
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
                     standardize = FALSE, transform = "none", threads = NULL) {
  call <- match.call()
  x <- apply_transform(x, check_transform(transform, covariance))
  threads <- check_threads(threads)
  prep <- prepare(x, pairs, weights, covariance, tol, edge_tol = edge_tol,
                  standardize = standardize, threads = threads)
  if (missing(lambda1)) vorn_stop("`lambda1` is missing")
  if (missing(lambda2)) vorn_stop("`lambda2` is missing")
  if (missing(tau)) vorn_stop("`tau` is missing")
  lambda1 <- check_level(lambda1, "lambda1")
  lambda2 <- check_level(lambda2, "lambda2")
  tau <- check_tau(tau)
  tol <- prep$tol
  p <- prep$p
  L <- prep$L
  M <- prep$M
  check_fit_sizes(p, L, M)
  # The identity start is the routine's own: no p x p matrices are made.
  st <- if (is.null(start)) list(omega = NULL, sigma = NULL) else check_start(start, p, L)
  warn_unpenalised(prep, lambda1)
  # The screened components are fitted one by one, in the same native call,
  # when that is exact (R/split.R).
  split <- check_split(split, prep, tau)
  progress <- native_progress(100L, c(0L, 1L, 3L), "vorn_fit")
  parts <- native_fit(prep$groups$covs, st$omega, st$sigma, lambda1, lambda2,
                      tau, prep$pairs, prep$weights, tol,
                      prep$groups$vars, prep$groups$groups, threads = threads,
                      split = split, max_pass = 20L,
                      progress = progress)
  fit <- new_fit(parts$omega, parts$sigma, parts$omega_l1, parts$sigma_l1,
                 lambda1, lambda2, tau, prep, call, threads = threads)
  fit$convergence <- parts$convergence
  if (split && max(parts$components) > 1L) fit$components <- parts$components
  msg <- limit_message(fit$convergence, lambda1, lambda2, "a larger `tau`")
  if (!is.null(msg)) warning(msg, call. = FALSE)
  fit
}

# Largest off-diagonal |s_ij| over the groups, times 2: from the diagonal
# start, entry (i, j) of group k stays zero in the all-ones fit while
# 2 |s_ij| <= lambda1 (the column subproblem compares 2 w_k s_ij with the
# lasso weight lambda1 w_k), whatever lambda2 is.
lambda1_max <- function(covs) {
  2 * max(vapply(covs, function(s) max(abs(s[upper.tri(s)])), numeric(1)))
}

# Scale of the fusion level: the largest off-diagonal |w_a s_ij^a - w_b s_ij^b|
# over the pairs, the level above which two groups with equal variances have
# every pair difference fused.
lambda2_max <- function(covs, weights, pair_mat) {
  if (nrow(pair_mat) == 0L) return(0)
  d <- vapply(seq_len(nrow(pair_mat)), function(m) {
    a <- pair_mat[m, 1L]
    b <- pair_mat[m, 2L]
    diff <- weights[a] * covs[[a]] - weights[b] * covs[[b]]
    max(abs(diff[upper.tri(diff)]))
  }, numeric(1))
  max(d)
}

# n levels from top down to ratio * top, evenly spaced on the log scale; a
# zero top (nothing to penalise) gives the single level 0.
log_grid <- function(top, n, ratio) {
  if (top == 0) return(0)
  top * ratio^(seq(0, 1, length.out = n))
}

vorn_path <- function(x, lambda1 = NULL, lambda2 = NULL, nlambda1 = 10,
                      nlambda2 = 5, lambda_min_ratio = 0.1, tau,
                      pairs = "complete", weights = "equal", covariance = FALSE,
                      max_pass = 20, start = NULL, tol = 1e-5,
                      parallel = FALSE, edge_tol = 1e-5, standardize = FALSE,
                      transform = "none", split = NULL, threads = NULL) {
  call <- match.call()
  transform <- check_transform(transform, covariance)
  x <- apply_transform(x, transform)
  threads <- check_threads(threads)
  prep <- prepare(x, pairs, weights, covariance, tol, edge_tol = edge_tol,
                  standardize = standardize, threads = threads)
  if (missing(tau)) vorn_stop("`tau` is missing")
  tau <- check_tau_grid(tau)
  tol <- prep$tol
  max_pass <- check_count(max_pass, "max_pass", 0)
  p <- prep$p
  L <- prep$L
  M <- prep$M
  covs <- prep$groups$covs
  if (is.null(lambda1) || is.null(lambda2)) {
    if (!is_number(lambda_min_ratio) || !is.finite(lambda_min_ratio) ||
        lambda_min_ratio <= 0 || lambda_min_ratio > 1) {
      vorn_stop("`lambda_min_ratio` must be one number in (0, 1] (got ",
                describe(lambda_min_ratio), ")")
    }
  }
  default_lambda1 <- is.null(lambda1)
  if (is.null(lambda1)) {
    nlambda1 <- check_count(nlambda1, "nlambda1", 1)
    lambda1 <- log_grid(lambda1_max(covs), nlambda1, lambda_min_ratio)
  } else {
    lambda1 <- check_grid(lambda1, "lambda1")
  }
  if (is.null(lambda2)) {
    nlambda2 <- check_count(nlambda2, "nlambda2", 1)
    lambda2 <- log_grid(lambda2_max(covs, prep$weights, prep$pairs), nlambda2,
                        lambda_min_ratio)
  } else {
    lambda2 <- check_grid(lambda2, "lambda2")
  }
  N1 <- length(lambda1)
  N2 <- length(lambda2)
  NT <- length(tau)
  check_fit_sizes(p, L, M, ngrid = as.double(N1) * N2, nlambda2 = N2)
  st <- check_start(start, p, L)
  parallel <- check_parallel(parallel)
  split <- check_split(split, prep, min(tau))
  warn_unpenalised(prep, min(lambda1))
  # The default grid stops once a fit has more edges than the data can
  # support: n p / 2 per group on average (data input only).
  max_edges <- if (default_lambda1 && !is.null(prep$groups$n)) {
    sum(prep$groups$n) * p / 2
  } else {
    0
  }

  # The lambda1 x lambda2 grid in one native call (or one per lambda1 row
  # as futures, R/parallel.R), each grid point's all-ones fit once, from
  # `start`, and its truncation passes once per tau level: the all-ones fits
  # do not depend on tau. A default grid that the first tau level stops
  # early keeps the whole rows fitted at every level.
  block <- L * p * p
  vars <- prep$groups$vars
  groups <- prep$groups$groups
  G <- N1 * N2
  res <- path_rows(covs, st, lambda1, lambda2, tau, prep, max_pass, tol,
                   parallel, threads = threads, split = split,
                   max_edges = max_edges)
  if (res$done < G) {
    kept <- res$done %/% N2
    at <- min(kept + 1L, N1)
    message("vorn_path: stopped the grid after lambda1 = ",
            format_level(lambda1[kept]), " (", kept, " of ", N1, " levels): ",
            "the fit at lambda1 = ", format_level(lambda1[at]), " has more ",
            "edges than n p / 2 = ", format(max_edges), ", more than the data ",
            "can support; give `lambda1` to fit smaller levels anyway")
    lambda1 <- lambda1[seq_len(kept)]
    N1 <- kept
  }
  points <- vector("list", N1 * N2 * NT)
  for (t in seq_len(NT)) {
    for (a in seq_len(N1)) {
      for (b in seq_len(N2)) {
        g <- (a - 1L) * N2 + b
        off <- ((t - 1) * G + g - 1) * block
        off1 <- (g - 1) * block
        point <- new_fit(
          from_stack(res$omega, p, L, vars, groups, off),
          from_stack(res$sigma, p, L, vars, groups, off),
          from_stack(res$omega_l1, p, L, vars, groups, off1),
          from_stack(res$sigma_l1, p, L, vars, groups, off1),
          lambda1[a], lambda2[b], tau[t], prep, call)
        point$convergence <- convergence_record(res$reports[, (t - 1L) * G + g],
                                                max_pass)
        points[[(t - 1L) * N1 * N2 + g]] <- point
      }
    }
  }
  res <- NULL
  limited <- Filter(Negate(is.null), lapply(points, function(f) {
    limit_message(f$convergence, f$lambda1, f$lambda2, "a larger `max_pass`")
  }))
  if (length(limited)) {
    warning(limit_warning(length(limited), length(points), limited[[1L]]))
  }
  convergence <- do.call(rbind, lapply(points, function(f) {
    data.frame(lambda1 = f$lambda1, lambda2 = f$lambda2, tau = f$tau,
               sweeps = f$convergence$sweeps, passes = f$convergence$passes,
               pass_sweeps = f$convergence$pass_sweeps,
               limit = f$convergence$limit,
               components = f$convergence$components,
               stringsAsFactors = FALSE)
  }))
  levels <- list(lambda1 = lambda1, lambda2 = lambda2, tau = tau)
  edges <- path_grid(levels, vapply(points, function(f) {
    sum(vapply(f$edges, nrow, 1L))
  }, integer(1)))
  structure(list(fits = points, lambda1 = lambda1, lambda2 = lambda2, tau = tau,
                 edges = edges, pairs = prep$pairs, weights = prep$weights,
                 max_pass = max_pass, tol = tol, edge_tol = prep$edge_tol,
                 vars = vars, groups = groups,
                 call = call, parallel = parallel, covs = covs,
                 convergence = convergence, split = split, threads = threads,
                 n = prep$groups$n, weights_arg = weights, transform = transform,
                 data = if (!covariance) lapply(x, as.matrix),
                 standardize = prep$standardize),
            class = "vorn_path")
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
  groups <- check_groups(x, covariance, min_p = 1L, standardize = standardize)
  rule <- check_choice(rule, c("subset", "sorted"), "rule")
  if (missing(lambda1)) vorn_stop("`lambda1` is missing")
  if (missing(lambda2)) vorn_stop("`lambda2` is missing")
  lambda1 <- check_level(lambda1, "lambda1")
  lambda2 <- check_level(lambda2, "lambda2")
  L <- groups$L
  p <- groups$p
  w <- check_weights(weights, L, groups$n)
  check_size(as.double(p) * p, "variables^2")
  check_size(as.double(L) * p * p, "groups x variables^2")

  keep <- native_screen(groups$covs, lambda1, lambda2, w, rule)
  dimnames(keep) <- list(groups$vars, groups$vars)
  comp <- components(keep)
  names(comp) <- groups$vars
  structure(list(keep = keep, components = comp,
                 ncomponents = if (p) max(comp) else 0L, lambda1 = lambda1,
                 lambda2 = lambda2, rule = rule, weights = w),
            class = "vorn_screen")
}

# Connected components of the off-diagonal pattern, numbered 1, 2, ... in
# the order of their first variable.
components <- function(adj) {
  p <- nrow(adj)
  comp <- integer(p)
  current <- 0L
  for (v in seq_len(p)) {
    if (comp[v]) next
    current <- current + 1L
    queue <- v
    comp[v] <- current
    while (length(queue)) {
      u <- queue[1L]
      queue <- queue[-1L]
      nb <- which(adj[u, ] & comp == 0L)
      nb <- nb[nb != u]
      comp[nb] <- current
      queue <- c(queue, nb)
    }
  }
  comp
}
