# The library's host entry points, one R function per routine. Everything
# else in the package reaches the library through these functions, so a
# change of calling convention touches this file only. Every argument has
# been checked before it gets here (R/checks.R); the library checks nothing.

# The one place that enters the library: the .Call routines of
# src/r/routines.cpp, each run with one BLAS thread (R/blas_threads.R).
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

# 0-based pair list as the library reads it: first, second, first, ...
native_pairs <- function(pair_mat) {
  if (nrow(pair_mat) == 0L) return(integer(2L))
  as.integer(t(pair_mat - 1L))
}

# Statuses of the .Call routines (src/estimate/host_api.h, RunStatus).
# A user interrupt never gets here: the routine continues it as an ordinary
# R interrupt once the library has returned.
native_status <- function(status, what) {
  switch(as.character(status),
         "0" = , "1" = invisible(NULL),
         "2" = vorn_stop(what, " was interrupted"),
         "3" = vorn_stop("the library could not obtain memory for ", what),
         "4" = vorn_stop(what, " produced non-finite values; check for nearly ",
                         "constant or collinear variables, or increase `lambda1`"),
         vorn_stop(what, " failed with status ", status))
}

# What a fit did, from the five numbers a routine reports per fit: sweeps of
# the all-ones fit, truncation passes, their sweeps, the limits that stopped
# it and the number of components.
convergence_record <- function(r, max_pass) {
  limit <- r[4L]
  hits <- c(if (bitwAnd(limit, 1L)) "sweeps of the all-ones fit",
            if (bitwAnd(limit, 2L)) "sweeps of a truncation pass",
            if (bitwAnd(limit, 4L)) "truncation passes")
  list(sweeps = r[1L], passes = r[2L], pass_sweeps = r[3L],
       limit = if (length(hits)) paste(hits, collapse = ", ") else "none",
       max_sweeps = 100L, max_pass = as.integer(max_pass),
       components = r[5L])
}

# The warning of a fit stopped by a limit (NULL when none was hit).
limit_message <- function(conv, lambda1, lambda2, pass_arg) {
  if (identical(conv$limit, "none")) return(NULL)
  try <- c(if (grepl("sweeps", conv$limit)) "a larger `tol`",
           if (grepl("passes", conv$limit)) pass_arg,
           "a larger `lambda1`")
  paste0("the fit at lambda1 = ", format_level(lambda1), ", lambda2 = ",
         format_level(lambda2), " stopped at its limit of ", conv$limit,
         " (", conv$max_sweeps, " sweeps, ", conv$max_pass,
         " passes) before converging; try ", paste(try, collapse = " or "))
}

# One fit of the L covariances in `covs` from the starting pair
# (start_omega, start_sigma; both NULL: the identity), split into screened components when `split`
# (the caller has checked that the split is exact). Returns the final fits,
# their inverses, the all-ones fits and their inverses as lists of
# matrices named by `vars` and `groups`, the convergence record and the
# components (split only).
native_fit <- function(covs, start_omega, start_sigma, lambda1, lambda2, tau,
                       pair_mat, weights, tol, vars = NULL, groups = NULL,
                       threads = 1L, split = FALSE, max_pass = 20L,
                       progress = NULL) {
  p <- nrow(covs[[1L]])
  L <- length(covs)
  M <- nrow(pair_mat)
  # The matrices go in and come back as R matrices (the routine makes the
  # row-major stacks itself), so no p x p stack is built or cut up here.
  as_doubles <- function(mats) {
    if (is.null(mats)) return(NULL)
    lapply(mats, function(m) if (is.double(m)) m else matrix(as.double(m), nrow(m)))
  }
  res <- call_native(C_vorn_fit, as_doubles(covs),
            as_doubles(start_omega), as_doubles(start_sigma),
            as.double(lambda1), as.double(lambda2), as.double(tau),
            native_pairs(pair_mat), as.double(weights),
            as.integer(c(p, L, M)), as.double(tol), as.integer(max_pass),
            as.integer(threads), isTRUE(split), progress,
            if (is.null(vars)) NULL else as.character(vars),
            if (is.null(groups)) NULL else as.character(groups))
  native_status(res$status, "the fit")
  out <- res[c("omega", "sigma", "omega_l1", "sigma_l1")]
  out$convergence <- convergence_record(res$report, max_pass)
  out$components <- if (split) res$components
  out
}

# The grid lambda1 x lambda2 (lambda1 outer) in one call, every point
# warm-started from the previous one's all-ones fit (the first from the
# starting pair, given as row-major stacks), split at every point when
# `split`. With max_edges > 0 the grid stops after the first lambda1 row
# with a point of more edges (see count_edges in the library); `done` is
# then the number of points fitted. Returns the four parts as row-major
# stacks, one block per grid point, the convergence reports (5 x points)
# and done.
native_path <- function(covs_stack, start_omega, start_sigma, lambda1, lambda2,
                        tau, pairs, weights, p, L, M, max_pass, tol,
                        threads = 1L, split = FALSE, max_edges = 0,
                        edge_tol = 0, progress = NULL) {
  res <- call_native(C_vorn_path, covs_stack, start_omega,
            start_sigma, as.double(lambda1), as.double(lambda2), as.double(tau),
            pairs, as.double(weights), as.integer(c(p, L, M)), as.double(tol),
            as.integer(max_pass), as.integer(threads), isTRUE(split),
            as.double(max_edges), as.double(edge_tol), progress)
  native_status(res$status, "the path")
  res
}

# screen_complete_new ("subset") or screen_complete ("sorted") at the fit's
# levels lambda1, lambda2 (the rules take them on twice the fit's scale, so
# half of each is passed). The library marks kept pairs in the lower
# triangle of a row-major p x p array; returned is that triangle mirrored
# into a symmetric logical p x p matrix.
native_screen <- function(covs, lambda1, lambda2, weights, rule = "subset") {
  p <- nrow(covs[[1L]])
  res <- call_native(C_vorn_screen, if (rule == "subset") 1L else 0L,
            to_stack(covs), as.double(lambda1 / 2), as.double(lambda2 / 2),
            as.double(weights), as.integer(c(p, length(covs))))
  native_status(res$status, "the screening")
  lower <- matrix(res$screen_ind, p, p, byrow = TRUE) != 0L
  lower[upper.tri(lower)] <- FALSE
  lower | t(lower)
}
