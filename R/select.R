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

# The selection criteria, one entry each: `values(path, ctl)` checks the
# settings it needs from ctl (the arguments of vorn_select; ctl$df holds the
# degrees of freedom of every grid point) and returns the criterion and the
# log-likelihood it comes from at every grid point, in grid order; `label`
# names the criterion on a plot; `settings` are the entries of ctl kept in
# the selection. vorn_select's default `criterion` lists the names in order.
selection_criteria <- list(
  ebic = list(
    values = function(path, ctl) {
      information_criterion(path, ctl, function(N, p) {
        log(N) + 4 * ctl$gamma * log(p)
      })
    },
    label = function(sel) sprintf("EBIC (gamma = %g)", sel$gamma),
    settings = "gamma"),
  bic = list(
    values = function(path, ctl) {
      information_criterion(path, ctl, function(N, p) log(N))
    },
    label = function(sel) "BIC", settings = character(0)),
  aic = list(
    values = function(path, ctl) {
      information_criterion(path, ctl, function(N, p) 2)
    },
    label = function(sel) "AIC", settings = character(0)),
  cv = list(
    values = function(path, ctl) cross_validation(path, ctl),
    label = function(sel) "-2 x held-out log-likelihood", settings = "folds")
)

# The sample sizes of a path's groups: its own, or for a path fitted to
# covariances the ones given in `n`.
path_sample_sizes <- function(path, n) {
  if (!is.null(path$n)) return(path$n)
  L <- length(path$groups)
  if (is.null(n)) {
    vorn_stop("the path was fitted to covariances; give the sample sizes ",
              "in `n` (one per group)")
  }
  if (!is.numeric(n) || length(n) != L || anyNA(n) || any(!is.finite(n)) ||
      any(n <= 0)) {
    vorn_stop("`n` must hold one positive sample size per group (", L,
              " expected)")
  }
  as.double(n)
}

# -2 log-likelihood plus per_df(N, p) per degree of freedom.
information_criterion <- function(path, ctl, per_df) {
  nk <- path_sample_sizes(path, ctl$n)
  loglik <- vapply(path$fits, function(f) gaussian_loglik(f$omega, path$covs, nk),
                   numeric(1))
  list(values = -2 * loglik + per_df(sum(nk), length(path$vars)) * ctl$df,
       loglik = loglik)
}

# -2 times the held-out log-likelihood summed over `folds` folds of every
# group, each fold's path refitted on the other folds.
cross_validation <- function(path, ctl) {
  if (is.null(path$data)) {
    vorn_stop("criterion = \"cv\" refits on folds of the observations and ",
              "needs a path fitted to data matrices, not covariances")
  }
  nk <- path$n
  L <- length(path$groups)
  folds <- check_count(ctl$folds, "folds", 2)
  if (folds > min(nk) || any(nk - ceiling(nk / folds) < 2L)) {
    vorn_stop("`folds` = ", folds, " is too many for the smallest group (",
              min(nk), " observations): every fold must leave at least two ",
              "observations per group for fitting")
  }
  ids <- fold_ids(nk, folds)
  heldout <- numeric(length(path$fits))
  progress <- row_progress(folds)
  for (f in seq_len(folds)) {
    train <- lapply(seq_len(L), function(k) path$data[[k]][ids[[k]] != f, , drop = FALSE])
    test <- lapply(seq_len(L), function(k) path$data[[k]][ids[[k]] == f, , drop = FALSE])
    names(train) <- path$groups
    # Split and threads as the path had them (every refit splits at each
    # grid point where the path did).
    refit <- vorn_path(train, lambda1 = path$lambda1, lambda2 = path$lambda2,
                       tau = path$tau, pairs = path$pairs,
                       weights = path$weights_arg, max_pass = path$max_pass,
                       tol = path$tol, parallel = path$parallel,
                       split = path$split, threads = path$threads)
    progress(sprintf("cross-validation: fold %d of %d", f, folds))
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
  list(values = -2 * heldout, loglik = heldout, folds = folds)
}

vorn_select <- function(path, criterion = c("ebic", "bic", "aic", "cv"),
                        gamma = 0.5, folds = 5, n = NULL, fused_tol = 1e-6) {
  if (!inherits(path, "vorn_path")) vorn_stop("`path` must be a vorn_path")
  criterion <- check_choice(criterion, names(selection_criteria), "criterion")
  if (!is_number(gamma) || !is.finite(gamma) || gamma < 0) {
    vorn_stop("`gamma` must be one finite number >= 0 (got ", describe(gamma), ")")
  }
  fused_tol <- check_fused_tol(fused_tol)
  N1 <- length(path$lambda1)
  N2 <- length(path$lambda2)
  grid <- function(v) {
    matrix(v, N1, N2, byrow = TRUE,
           dimnames = list(format(path$lambda1, digits = 4),
                           format(path$lambda2, digits = 4)))
  }
  df <- vapply(path$fits, function(f) distinct_params(f$omega, fused_tol, f$edge_tol), 1L)
  ctl <- list(gamma = gamma, folds = folds, n = n, fused_tol = fused_tol,
              df = df)
  entry <- selection_criteria[[criterion]]
  res <- entry$values(path, ctl)
  values <- res$values
  best <- which.min(values)
  if (!length(best)) {
    vorn_stop("the criterion is not finite at any grid point")
  }
  i <- (best - 1L) %/% N2 + 1L
  j <- (best - 1L) %% N2 + 1L
  fit <- path$fits[[best]]
  # gamma and folds are always there (NULL where the criterion has none).
  sel <- list(criterion = criterion, gamma = NULL, folds = NULL)
  for (name in entry$settings) {
    sel[name] <- list(if (is.null(res[[name]])) ctl[[name]] else res[[name]])
  }
  fit$selection <- c(sel, list(values = grid(values), loglik = grid(res$loglik),
                               df = grid(df), index = c(i = i, j = j),
                               lambda1 = path$lambda1, lambda2 = path$lambda2))
  fit
}
