# Stability selection (StARS): the path refitted on random subsamples of
# every group; each variable pair's edge frequency theta over the subsamples
# at each grid point gives the instability 2 theta (1 - theta), averaged over
# the pairs and the groups. Along the grid's order from the most to the
# least penalised point (stars_order) the instability is replaced by its
# running maximum, and the last point in that order whose value is at most
# beta is chosen: the least penalised point before the fits become
# unstable.

# Subsample sizes: floor(10 sqrt(n)) when n > 144, floor(0.8 n) otherwise,
# per group; or the user's, one number for all groups or one per group.
stars_size <- function(size, n) {
  L <- length(n)
  if (is.null(size)) {
    return(as.integer(floor(ifelse(n > 144, 10 * sqrt(n), 0.8 * n))))
  }
  if (!is.numeric(size) || is.object(size) || !(length(size) %in% c(1L, L)) ||
      anyNA(size) || any(!is.finite(size)) || any(size != round(size))) {
    vorn_stop("`size` must be NULL or whole numbers of observations, one for all ",
              "groups or one per group (", L, ")")
  }
  size <- rep_len(as.integer(size), L)
  bad <- which(size < 2L | size > n)
  if (length(bad)) {
    k <- bad[1L]
    vorn_stop("`size` must lie between 2 and the group's sample size (group ", k,
              " has ", n[k], " observations, size ", size[k], ")")
  }
  size
}

# Grid positions (in the order of path$fits) from the most to the least
# penalised: lambda1 from the largest, then lambda2 from the largest, then
# tau from the largest (a larger tau releases fewer terms).
stars_order <- function(path) {
  l1 <- vapply(path$fits, `[[`, 0, "lambda1")
  l2 <- vapply(path$fits, `[[`, 0, "lambda2")
  tau <- vapply(path$fits, `[[`, 0, "tau")
  order(-l1, -l2, -tau, seq_along(path$fits))
}

# One subsample: draws the rows of every group without replacement, refits
# the path (with the library's default threads where it runs: one inside a
# background worker) and returns its edges with the record of the refit's
# warnings (R/refits.R). A dense path's edge patterns come as bits (upper
# triangles, group after group, grid point after grid point, packed); a
# sparse path's as the keys (j - 1) p + i of its edges i < j, one vector per
# group within grid point, so that nothing of size p x p is formed.
stars_subsample <- function(data, size, path_args, edge_tol, upper) {
  sub <- lapply(seq_along(data), function(k) {
    rows <- sort(sample.int(nrow(data[[k]]), size[k]))
    data[[k]][rows, , drop = FALSE]
  })
  names(sub) <- names(data)
  for (k in seq_along(sub)) {
    flat <- which(apply(sub[[k]], 2L, function(v) all(v == v[1L])))
    if (length(flat)) {
      vorn_stop("StARS: in a subsample of ", size[k], " of the ", nrow(data[[k]]),
                " observations of group ", k, ", variable ",
                var_label(colnames(data[[k]]), flat[1L]), " is constant, so the ",
                "subsample cannot be fitted; give a larger `size` (or a variable ",
                "with more distinct values)")
    }
  }
  refit <- refit_quietly(without_progress(do.call(vorn_path, c(list(sub), path_args))))
  if (is.null(upper)) {
    p <- ncol(data[[1L]])
    keys <- unlist(lapply(refit$value$fits, function(f) {
      lapply(edge_sets(f$omega, edge_tol), function(e) edge_keys(unname(e), p))
    }), recursive = FALSE, use.names = FALSE)
    return(list(keys = keys, warnings = refit$warnings))
  }
  bits <- unlist(lapply(refit$value$fits, function(f) {
    lapply(f$omega, function(m) edge_pattern(m, edge_tol)[upper])
  }), use.names = FALSE)
  list(bits = packBits(c(bits, logical((-length(bits)) %% 8L))),
       warnings = refit$warnings)
}

# Edge counts over the subsamples of a sparse path: for each group within
# grid point (column c of L G), the keys of the pairs that are an edge in at
# least one subsample, in increasing order (the order of the dense upper
# triangle), and how many subsamples have each.
sparse_edge_counts <- function(packed, columns) {
  lapply(seq_len(columns), function(c) {
    keys <- sort(unlist(lapply(packed, function(r) r$keys[[c]]), use.names = FALSE))
    if (!length(keys)) return(list(keys = numeric(0), counts = integer(0)))
    runs <- rle(keys)
    list(keys = runs$values, counts = runs$lengths)
  })
}

# The function each future runs, made in an environment that holds only
# what it needs (the whole path would otherwise travel with it).
stars_worker <- function(data, size, path_args, edge_tol, upper, progress) {
  function(s) {
    out <- with_one_blas_thread(stars_subsample(data, size, path_args, edge_tol, upper))
    progress(sprintf("StARS: subsample %d", s))
    out
  }
}

# The "stars" entry of selection_criteria.
stability_selection <- function(path, ctl) {
  subsamples <- ctl$subsamples
  beta <- ctl$beta
  size <- ctl$size
  if (is.null(path$data)) {
    vorn_stop("criterion = \"stars\" refits on subsamples of the observations and ",
              "needs a path fitted to data matrices, not covariances")
  }
  subsamples <- check_count(subsamples, "subsamples", 2)
  if (!is_number(beta) || !(beta >= 0 && beta <= 0.5)) {
    vorn_stop("`beta` must be one number in [0, 0.5] (got ", describe(beta), ")")
  }
  if (!requireNamespace("future.apply", quietly = TRUE)) {
    vorn_stop("criterion = \"stars\" runs its subsample fits as futures and needs ",
              "the package future.apply; install it")
  }
  n <- path$n
  size <- stars_size(size, n)
  L <- length(path$groups)
  p <- length(path$vars)
  G <- length(path$fits)
  npair <- p * (p - 1) / 2
  # A sparse path counts the edges over their union only.
  sparse <- G > 0L && is_sparse(path$fits[[1L]]$omega[[1L]])
  upper <- if (!sparse) which(upper.tri(diag(p)))
  path_args <- list(lambda1 = path$lambda1, lambda2 = path$lambda2, tau = path$tau,
                    pairs = path$pairs, weights = path$weights_arg,
                    max_pass = path$max_pass, tol = path$tol,
                    edge_tol = path$edge_tol,
                    standardize = isTRUE(path$standardize), split = path$split,
                    exact_zeros = !isFALSE(path$exact_zeros),
                    sparse = isTRUE(path$sparse))
  progress <- progress_bar(subsamples)
  worker <- stars_worker(path$data, size, path_args, path$edge_tol, upper, progress)
  # future.seed = TRUE gives subsample s its own random-number stream drawn
  # from the session's seed, so the subsamples do not depend on the plan.
  packed <- run_futures(seq_len(subsamples), worker, "StARS", future.seed = TRUE)
  report_refit_warnings(lapply(packed, `[[`, "warnings"), "StARS", "subsamples")

  if (sparse) {
    # Pairs that are never an edge add 0 to the instability's sums: each
    # column's mean is the sum over the union, in the dense order, / npair.
    counts <- sparse_edge_counts(packed, L * G)
    per_group <- vapply(counts, function(cc) {
      theta <- cc$counts / subsamples
      if (npair) sum(2 * theta * (1 - theta)) / npair else 0
    }, numeric(1))
  } else {
    nbits <- npair * L * G
    counts <- integer(nbits)
    for (r in packed) counts <- counts + as.integer(rawToBits(r$bits)[seq_len(nbits)])
    theta <- counts / subsamples
    # Rows: variable pairs; columns: group within grid point.
    dim(theta) <- c(npair, L * G)
    per_group <- if (npair) colMeans(2 * theta * (1 - theta)) else numeric(L * G)
  }
  instability <- colMeans(matrix(per_group, L, G))
  ord <- stars_order(path)
  monotone <- numeric(G)
  monotone[ord] <- cummax(instability[ord])
  # With no stable point the most penalised one is chosen; it then has
  # edges, so vorn_select warns that it lies on the end of the grid.
  stable <- which(monotone[ord] <= beta)
  best <- if (length(stable)) ord[max(stable)] else ord[1L]
  freq <- lapply(seq_len(L), function(k) {
    if (sparse) {
      cc <- counts[[(best - 1L) * L + k]]
      i <- as.integer((cc$keys - 1) %% p) + 1L
      j <- as.integer((cc$keys - 1) %/% p) + 1L
      return(Matrix::sparseMatrix(i = c(i, j), j = c(j, i),
                                  x = rep(cc$counts / subsamples, 2L), dims = c(p, p),
                                  dimnames = list(path$vars, path$vars)))
    }
    m <- matrix(0, p, p, dimnames = list(path$vars, path$vars))
    m[upper] <- theta[, (best - 1L) * L + k]
    m + t(m)
  })
  names(freq) <- path$groups
  loglik <- vapply(path$fits, function(f) {
    gaussian_loglik(f$omega, path$covs, n, f$edge_tol)
  }, numeric(1))
  list(values = monotone, loglik = loglik, best = best, subsamples = subsamples,
       beta = beta, size = size,
       extra = list(instability = path_grid(path, instability), order = ord,
                    frequency = freq))
}
