# Choosing a grid point of a path: information criteria from each group's
# Gaussian log-likelihood at its final fit, or cross-validated held-out
# log-likelihood. Every criterion is on the deviance scale (smaller is
# better).

# sum_k n_k / 2 (log det Omega_k - tr(S_k Omega_k)), dropping the constant
# -n_k p / 2 log(2 pi); -Inf where a matrix is not positive definite.
# With an edge_tol the off-diagonal entries that are not edges
# (edge_pattern) count as zero, as they do in the degrees of freedom: the
# residues of order 1e-7 that the fused solver can leave in entries the
# penalties hold at zero would otherwise raise the log-likelihood of a fit
# above that of an equally sparse one. Should zeroing them leave a matrix
# that is not positive definite, the matrix is used as computed.
gaussian_loglik <- function(omega, covs, n, edge_tol = NULL) {
  sum(vapply(seq_along(omega), function(k) {
    if (is_sparse(omega[[k]])) {
      return(sparse_loglik(omega[[k]], covs[[k]], n[k], edge_tol))
    }
    m <- unname(omega[[k]])
    r <- NULL
    if (!is.null(edge_tol)) {
      keep <- edge_pattern(m, edge_tol)
      diag(keep) <- TRUE
      if (!all(keep)) {
        m0 <- m
        m0[!keep] <- 0
        r <- tryCatch(chol(m0), error = function(e) NULL)
        if (!is.null(r)) m <- m0
      }
    }
    if (is.null(r)) r <- tryCatch(chol(m), error = function(e) NULL)
    if (is.null(r)) return(-Inf)
    n[k] / 2 * (2 * sum(log(diag(r))) - sum(covs[[k]] * m))
  }, numeric(1)))
}

# One group's term of gaussian_loglik for a sparse omega: log det block by
# block over the components of its pattern, tr(S omega) over its entries.
sparse_loglik <- function(m, s, n, edge_tol) {
  m <- unnamed(m)
  ld <- NULL
  if (!is.null(edge_tol)) {
    m0 <- sparse_precision(m, edge_tol)
    if (length(m0@x) < length(m@x)) {
      ld <- sparse_logdet(m0)
      if (!is.null(ld)) m <- m0
    }
  }
  if (is.null(ld)) ld <- sparse_logdet(m)
  if (is.null(ld)) return(-Inf)
  n / 2 * (ld - sparse_trace_product(s, m))
}

# Distinct nonzero off-diagonal parameters (i < j) of a list of precision
# matrices, counting only the entries that are edges (edge_pattern). At
# each position the nonzero entries of the groups are sorted;
# an entry counts unless it lies within fused_tol times the largest
# diagonal entry (over all groups) of the next smaller one, so that entries
# fused to within the solver's accuracy count once.
distinct_params <- function(omega, fused_tol = 1e-6, edge_tol = 0) {
  scale <- max(vapply(omega, function(m) max(abs(diag_of(m))), numeric(1)))
  p <- nrow(omega[[1L]])
  edges <- edge_sets(omega, edge_tol)
  vals <- unlist(lapply(seq_along(omega), function(k) {
    e <- unname(edges[[k]])
    if (nrow(e)) unnamed(omega[[k]])[e] else numeric(0)
  }), use.names = FALSE)
  pos <- unlist(lapply(edges, edge_keys, p = p), use.names = FALSE)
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
# log-likelihood it comes from at every grid point, in grid order (and
# optionally `best`, a choice by its own rule, and `extra`, entries added to
# the selection); `label` names the criterion on a plot; `settings` are the entries of ctl kept in
# the selection; `name` (by default the upper-case entry name) opens the
# warning when the choice lies on an end of the grid. vorn_select's default
# `criterion` lists the names in order.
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
    label = function(sel) "-2 x held-out log-likelihood", settings = "folds",
    name = "Cross-validation"),
  # Chooses by its own rule (res$best) rather than the smallest value.
  stars = list(
    values = function(path, ctl) stability_selection(path, ctl),
    label = function(sel) "instability (StARS)",
    settings = c("subsamples", "beta", "size"), name = "StARS")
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
  loglik <- vapply(path$fits, function(f) {
    gaussian_loglik(f$omega, path$covs, nk, f$edge_tol)
  }, numeric(1))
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
  # One bar over the grid points of all folds' refits.
  bar <- progress_bar(folds * length(path$lambda1) * length(path$lambda2))
  records <- vector("list", folds)
  for (f in seq_len(folds)) {
    train <- lapply(seq_len(L), function(k) path$data[[k]][ids[[k]] != f, , drop = FALSE])
    test <- lapply(seq_len(L), function(k) path$data[[k]][ids[[k]] == f, , drop = FALSE])
    names(train) <- path$groups
    # Split and threads as the path had them (every refit splits at each
    # grid point where the path did).
    report <- function(amount, message) {
      bar(sprintf("cross-validation, fold %d of %d: %s", f, folds, message), amount)
    }
    refit <- refit_quietly(with_outer_progress(report, vorn_path(
      train, lambda1 = path$lambda1, lambda2 = path$lambda2, tau = path$tau,
      pairs = path$pairs, weights = path$weights_arg, max_pass = path$max_pass,
      tol = path$tol, parallel = path$parallel, edge_tol = path$edge_tol,
      standardize = isTRUE(path$standardize), split = path$split,
      threads = path$threads, exact_zeros = !isFALSE(path$exact_zeros),
      sparse = isTRUE(path$sparse))))
    records[[f]] <- refit$warnings
    refit <- refit$value
    test_covs <- heldout_moments(test, train, isTRUE(path$standardize),
                                 length(refit$fits) && is_sparse(refit$fits[[1L]]$omega[[1L]]))
    n_test <- vapply(test, nrow, integer(1))
    heldout <- heldout + vapply(refit$fits, function(fit) {
      gaussian_loglik(fit$omega, test_covs, n_test, fit$edge_tol)
    }, numeric(1))
  }
  report_refit_warnings(records, "Cross-validation", "folds")
  list(values = -2 * heldout, loglik = heldout, folds = folds)
}

# The held-out groups' covariances about the training means, divisor n_test;
# on a path fitted to correlations, of the data scaled by the training
# standard deviations (divisor n_train), the scale the refit saw. For sparse
# fits no p x p matrix: each group's centred (and scaled) held-out data, from
# which the log-likelihood reads only the entries the precision matrix has.
heldout_moments <- function(test, train, standardize, sparse) {
  lapply(seq_along(test), function(k) {
    centred <- unname(sweep(test[[k]], 2L, colMeans(train[[k]])))
    d <- NULL
    if (standardize) {
      train_centred <- sweep(train[[k]], 2L, colMeans(train[[k]]))
      d <- 1 / sqrt(colSums(train_centred^2) / nrow(train_centred))
    }
    if (sparse) {
      if (!is.null(d)) centred <- sweep(centred, 2L, d, `*`)
      return(structure(list(x = centred, divisor = nrow(centred), scale = NULL),
                       class = "vorn_group_moments"))
    }
    s <- crossprod(centred) / nrow(centred)
    if (!is.null(d)) s <- s * outer(d, d)
    s
  })
}

# Grid points from sparsest to densest: fewest distinct parameters (df),
# then fewest edges over the groups, then the larger lambda1, lambda2 and
# tau (the more strongly penalised fit), then grid order.
sparsity_order <- function(path, df) {
  edges <- vapply(path$fits, function(f) sum(edge_counts(f$edges)), integer(1))
  l1 <- vapply(path$fits, `[[`, 0, "lambda1")
  l2 <- vapply(path$fits, `[[`, 0, "lambda2")
  tau <- vapply(path$fits, `[[`, 0, "tau")
  order(df, edges, -l1, -l2, -tau, seq_along(path$fits))
}

# Criteria within this relative distance of the smallest count as tied.
tie_tol <- 1e-8

# The grid point a criterion chooses: the sparsest of those whose values
# tie with the smallest finite one.
choose_point <- function(values, path, df) {
  ok <- which(is.finite(values))
  if (!length(ok)) vorn_stop("the criterion is not finite at any grid point")
  low <- min(values[ok])
  tied <- ok[values[ok] <= low + tie_tol * max(1, abs(low))]
  ord <- sparsity_order(path, df)
  ord[ord %in% tied][1L]
}

# The ends of the grid at which the chosen point lies where levels beyond
# the grid could give a different fit, as phrases ("the smallest lambda1").
# Not reported: an axis with one level; lambda1 or lambda2 at 0 (the
# smallest possible); the largest lambda1 when the chosen fit has no edge
# (larger levels keep every graph empty); the largest lambda2 when every
# fused pair agrees to within fused_tol (larger levels fuse no further);
# a negative tau at the smallest end (every entry is already released); a
# tau that releases nothing at the largest end (the final fit is its
# all-ones fit).
grid_ends <- function(path, fit, fused_tol) {
  ends <- character(0)
  at <- function(grid, v) {
    if (length(grid) < 2L) return(character(0))
    c(if (v == min(grid)) "smallest", if (v == max(grid)) "largest")
  }
  for (end in at(path$lambda1, fit$lambda1)) {
    if (end == "smallest" && fit$lambda1 == 0) next
    if (end == "largest" && sum(edge_counts(fit$edges)) == 0L) next
    ends <- c(ends, paste("the", end, "lambda1"))
  }
  for (end in at(path$lambda2, fit$lambda2)) {
    if (end == "smallest" && fit$lambda2 == 0) next
    if (end == "largest" &&
        all(pair_differences(fit$omega, fit$pairs, fit$groups,
                             fused_tol)$differing == 0L)) next
    ends <- c(ends, paste("the", end, "lambda2"))
  }
  for (end in at(path$tau, fit$tau)) {
    if (end == "smallest" && fit$tau < 0) next
    if (end == "largest" && identical(fit$omega, fit$omega_l1)) next
    ends <- c(ends, paste("the", end, "tau"))
  }
  ends
}

vorn_select <- function(path, criterion = c("ebic", "bic", "aic", "cv", "stars"),
                        gamma = 0.5, folds = 5, n = NULL, fused_tol = 1e-6,
                        subsamples = 20, beta = 0.05, size = NULL) {
  # The criteria's Cholesky factors and products are small and many: on a
  # multithreaded BLAS they cost more in thread start-up than in work.
  with_one_blas_thread(select_point(path, criterion, gamma, folds, n, fused_tol,
                                    subsamples, beta, size))
}

select_point <- function(path, criterion, gamma, folds, n, fused_tol, subsamples,
                         beta, size) {
  if (!inherits(path, "vorn_path")) vorn_stop("`path` must be a vorn_path")
  criterion <- check_choice(criterion, names(selection_criteria), "criterion")
  if (!is.null(n) && !is.null(path$n) && !isTRUE(all.equal(as.double(n), as.double(path$n)))) {
    vorn_stop("`n` gives sample sizes for a path fitted to covariances; this path ",
              "was fitted to data and has its own (", paste(path$n, collapse = ", "), ")")
  }
  if (!is_number(gamma) || !is.finite(gamma) || gamma < 0) {
    vorn_stop("`gamma` must be one finite number >= 0 (got ", describe(gamma), ")")
  }
  fused_tol <- check_fused_tol(fused_tol)
  df <- vapply(path$fits, function(f) distinct_params(f$omega, fused_tol, f$edge_tol), 1L)
  ctl <- list(gamma = gamma, folds = folds, n = n, fused_tol = fused_tol,
              df = df, subsamples = subsamples, beta = beta, size = size)
  entry <- selection_criteria[[criterion]]
  res <- entry$values(path, ctl)
  values <- res$values
  best <- if (is.null(res$best)) choose_point(values, path, df) else res$best
  fit <- path$fits[[best]]
  # A sparse path keeps no covariances; the chosen fit gets its own, block
  # by block (they stay NULL should a block not be positive definite).
  if (is.null(fit$sigma) && length(fit$omega) && is_sparse(fit$omega[[1L]])) {
    inverse <- function(omega) {
      tryCatch(lapply(omega, block_inverse), error = function(e) NULL)
    }
    fit$sigma <- inverse(fit$omega)
    fit$sigma_l1 <- inverse(fit$omega_l1)
  }
  ends <- grid_ends(path, fit, fused_tol)
  if (length(ends)) {
    name <- if (is.null(entry$name)) toupper(criterion) else entry$name
    warning(name, " chose ", paste(ends, collapse = " and "),
            " of the grid; extend the grid", call. = FALSE)
  }
  grid <- function(v) path_grid(path, v)
  index <- path_index(path, best)
  if (length(path$tau) == 1L) index <- index[c("i", "j")]
  # gamma and folds are always there (NULL where the criterion has none).
  sel <- list(criterion = criterion, gamma = NULL, folds = NULL)
  for (name in entry$settings) {
    sel[name] <- list(if (is.null(res[[name]])) ctl[[name]] else res[[name]])
  }
  fit$selection <- c(sel, list(values = grid(values), loglik = grid(res$loglik),
                               df = grid(df), index = index,
                               lambda1 = path$lambda1, lambda2 = path$lambda2,
                               tau = path$tau, ends = ends),
                     res$extra)
  fit
}
