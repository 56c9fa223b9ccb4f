# The rows of a path's grid: one native path call per lambda1 level, run in
# order on this process or, with parallel = TRUE, as futures.
#
# In order, row a starts from the all-ones fit of the last grid point of row
# a - 1, the block that a single call over the whole grid copies there, so
# the results equal that single call bit for bit. As futures, every row
# starts from the path's starting pair, and only the first grid point of
# each row can differ from the sequential path; the rest of a row follows
# from its first point exactly as in one call.

# A progress reporter with one step per row: progressr's when it is
# installed (silent unless the user has set handlers or wrapped the call in
# progressr::with_progress), otherwise a no-op.
row_progress <- function(steps) {
  if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = steps)
  } else {
    function(...) invisible(NULL)
  }
}

check_parallel <- function(parallel) {
  parallel <- check_flag(parallel, "parallel")
  if (parallel && !requireNamespace("future.apply", quietly = TRUE)) {
    vorn_stop("`parallel = TRUE` needs the package future.apply; install it ",
              "or use parallel = FALSE")
  }
  parallel
}

# All rows, concatenated in grid order (row a, then b within it).
path_rows <- function(covs, start, lambda1, lambda2, tau, prep, max_pass, tol,
                      parallel) {
  p <- prep$p
  L <- prep$L
  block <- L * p * p
  N2 <- length(lambda2)
  covs_stack <- to_stack(covs)
  pairs <- native_pairs(prep$pairs)
  start_omega <- to_stack(start$omega)
  start_sigma <- to_stack(start$sigma)
  progress <- row_progress(length(lambda1))
  run <- function(a, so, ss) {
    row <- native_path_row(covs_stack, so, ss, lambda1[a], lambda2, tau,
                           pairs, prep$weights, p, L, prep$M, max_pass, tol)
    progress(sprintf("lambda1 = %s", format_level(lambda1[a])))
    row
  }
  if (parallel) {
    rows <- future.apply::future_lapply(seq_along(lambda1), function(a) {
      run(a, start_omega, start_sigma)
    }, future.seed = NULL, future.packages = "Vorn")
  } else {
    rows <- vector("list", length(lambda1))
    last <- (N2 - 1) * block + seq_len(block)
    for (a in seq_along(lambda1)) {
      rows[[a]] <- run(a, start_omega, start_sigma)
      start_omega <- rows[[a]]$omega_l1[last]
      start_sigma <- rows[[a]]$sigma_l1[last]
    }
  }
  out <- lapply(c(omega = "omega", sigma = "sigma", omega_l1 = "omega_l1",
                  sigma_l1 = "sigma_l1"),
                function(part) unlist(lapply(rows, `[[`, part), use.names = FALSE))
  out
}
