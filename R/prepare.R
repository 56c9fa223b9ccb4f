# From checked arguments to what the library reads: the groups' covariance
# matrices (sample covariances of data, given ones made exactly symmetric,
# correlations when standardised) and the problem a fit or path solves.

# The checked arguments shared by vorn_fit and vorn_path: the groups
# (check_groups), the pairs, the weights and the tolerances.
check_problem <- function(x, pairs, weights, covariance, tol, edge_tol,
                          standardize) {
  standardize <- check_flag(standardize, "standardize")
  groups <- check_groups(x, covariance)
  pair_mat <- check_pairs(pairs, groups$L)
  list(groups = groups, L = groups$L, p = groups$p, pairs = pair_mat,
       M = nrow(pair_mat), weights = check_weights(weights, groups$L, groups$n),
       tol = check_tol(tol), edge_tol = check_edge_tol(edge_tol),
       standardize = standardize)
}

# The checked problem with its groups prepared (prepare_groups).
prepare_problem <- function(prob, threads = 1L) {
  prob$groups <- prepare_groups(prob$groups, prob$standardize, threads)
  check_variances(prob$groups$covs, prob$groups$vars)
  prob
}

# The groups of check_groups() as covariance matrices (divisor n_k, columns
# centred; with standardize = TRUE the correlation matrices), with the
# sample sizes (NULL for covariances), the variable names (V1, V2, ... when
# the groups give none), the group names and the sizes.
prepare_groups <- function(checked, standardize = FALSE, threads = 1L) {
  covs <- if (checked$covariance) {
    lapply(checked$mats, symmetrised)
  } else {
    sample_covariances(checked$mats, checked$n, checked$vars, threads)
  }
  if (standardize) covs <- lapply(covs, correlation)
  vars <- checked$vars
  if (is.null(vars)) vars <- paste0("V", seq_len(checked$p))
  list(covs = covs, n = checked$n, vars = vars, groups = checked$groups,
       p = checked$p, L = checked$L)
}

# crossprod(centred) / n[k] of each group, exactly symmetric. Where
# crossprod calls the BLAS (finite data and the default matrix products)
# the library forms all groups in one call on the threads, each in its own
# result; otherwise group by group from crossprod's result. A constant
# variable or an overflowing covariance is an error naming the group.
sample_covariances <- function(mats, n, vars, threads = 1L) {
  centred <- lapply(mats, function(m) sweep(m, 2L, colMeans(m)))
  native <- getOption("matprod", "default") %in% c("default", "blas") &&
    all(vapply(centred, function(m) all(is.finite(m)), logical(1)))
  if (native) all_cs <- native_sample_covs(centred, n, threads)
  lapply(seq_along(centred), function(k) {
    cs <- if (native) {
      list(cov = all_cs$covs[[k]], finite = all_cs$finite[k])
    } else {
      native_sample_cov(crossprod(centred[[k]]), n[k])
    }
    s <- cs$cov
    bad <- which(!(diag(s) > 0))
    if (length(bad)) {
      vorn_stop("variable ", var_label(vars, bad[1L]), " is constant in `x[[",
                k, "]]` (zero variance)")
    }
    if (!cs$finite) {
      vorn_stop("the covariance of `x[[", k, "]]` overflows; rescale the data")
    }
    unname(s)
  })
}

# (m + t(m)) / 2 without names: a no-op on an exactly symmetric matrix.
symmetrised <- function(m) unname((m + t(m)) / 2)

# The correlation matrix of a covariance matrix with a positive diagonal,
# exactly symmetric with an exact unit diagonal.
correlation <- function(s) {
  d <- 1 / sqrt(diag(s))
  r <- s * outer(d, d)
  r <- (r + t(r)) / 2
  diag(r) <- 1
  r
}

# prepare_groups for the fit from data (native_fit_data), without a p x p
# matrix: the groups' centred data, their divisors (n_k) and variances,
# and with standardize = TRUE the factors 1 / sd of the correlations, with
# the same errors as sample_covariances and check_variances.
prepare_data_groups <- function(checked, standardize = FALSE, threads = 1L) {
  centred <- lapply(checked$mats, function(m) unname(sweep(m, 2L, colMeans(m))))
  divisor <- as.double(checked$n)
  variances <- native_data_variances(centred, divisor, threads)
  for (k in seq_along(variances)) {
    d <- variances[[k]]
    bad <- which(!(d > 0))
    if (length(bad)) {
      vorn_stop("variable ", var_label(checked$vars, bad[1L]),
                " is constant in `x[[", k, "]]` (zero variance)")
    }
    if (!all(is.finite(d))) {
      vorn_stop("the covariance of `x[[", k, "]]` overflows; rescale the data")
    }
  }
  scale <- if (standardize) lapply(variances, function(d) 1 / sqrt(d))
  check_variances(if (standardize) lapply(variances, function(d) rep(1, length(d)))
                  else variances, checked$vars)
  vars <- checked$vars
  if (is.null(vars)) vars <- paste0("V", seq_len(checked$p))
  list(centred = centred, divisor = divisor, scale = scale, variances = variances,
       n = checked$n, vars = vars, groups = checked$groups, p = checked$p,
       L = checked$L)
}
