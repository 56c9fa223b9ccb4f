# The grid of a path: one native call over the whole grid on this process
# or, with parallel = TRUE, one per lambda1 level as futures.
#
# As futures, every row starts from the path's starting pair, and only the
# first grid point of each row can differ from the sequential path; the rest
# of a row follows from its first point exactly as in one call. Inside a
# future the library uses one thread unless told otherwise (R/threads.R).

check_parallel <- function(parallel) {
  parallel <- check_flag(parallel, "parallel")
  if (parallel && !requireNamespace("future.apply", quietly = TRUE)) {
    vorn_stop("`parallel = TRUE` needs the package future.apply; install it ",
              "or use parallel = FALSE")
  }
  parallel
}

# All grid points in grid order (row a, then b within it) at every tau
# level: the final fits as row-major stacks, level outer (level t's point g
# at block (t - 1) * points + g), the all-ones fits once per point (they do
# not depend on tau), the convergence reports (5 x levels * points, in the
# order of the final fits) and the number of points fitted at the first
# level (`done`, fewer than all only when max_edges stopped the grid; the
# other levels then hold the whole rows of those; futures never stop early).
# `progress`, when given, is the native progress hook of the call.
path_rows <- function(covs, start, lambda1, lambda2, tau, prep, max_pass, tol,
                      parallel, threads = 1L, split = FALSE, max_edges = 0,
                      solver = "auto", exact_zeros = TRUE, progress = NULL,
                      whole_first_row = TRUE) {
  p <- prep$p
  L <- prep$L
  N2 <- length(lambda2)
  NT <- length(tau)
  covs_stack <- to_stack(covs)
  pairs <- native_pairs(prep$pairs)
  start_omega <- to_stack(start$omega)
  start_sigma <- to_stack(start$sigma)
  path <- function(l1, edges, progress) {
    native_path(covs_stack, start_omega, start_sigma, l1, lambda2, tau,
                pairs, prep$weights, p, L, prep$M, max_pass, tol,
                threads = threads, split = split, max_edges = edges,
                edge_tol = prep$edge_tol, progress = progress,
                vars = prep$groups$vars, groups = prep$groups$groups,
                solver = solver, exact_zeros = exact_zeros,
                whole_first_row = whole_first_row)
  }
  if (!parallel) {
    if (is.null(progress)) {
      progress <- native_progress(length(lambda1) * N2, "grid_point", "vorn_path")
    }
    return(path(lambda1, max_edges, progress))
  }
  progress <- progress_bar(length(lambda1) * N2)
  rows <- run_futures(seq_along(lambda1), function(a) {
    row <- path(lambda1[a], 0, NULL)
    progress(sprintf("vorn_path: lambda1 = %s", format_level(lambda1[a])), amount = N2)
    row
  }, "vorn_path(parallel = TRUE)", future.seed = NULL)
  # Each row holds its N2 points at every level, level outer.
  span <- N2 * L * p * p
  by_level <- function(part) {
    unlist(lapply(seq_len(NT), function(t) {
      lapply(rows, function(row) row[[part]][(t - 1) * span + seq_len(span)])
    }), use.names = FALSE)
  }
  out <- list(omega = by_level("omega"), sigma = by_level("sigma"))
  out$omega_l1 <- unlist(lapply(rows, `[[`, "omega_l1"), use.names = FALSE)
  out$sigma_l1 <- unlist(lapply(rows, `[[`, "sigma_l1"), use.names = FALSE)
  out$reports <- do.call(cbind, lapply(seq_len(NT), function(t) {
    do.call(cbind, lapply(rows, function(row) row$reports[, (t - 1) * N2 + seq_len(N2),
                                                          drop = FALSE]))
  }))
  out$done <- length(lambda1) * N2
  out
}

# future_lapply over X on the user's plan. A failure of the futures'
# machinery (a worker that cannot load the package, a worker that died)
# becomes an error that says which worker failed and the likely cause;
# errors of the work itself reach the caller as they are.
run_futures <- function(X, FUN, what, future.seed) {
  tryCatch(future.apply::future_lapply(X, FUN, future.seed = future.seed,
                                       future.packages = "Vorn"),
           FutureError = function(e) vorn_stop(worker_failure(e, what)))
}

# The message for a FutureError: the future's class and worker (node,
# host and process id where the plan's workers tell them) and, for the
# failures seen in practice, what to do about them.
worker_failure <- function(e, what) {
  msg <- conditionMessage(e)
  f <- attr(e, "future")
  info <- tryCatch({
    node <- f$node
    w <- if (is.numeric(node)) f$workers[[node]]
    c(class(f)[1L],
      if (!is.null(node)) paste("worker", node),
      if (!is.null(w$host)) paste("on", w$host),
      if (!is.null(w$session_info$process$pid)) paste("pid", w$session_info$process$pid))
  }, error = function(err) NULL)
  libs <- tryCatch(f$workers[[f$node]]$session_info$libs, error = function(err) NULL)
  worker <- if (length(info)) paste0("a future worker (", paste(info, collapse = ", "), ")") else "a future worker"
  cause <- if (grepl("no package called", msg, fixed = TRUE)) {
    paste0("the package Vorn is not installed in the worker's libraries",
           if (length(libs)) paste0(" (", paste(libs, collapse = ", "), ")"),
           "; this session loaded it from ", dirname(getNamespaceInfo("Vorn", "path")),
           ". Give the workers that library (for example future::plan(",
           "future::multisession, rscript_libs = .libPaths()) once .libPaths() ",
           "holds it) or install Vorn where they look")
  } else if (grepl("retrieve|connection|died|terminated|crashed", msg, ignore.case = TRUE)) {
    "the worker process ended or lost its connection, often for lack of memory"
  } else {
    NULL
  }
  paste0(what, ": ", worker, " failed: ", msg, if (!is.null(cause)) paste0("; ", cause))
}
