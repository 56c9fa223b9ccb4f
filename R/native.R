# The library's host entry points, one R function per routine. Everything
# else in the package reaches the library through these functions, so a
# change of calling convention touches this file only. Every argument has
# been checked before it gets here (R/checks.R); the library checks nothing.

# The one place that enters the library. NAOK lets tau = Inf through. The
# call runs with one BLAS thread (R/blas_threads.R).
call_native <- function(routine, ...) {
  with_one_blas_thread(.C(routine, ..., NAOK = TRUE))
}

# The current number of BLAS threads (-1 when the BLAS offers no control);
# a count n >= 1 is set afterwards.
blas_threads <- function(n = 0L) .Call(C_blas_threads, as.integer(n))

# A list of L p x p matrices as the library's row-major stack.
to_stack <- function(mats) {
  unlist(lapply(mats, function(m) as.vector(t(m))), use.names = FALSE)
}

# Blocks of row-major stacks back to lists of matrices with names.
from_stack <- function(v, p, L, vars, groups, offset = 0) {
  p2 <- p * p
  out <- vector("list", L)
  for (k in seq_len(L)) {
    start <- offset + (k - 1) * p2
    out[[k]] <- matrix(v[start + seq_len(p2)], p, p, byrow = TRUE,
                       dimnames = list(vars, vars))
  }
  names(out) <- groups
  out
}

# 0-based pair list as the library reads it: first, second, first, ...
native_pairs <- function(pair_mat) {
  if (nrow(pair_mat) == 0L) return(integer(2L))
  as.integer(t(pair_mat - 1L))
}

# The library marks a failed allocation by NaN in every output entry.
check_native_result <- function(v, what) {
  if (all(is.nan(v))) {
    vorn_stop("the library could not obtain memory for ", what)
  }
  if (any(!is.finite(v))) {
    vorn_stop(what, " produced non-finite values; check for nearly constant ",
              "or collinear variables, or increase `lambda1`")
  }
}

# matrix_grouping: one fit of the L covariances in `covs` from the starting
# pair (start_omega, start_sigma). Returns the final fits, their inverses,
# the all-ones fits and their inverses as lists of matrices, named by
# `vars` and `groups`.
native_fit <- function(covs, start_omega, start_sigma, lambda1, lambda2, tau,
                       pair_mat, weights, tol, vars = NULL, groups = NULL) {
  p <- nrow(covs[[1L]])
  L <- length(covs)
  n_el <- L * p * p
  res <- call_native(C_matrix_grouping,
            omega = rep(NaN, n_el),
            omega_l1 = to_stack(start_omega),
            sigma = rep(NaN, n_el),
            sigma_l1 = to_stack(start_sigma),
            sample_cov = to_stack(covs),
            lambda1 = lambda1, lambda2 = lambda2, tau = tau,
            pairs = native_pairs(pair_mat),
            graph_weights = weights,
            nvar = as.integer(p), ngraph = as.integer(L),
            npair = as.integer(nrow(pair_mat)), tol = tol)
  check_native_result(res$omega, "the fit")
  check_native_result(res$sigma, "the fit")
  lapply(res[c("omega", "sigma", "omega_l1", "sigma_l1")], function(v) {
    from_stack(v, p, L, vars, groups)
  })
}

# matrix_grouping_path over one lambda1 level and the lambda2 grid, from
# the starting pair given as row-major stacks (the path passes each row's
# end on to the next without unstacking it). Returns the final fits, their
# inverses, the all-ones fits and their inverses of the grid points as
# row-major stacks.
native_path_row <- function(covs_stack, start_omega, start_sigma, lambda1,
                            lambda2, tau, pairs, weights, p, L, M, max_pass,
                            tol) {
  block <- L * p * p
  n_el <- length(lambda2) * block
  omega_l1 <- rep(NaN, n_el)
  sigma_l1 <- rep(NaN, n_el)
  omega_l1[seq_len(block)] <- start_omega
  sigma_l1[seq_len(block)] <- start_sigma
  res <- call_native(C_matrix_grouping_path,
            sample_cov = covs_stack,
            omega = rep(NaN, n_el), sigma = rep(NaN, n_el),
            omega_l1 = omega_l1, sigma_l1 = sigma_l1,
            lambda1_grid = lambda1, lambda2_grid = lambda2, tau = tau,
            nlambda1 = 1L, nlambda2 = as.integer(length(lambda2)),
            pairs = pairs, graph_weights = weights,
            nvar = as.integer(p), ngraph = as.integer(L), npair = as.integer(M),
            max_pass = max_pass, tol = tol)
  res[c("omega", "sigma", "omega_l1", "sigma_l1")]
}

# screen_complete_new ("subset") or screen_complete ("sorted") at the fit's
# levels lambda1, lambda2 (the rules take them on twice the fit's scale, so
# half of each is passed). The library marks kept pairs in the lower
# triangle of a row-major p x p array; returned is that triangle mirrored
# into a symmetric logical p x p matrix.
native_screen <- function(covs, lambda1, lambda2, weights, rule = "subset") {
  p <- nrow(covs[[1L]])
  routine <- if (rule == "subset") C_screen_complete_new else C_screen_complete
  res <- call_native(routine,
            screen_ind = integer(p * p),
            sample_cov = to_stack(covs),
            lambda1 = lambda1 / 2, lambda2 = lambda2 / 2,
            graph_weights = weights,
            nvar = as.integer(p), ngraph = as.integer(length(covs)))
  lower <- matrix(res$screen_ind, p, p, byrow = TRUE) != 0L
  lower[upper.tri(lower)] <- FALSE
  lower | t(lower)
}
