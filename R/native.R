# The library's host entry points, one R function per routine. Everything
# else in the package reaches the library through these functions, so a
# change of calling convention touches this file only. Every argument has
# been checked before it gets here (R/checks.R); the library checks nothing.

# The fits, paths and screenings enter the library here: the .Call
# routines of src/r/routines.cpp, each run with one BLAS thread
# (R/blas_threads.R).
call_native <- function(routine, ...) {
  with_one_blas_thread(.Call(routine, ...))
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

# The matrices of a list in double storage (NULL stays NULL), as the
# routines read them.
double_matrices <- function(mats) {
  if (is.null(mats)) return(NULL)
  lapply(mats, function(m) if (is.double(m)) m else matrix(as.double(m), nrow(m)))
}

# 0-based pair list as the library reads it: first, second, first, ...
native_pairs <- function(pair_mat) {
  if (nrow(pair_mat) == 0L) return(integer(2L))
  as.integer(t(pair_mat - 1L))
}

# The conventions the library names for its hosts, read once a session:
# status codes, limit bits and progress kinds (each a named integer
# vector), the default limits max_sweeps and max_pass, and the interval of
# the interrupt polls.
library_conventions <- local({
  value <- NULL
  function() {
    if (is.null(value)) value <<- .Call(C_vorn_conventions)
    value
  }
})

# The library's name of a code among `codes` (a named integer vector), or
# "" for a code it does not name.
code_name <- function(code, codes) {
  name <- names(codes)[match(code, codes)]
  if (is.na(name)) "" else name
}

# The statuses of the .Call routines. A user interrupt never gets here:
# the routine continues it as an ordinary R interrupt once the library has
# returned. A fit that failed its check (non_finite, unverified) is
# described from its report (see check_failure_message) when the report
# and the covariances are given.
native_status <- function(status, what, report = NULL, covs = NULL, vars = NULL,
                          groups = NULL) {
  switch(code_name(status, library_conventions()$status),
         converged = , limit_reached = invisible(NULL),
         interrupted = vorn_stop(what, " was interrupted"),
         out_of_memory = vorn_stop("the library could not obtain memory for ", what),
         below_screening = vorn_stop(what, " was asked for levels below those its ",
                                     "screening holds every passing pair for"),
         non_finite = , unverified = vorn_stop(check_failure_message(status, what, report,
                                                                     covs, vars, groups)),
         vorn_stop(what, " failed with status ", status))
}

# One fit of the L covariances in `covs` from the starting pair
# (start_omega, start_sigma; both NULL: the identity), split into screened components when `split`
# (the caller has checked that the split is exact). Returns the final fits,
# their inverses, the all-ones fits and their inverses as lists of
# matrices named by `vars` and `groups`, the convergence record and the
# components (split only).
native_fit <- function(covs, start_omega, start_sigma, lambda1, lambda2, tau,
                       pair_mat, weights, tol, vars = NULL, groups = NULL,
                       threads = 1L, split = FALSE,
                       max_pass = library_conventions()$max_pass,
                       progress = NULL, solve_to_tol = TRUE, solver = "auto") {
  p <- nrow(covs[[1L]])
  L <- length(covs)
  M <- nrow(pair_mat)
  # The matrices go in and come back as R matrices (the routine makes the
  # row-major stacks itself), so no p x p stack is built or cut up here.
  res <- call_native(C_vorn_fit, double_matrices(covs),
            double_matrices(start_omega), double_matrices(start_sigma),
            as.double(lambda1), as.double(lambda2), as.double(tau),
            native_pairs(pair_mat), as.double(weights),
            as.integer(c(p, L, M)), as.double(tol), as.integer(max_pass),
            as.integer(threads), isTRUE(split), progress,
            if (is.null(vars)) NULL else as.character(vars),
            if (is.null(groups)) NULL else as.character(groups),
            isTRUE(solve_to_tol), identical(solver, "auto"))
  native_status(res$status, "the fit", res$report, covs, vars, groups)
  out <- res[c("omega", "sigma", "omega_l1", "sigma_l1")]
  out$convergence <- convergence_record(res$report, max_pass)
  out$components <- if (split) res$components
  out
}

# One split fit from the groups' data (`centred`: L centred n_k x p
# matrices, covariance entries divided by `divisor`; `scale`: NULL or L
# vectors of 1 / sd for standardised entries) that never forms a p x p
# matrix: screening in tiles, each component's blocks from its columns.
# Returns each part (omega, sigma, omega_l1, sigma_l1) as a list of L
# lists(i, p, x, Dim), the slots of a dgCMatrix (omega: diagonal and
# nonzero entries of the blocks; sigma: the dense blocks), with exact zeros
# by the edge rule when `exact_zeros`; the convergence record and the
# components. Exact only where the split is (check_split). `solver` as
# vorn_fit's (the covariance lasso only with exact zeros).
native_fit_data <- function(centred, divisor, scale, lambda1, lambda2, tau,
                            pair_mat, weights, tol, vars = NULL, groups = NULL,
                            threads = 1L,
                            max_pass = library_conventions()$max_pass,
                            progress = NULL, exact_zeros = TRUE, edge_tol = 1e-5,
                            variances = NULL, solver = "auto") {
  p <- ncol(centred[[1L]])
  L <- length(centred)
  M <- nrow(pair_mat)
  res <- call_native(C_vorn_fit_data, double_matrices(centred),
            as.double(divisor),
            if (is.null(scale)) NULL else lapply(scale, as.double),
            as.double(lambda1), as.double(lambda2), as.double(tau),
            native_pairs(pair_mat), as.double(weights),
            as.integer(c(p, L, M)), as.double(tol), as.integer(max_pass),
            as.integer(threads), progress,
            if (isTRUE(exact_zeros)) as.double(edge_tol) else -1,
            isTRUE(exact_zeros), isTRUE(exact_zeros) && identical(solver, "auto"))
  native_status(res$status, "the fit", res$report, variances, vars, groups)
  parts <- c("omega", "sigma", "omega_l1", "sigma_l1")
  for (part in parts) {
    if (any(vapply(res[[part]], is.null, logical(1)))) {
      vorn_stop("the fit has more nonzero entries than an R sparse matrix can hold")
    }
  }
  out <- res[parts]
  out$convergence <- convergence_record(res$report, max_pass)
  out$components <- res$components
  out
}

# A path from data (R/datapath.R): the groups of prepare_data_groups
# screened once at the path's smallest levels (lambda1, lambda2; with
# `levels`, also the largest entries of a default grid; with `end`, the
# c(top, ratio, cap) of a default grid whose end component_capped_grid will
# place, the screening bounded for it). Returns list(status, handle (NULL
# when it failed), levels, entries).
native_data_path <- function(g, weights, pair_mat, dims, lambda1, lambda2, threads, levels,
                             end = NULL) {
  call_native(C_vorn_data_path_new, double_matrices(g$centred), as.double(g$divisor),
              if (is.null(g$scale)) NULL else lapply(g$scale, as.double),
              as.double(weights), native_pairs(pair_mat), as.integer(dims),
              as.double(lambda1), as.double(lambda2), as.integer(threads), isTRUE(levels),
              if (is.null(end)) NULL else as.double(end))
}

# One grid point of a path from data at every tau level, from `start` (0 the
# identity, 1 the point before, 2 the first point of the row before) and
# kept as its row's first when `row_first`: list(status, omega (per level,
# L CSC parts), omega_l1 (L), reports (one column per level), components).
native_data_point <- function(handle, lambda1, lambda2, tau, tol, max_pass, threads,
                              edge_tol, solve_to_tol, covariance_lasso, start, row_first) {
  call_native(C_vorn_data_path_point, handle, as.double(lambda1), as.double(lambda2),
              as.double(tau), as.double(tol), as.integer(max_pass), as.integer(threads),
              NULL, as.double(edge_tol), isTRUE(solve_to_tol), isTRUE(covariance_lasso),
              as.integer(start), isTRUE(row_first))
}

# Grid points of a path from data in one call, fitted side by side where
# their starts allow: per item lambda1, lambda2, start (an earlier item,
# 1-based; 0 the identity; -1 the last point fitted as a row's first), cap
# (the grid ends after it above max_edges edges) and a probe's condition
# items cond_first..cond_last (0 0 for a point) and the items
# hint_first..hint_last that let it start before its condition is known (0 0:
# none). progress: NULL, or function(kind, index, total, change) called on
# this thread with a grid_point event for each kept point (probes not
# counted) in grid order while the batch runs. list(status, items (per
# item list(state, status, omega, omega_l1, reports, components, edges))).
native_data_batch <- function(handle, lambda1, lambda2, start, cap, cond_first, cond_last,
                              hint_first, hint_last, tau, tol, max_pass, threads, edge_tol, count_tol, max_edges,
                              solve_to_tol, covariance_lasso, progress = NULL) {
  call_native(C_vorn_data_path_batch, handle, as.double(lambda1), as.double(lambda2),
              as.integer(start), as.logical(cap), as.integer(cond_first),
              as.integer(cond_last), as.integer(hint_first), as.integer(hint_last),
              as.double(tau), as.double(tol), as.integer(max_pass),
              as.integer(threads), progress, as.double(edge_tol), as.double(count_tol),
              as.double(max_edges), isTRUE(solve_to_tol), isTRUE(covariance_lasso))
}

# The number of variables in the largest component of a path from data at
# (lambda1, lambda2), from its screened entries; -1 when out of memory.
native_data_largest <- function(handle, lambda1, lambda2) {
  .Call(C_vorn_data_path_largest, handle, as.double(lambda1), as.double(lambda2))
}

# Where a default lambda1 grid from top down to top * ratio ends (its
# ratio) so that no component at lambda2 has more than cap variables;
# -1 when out of memory.
native_data_lowest <- function(handle, top, lambda2, cap, ratio) {
  .Call(C_vorn_data_path_lowest, handle, as.double(top), as.double(lambda2),
        as.double(cap), as.double(ratio))
}

# Drops the screened pairs of a path from data that pass at no level from
# (lambda1, lambda2) up, once its grid ends above the screening's levels.
native_data_keep <- function(handle, lambda1, lambda2) {
  invisible(.Call(C_vorn_data_path_keep, handle, as.double(lambda1), as.double(lambda2)))
}

# Group k's covariance entries s_ij at the 1-based pairs (i, j), from the
# data when the path holds no covariance matrix (s: a "vorn_group_moments").
moment_entries <- function(s, i, j) {
  .Call(C_vorn_data_entries, s$x, as.double(s$divisor),
        if (is.null(s$scale)) NULL else as.double(s$scale), as.integer(i), as.integer(j))
}

# One Cholesky per connected component of a sparse symmetric matrix's
# pattern: list(logdet (NULL when a block is not positive definite),
# inverse (the CSC parts of the block-diagonal inverse, when asked)).
sparse_blocks <- function(m, inverse = FALSE) {
  if (!methods::is(m, "dgCMatrix")) {
    m <- methods::as(methods::as(m, "generalMatrix"), "CsparseMatrix")
  }
  .Call(C_vorn_sparse_blocks, m@p, m@i, as.double(m@x), isTRUE(inverse))
}

# The groups' variances (the diagonals of their covariances) from centred
# data, as the covariance route forms them.
native_data_variances <- function(centred, divisor, threads = 1L) {
  call_native(C_vorn_data_variances, double_matrices(centred), as.double(divisor),
              as.integer(threads))
}

# The grid lambda1 x lambda2 (lambda1 outer) in one call, every point
# warm-started from the previous one's all-ones fit (a row's first from the
# row before's first, the grid's first from the starting pair, given as
# row-major stacks), split at every point when
# `split`. With max_edges > 0 the grid stops after the first lambda1 row
# with a point of more edges (see count_edges in the library), or after
# that point when it lies in a later row or `whole_first_row` is FALSE (the
# call continues a grid); `done` is then the number of points fitted. With `exact_zeros` the column solves
# follow tol and every block, and every point's warm start, has exact zeros
# by the edge rule at edge_tol (a point is then vorn_fit from the point
# before it); without, the blocks are the solver's own iterates. Returns
# the four parts as row-major stacks, one block per grid point, the
# convergence reports (5 x points) and done.
native_path <- function(covs_stack, start_omega, start_sigma, lambda1, lambda2,
                        tau, pairs, weights, p, L, M, max_pass, tol,
                        threads = 1L, split = FALSE, max_edges = 0,
                        edge_tol = 0, progress = NULL, vars = NULL, groups = NULL,
                        solver = "auto", exact_zeros = TRUE, whole_first_row = TRUE) {
  res <- call_native(C_vorn_path, covs_stack, start_omega,
            start_sigma, as.double(lambda1), as.double(lambda2), as.double(tau),
            pairs, as.double(weights), as.integer(c(p, L, M)), as.double(tol),
            as.integer(max_pass), as.integer(threads), isTRUE(split),
            as.double(max_edges), as.double(edge_tol), progress,
            identical(solver, "auto"), isTRUE(exact_zeros), isTRUE(whole_first_row))
  if (code_name(res$status, library_conventions()$status) %in%
      c("non_finite", "unverified")) {
    # The grid point whose check failed.
    g <- which(res$reports["check_graph", ] >= 0L)[1L]
    what <- "the path"
    if (!is.na(g)) {
      G <- length(lambda1) * length(lambda2)
      g0 <- (g - 1L) %% G
      what <- paste0("the path's fit at lambda1 = ",
                     format_level(lambda1[g0 %/% length(lambda2) + 1L]), ", lambda2 = ",
                     format_level(lambda2[g0 %% length(lambda2) + 1L]))
    }
    covs <- lapply(seq_len(L), function(k) {
      matrix(covs_stack[(k - 1) * p * p + seq_len(p * p)], p, p, byrow = TRUE)
    })
    native_status(res$status, what, if (is.na(g)) NULL else res$reports[, g], covs,
                  vars, groups)
  }
  native_status(res$status, "the path")
  res
}

# screen_complete_new ("subset") or screen_complete ("sorted") at the fit's
# levels lambda1, lambda2 (the library turns them into the rules' own
# scale). The library marks kept pairs in the lower triangle of a
# row-major p x p array; returned is that triangle mirrored into a
# symmetric logical p x p matrix.
native_screen <- function(covs, lambda1, lambda2, weights, rule = "subset") {
  p <- nrow(covs[[1L]])
  res <- call_native(C_vorn_screen, if (rule == "subset") 1L else 0L,
            to_stack(covs), as.double(lambda1), as.double(lambda2),
            as.double(weights), as.integer(c(p, length(covs))))
  native_status(res$status, "the screening")
  lower <- matrix(res$screen_ind, p, p, byrow = TRUE) != 0L
  lower[upper.tri(lower)] <- FALSE
  lower | t(lower)
}

# A fit's matrices with exact zeros where they have no edge (the rule of
# edge_sets) and sigma the inverse of the new omega, both changed in place:
# `omega` and `sigma` must be matrices just returned by a fit call. Graphs
# whose new omega would not be positive definite stay as they were.
native_exact_zeros <- function(omega, sigma, edge_tol) {
  res <- .Call(C_vorn_exact_zeros, omega, sigma, as.double(edge_tol))
  if (is.null(res)) vorn_stop("out of memory while setting the exact zeros")
  invisible(res)
}

# Edges (i < j) of each precision matrix by the library's rule (the one
# its max_edges stop counts with: |m_ij| > edge_tol sqrt(|m_ii|)
# sqrt(|m_jj|), read from the upper triangle), as two-column index
# matrices ordered by i, then j; without p x p temporaries, the matrices
# shared out over the threads. A sparse matrix (a dgCMatrix) is read from
# its compressed columns, its absent entries zero.
edge_sets <- function(omega, edge_tol, threads = 1L) {
  mats <- lapply(omega, function(m) {
    if (is_sparse(m)) list(m@p, m@i, as.double(m@x)) else double_matrices(list(m))[[1L]]
  })
  out <- .Call(C_vorn_edges, mats, as.double(edge_tol), as.integer(threads))
  names(out) <- names(omega)
  out
}

# The sample covariances crossprod(centred[[k]]) / n[k] of all groups,
# made exactly symmetric as (s + t(s)) / 2, in one call on the threads
# without p x p temporaries: list(covs, finite), one entry per group.
native_sample_covs <- function(centred, n, threads = 1L) {
  with_one_blas_thread(.Call(C_vorn_sample_covs, centred, as.double(n),
                             as.integer(threads)))
}

# One group's from crossprod's result cp: list(cov, finite).
native_sample_cov <- function(cp, n) {
  .Call(C_vorn_sample_cov, cp, as.double(n))
}

# Rank correlations of the columns of a finite data matrix m (method 0
# Kendall's tau-b, 1 Spearman's rho; with skeptic their nonparanormal
# transform) and the normal scores of its columns looked up in table (the
# scores of the average ranks 1, 1.5, ..., n), both on the threads.
native_rank_correlation <- function(m, method, skeptic, threads) {
  res <- call_native(C_vorn_rank_correlation, m, as.integer(method), as.logical(skeptic),
                     as.integer(threads))
  native_status(res$status, "the rank correlation")
  res$cor
}

native_normal_scores <- function(m, table, threads) {
  res <- call_native(C_vorn_normal_scores, m, as.double(table), as.integer(threads))
  native_status(res$status, "the normal scores")
  res$scores
}

# Connected components of a symmetric logical p x p pattern (the diagonal
# ignored), numbered 1, 2, ... in the order of their first variable.
components <- function(adj) .Call(C_vorn_components, adj)

# Connected components of the off-diagonal nonzero pattern of a sparse
# matrix (a dgCMatrix; either triangle), numbered in the order of their
# first variable.
sparse_components <- function(m) .Call(C_vorn_sparse_components, m@p, m@i)

# A dense omega (and sigma, or NULL) as the compressed-column parts of
# sparse matrices (sparse_pair), or NULL beyond 2^31 entries.
native_sparse_parts <- function(omega, sigma) .Call(C_vorn_sparse_parts, omega, sigma)
