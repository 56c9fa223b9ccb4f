# Choosing a grid point of a path: information criteria from each group's
# Gaussian log-likelihood at its final fit, or cross-validated held-out
# log-likelihood. Every criterion is on the deviance scale (smaller is
# better).

# sum_k n_k / 2 (log det Omega_k - tr(S_k Omega_k)), dropping the constant
# -n_k p / 2 log(2 pi); -Inf where a matrix is not positive definite.
gaussian_loglik <- function(omega, covs, n) {
  sum(vapply(seq_along(omega), function(k) {
    m <- unname(omega[[k]])
    r <- tryCatch(chol(m), error = function(e) NULL)
    if (is.null(r)) return(-Inf)
    n[k] / 2 * (2 * sum(log(diag(r))) - sum(covs[[k]] * m))
  }, numeric(1)))
}

# Distinct nonzero off-diagonal parameters (i < j) of a list of precision
# matrices, counting only the entries that are edges (edge_pattern). At
# each position the nonzero entries of the groups are sorted;
# an entry counts unless it lies within fused_tol times the largest
# diagonal entry (over all groups) of the next smaller one, so that entries
# fused to within the solver's accuracy count once.
distinct_params <- function(omega, fused_tol = 1e-6, edge_tol = 0) {
  scale <- max(vapply(omega, function(m) max(abs(diag(m))), numeric(1)))
  up <- which(upper.tri(omega[[1L]]))
  vals <- unlist(lapply(omega, function(m) m[up]), use.names = FALSE)
  pos <- rep.int(seq_along(up), length(omega))
  keep <- unlist(lapply(omega, function(m) edge_pattern(m, edge_tol)[up]),
                 use.names = FALSE)
  vals <- vals[keep]
  pos <- pos[keep]
  if (!length(vals)) return(0L)
  o <- order(pos, vals)
  vals <- vals[o]
  pos <- pos[o]
  n <- length(vals)
  fused <- pos[-1L] == pos[-n] & (vals[-1L] - vals[-n]) <= fused_tol * scale
  as.integer(n - sum(fused))
}

# Rows of each group split into `folds` folds at random, as evenly as the
# sizes allow.
fold_ids <- function(n, folds) {
  lapply(n, function(nk) sample(rep_len(seq_len(folds), nk)))
}

vorn_select <- function(path, criterion = c("ebic", "bic", "aic", "cv"),
                        gamma = 0.5, folds = 5, n = NULL, fused_tol = 1e-6) {
  if (!inherits(path, "vorn_path")) vorn_stop("`path` must be a vorn_path")
  if (!is.character(criterion) || anyNA(criterion) || length(criterion) < 1L) {
    vorn_stop("`criterion` must be one of \"ebic\", \"bic\", \"aic\", \"cv\"")
  }
  if (identical(criterion, c("ebic", "bic", "aic", "cv"))) criterion <- "ebic"
  if (length(criterion) != 1L || !(criterion %in% c("ebic", "bic", "aic", "cv"))) {
    vorn_stop("`criterion` must be one of \"ebic\", \"bic\", \"aic\", \"cv\"")
  }
  if (!is_number(gamma) || !is.finite(gamma) || gamma < 0) {
    vorn_stop("`gamma` must be one finite number >= 0 (got ", describe(gamma), ")")
  }
  if (!is_number(fused_tol) || !is.finite(fused_tol) || fused_tol < 0) {
    vorn_stop("`fused_tol` must be one finite number >= 0")
  }
  L <- length(path$groups)
  p <- length(path$vars)
  N1 <- length(path$lambda1)
  N2 <- length(path$lambda2)
  nk <- path$n
  if (criterion == "cv") {
    if (is.null(path$data)) {
      vorn_stop("criterion = \"cv\" refits on folds of the observations and ",
                "needs a path fitted to data matrices, not covariances")
    }
    folds <- check_count(folds, "folds", 2)
    if (folds > min(nk) || any(nk - ceiling(nk / folds) < 2L)) {
      vorn_stop("`folds` = ", folds, " is too many for the smallest group (",
                min(nk), " observations): every fold must leave at least two ",
                "observations per group for fitting")
    }
  } else if (is.null(nk)) {
    if (is.null(n)) {
      vorn_stop("the path was fitted to covariances; give the sample sizes ",
                "in `n` (one per group)")
    }
    if (!is.numeric(n) || length(n) != L || anyNA(n) || any(!is.finite(n)) ||
        any(n <= 0)) {
      vorn_stop("`n` must hold one positive sample size per group (", L,
                " expected)")
    }
    nk <- as.double(n)
  }

  grid <- function(v) {
    matrix(v, N1, N2, byrow = TRUE,
           dimnames = list(format(path$lambda1, digits = 4),
                           format(path$lambda2, digits = 4)))
  }
  df <- vapply(path$fits, function(f) distinct_params(f$omega, fused_tol, f$edge_tol), 1L)
  if (criterion == "cv") {
    ids <- fold_ids(nk, folds)
    heldout <- numeric(N1 * N2)
    for (f in seq_len(folds)) {
      train <- lapply(seq_len(L), function(k) path$data[[k]][ids[[k]] != f, , drop = FALSE])
      test <- lapply(seq_len(L), function(k) path$data[[k]][ids[[k]] == f, , drop = FALSE])
      names(train) <- path$groups
      refit <- vorn_path(train, lambda1 = path$lambda1, lambda2 = path$lambda2,
                         tau = path$tau, pairs = path$pairs,
                         weights = path$weights_arg, max_pass = path$max_pass,
                         tol = path$tol, parallel = path$parallel)
      # Held-out covariances about the training means, divisor n_test.
      test_covs <- lapply(seq_len(L), function(k) {
        centred <- sweep(test[[k]], 2L, colMeans(train[[k]]))
        crossprod(centred) / nrow(centred)
      })
      n_test <- vapply(test, nrow, integer(1))
      heldout <- heldout + vapply(refit$fits, function(fit) {
        gaussian_loglik(fit$omega, test_covs, n_test)
      }, numeric(1))
    }
    loglik <- heldout
    values <- -2 * heldout
  } else {
    loglik <- vapply(path$fits, function(f) gaussian_loglik(f$omega, path$covs, nk),
                     numeric(1))
    N <- sum(nk)
    per_df <- switch(criterion, aic = 2, bic = log(N),
                     ebic = log(N) + 4 * gamma * log(p))
    values <- -2 * loglik + per_df * df
  }
  best <- which.min(values)
  if (!length(best)) {
    vorn_stop("the criterion is not finite at any grid point")
  }
  i <- (best - 1L) %/% N2 + 1L
  j <- (best - 1L) %% N2 + 1L
  fit <- path$fits[[best]]
  fit$selection <- list(criterion = criterion,
                        gamma = if (criterion == "ebic") gamma,
                        folds = if (criterion == "cv") folds,
                        values = grid(values), loglik = grid(loglik),
                        df = grid(df), index = c(i = i, j = j),
                        lambda1 = path$lambda1, lambda2 = path$lambda2)
  fit
}
