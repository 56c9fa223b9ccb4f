# A path from data stored sparse: the groups' data screened once in tiles
# at the path's smallest levels (the pairs passing there include those of
# every larger level), each grid point's components derived from that
# list, and its blocks formed from the data's own columns and fitted, so
# that no p x p matrix is ever formed. The warm starts are the grid's own:
# a point from the one before it in its row, a row's first point from the
# row before's first, each component's start cut from that fit's blocks.

# vorn_path's sparse split path of data from the identity start, run one
# grid point per native call. `grid` as check_path_grid gives it.
path_from_data <- function(prob, grid, tau, max_pass, exact_zeros, threads, solver,
                           call) {
  prep <- prob
  g <- prepare_data_groups(prob$groups, prob$standardize, threads)
  prep$groups <- g
  p <- prep$p
  L <- prep$L
  dims <- as.integer(c(p, L, prep$M))
  pairs <- prep$pairs
  screen <- function(lambda1, lambda2, levels, end = NULL) {
    res <- native_data_path(g, prep$weights, pairs, dims, lambda1, lambda2, threads, levels,
                            end)
    native_status(res$status, "the screening of the path")
    res
  }
  lambda1 <- grid$lambda1
  lambda2 <- grid$lambda2
  if (is.null(lambda1) || is.null(lambda2)) {
    # The largest entries from the data in tiles, as lambda1_max and
    # lambda2_max read them from the covariances.
    top <- screen(Inf, Inf, TRUE)$levels
    if (is.null(lambda1)) lambda1 <- log_grid(2 * top[1L], grid$nlambda1, grid$ratio)
    if (is.null(lambda2)) {
      lambda2 <- log_grid(if (prep$M > 0L) top[2L] else 0, grid$nlambda2, grid$ratio)
    }
  }
  levels <- list(lambda1 = lambda1, lambda2 = lambda2, tau = tau)
  end <- if (grid$default_lambda1) capped_grid_end(lambda1, grid$ratio, p)
  handle <- screen(min(lambda1), min(lambda2), FALSE, end)$handle
  if (grid$default_lambda1) {
    lambda1 <- component_capped_grid(handle, lambda1, min(lambda2), grid$ratio, p)
    levels$lambda1 <- lambda1
  }
  warn_unpenalised(prep, min(lambda1))
  max_edges <- grid_max_edges(grid, prep)
  N1 <- length(lambda1)
  N2 <- length(lambda2)
  NT <- length(tau)
  dn <- list(g$vars, g$vars)
  as_sparse <- function(part) {
    out <- lapply(part, function(m) new_csc(m, p, dn))
    names(out) <- g$groups
    out
  }
  bar <- progress_bar(N1 * N2)
  # The bar's message for grid point (a, b): its levels.
  point_message <- function(a, b) {
    sprintf("vorn_path: lambda1 = %s, lambda2 = %s", format_level(lambda1[a]),
            format_level(lambda2[b]))
  }
  fit_edge_tol <- if (exact_zeros) prep$edge_tol else -1
  to_tol <- exact_zeros && identical(solver, "auto")
  # A grid point's fits at its tau levels from the native results res
  # (status, omega, omega_l1, reports), the errors of any level raised.
  point_fits <- function(res, a, b, levels) {
    for (t in seq_len(levels)) {
      native_status(res$status[t], "the path", res$reports[, t], g$variances, g$vars,
                    g$groups)
    }
    if (!length(res$omega)) vorn_stop("the library could not obtain memory for the path")
    ones <- as_sparse(res$omega_l1)
    lapply(seq_len(levels), function(t) {
      fit <- new_fit(as_sparse(res$omega[[t]]), NULL, ones, NULL, lambda1[a], lambda2[b],
                     tau[t], prep, call)
      fit$convergence <- convergence_record(res$reports[, t], max_pass)
      fit
    })
  }
  # The first row, point by point (it is fitted whole before the cap is
  # read).
  row1 <- function() {
    fits <- vector("list", NT * N2)
    for (b in seq_len(N2)) {
      res <- native_data_point(handle, lambda1[1L], lambda2[b], tau, prep$tol, max_pass,
                               threads, fit_edge_tol, exact_zeros, to_tol,
                               if (b > 1L) 1L else 0L, b == 1L)
      fits[(seq_len(NT) - 1L) * N2 + b] <- point_fits(res, 1L, b, NT)
      bar(point_message(1L, b))
    }
    list(fits = fits, over = row_over(fits, N2, max_edges))
  }
  # Whether the densest point of row a, fitted at the first tau level from
  # the all-ones fit of row a - 1's first point without the row's other
  # points, has a fit above the cap. The row's first point still
  # starts from the row before's first, so the chain's fits do not depend on
  # whether this ran.
  probe_over <- function(a) {
    res <- native_data_point(handle, lambda1[a], lambda2[N2], tau[1L], prep$tol, max_pass,
                             threads, fit_edge_tol, exact_zeros, to_tol, 2L, FALSE)
    total_edges(point_fits(res, a, N2, 1L)) > max_edges
  }
  # Near the cap (a fit of the row before above half of it) a row's densest
  # point is tried first, as on the covariances: when it is above the cap
  # the grid ends before the row, without its dearest fits.
  near_cap <- function(before) {
    max_edges > 0 && N2 > 1L && max(total_edges(before$fits[seq_len(N2)])) > max_edges / 2
  }
  probing <- max_edges > 0 && N2 > 1L
  rows <- vector("list", N1)
  done <- N1 * N2
  rows[[1L]] <- row1()
  if (rows[[1L]]$over > 0L) {
    done <- N2
  } else if (N1 > 1L && near_cap(rows[[1L]]) && probe_over(2L)) {
    rows[[2L]] <- list(fits = vector("list", NT * N2), over = 1L)
    done <- N2 + 1L
  } else if (N1 > 1L) {
    # Rows 2 .. N1 in one call, in grid order: before each row after the
    # second its probe, then its points, its first from the row before's
    # first and each later one from the one before it. The call fits a
    # row's chain beside the row before's and ends the grid where this loop
    # would; the kept fits are the ones point by point. The probe of row a
    # starts from row a - 1's first point, so that it can run beside that
    # row's chain: it counts only when row a - 1 is near the cap, and starts
    # before that is known once a fit of rows a - 2 and a - 1 has more than
    # an eighth of the cap (the points after it then wait for it).
    A <- seq.int(2L, N1)
    per <- N2 + probing
    first <- function(a) (a - 2L) * per + 1L
    items <- lapply(A, function(a) {
      pts <- data.frame(lambda1 = lambda1[a], lambda2 = lambda2,
                        start = c(if (a > 2L) first(a - 1L) else -1L,
                                  first(a) + seq_len(N2 - 1L) - 1L),
                        cap = TRUE, cond_first = 0L, cond_last = 0L, hint_first = 0L,
                        hint_last = 0L)
      if (a == 2L || !probing) return(pts)
      probe <- data.frame(lambda1 = lambda1[a], lambda2 = lambda2[N2],
                          start = first(a - 1L), cap = FALSE,
                          cond_first = first(a - 1L), cond_last = first(a - 1L) + N2 - 1L,
                          hint_first = first(max(a - 2L, 2L)),
                          hint_last = first(a - 1L) + N2 - 1L)
      rbind(probe, pts)
    })
    items <- do.call(rbind, items)
    # The batch tells of each kept point once it and every item before it
    # are finished, in grid order, so its k-th is grid point N2 + k; the
    # loop below advances the bar only past the points told.
    told <- 0L
    tell <- if (progress_active()) {
      code <- library_conventions()$progress_kinds[["grid_point"]]
      function(kind, index, total, change) {
        if (kind != code) return(invisible(NULL))
        while (told < index) {
          told <<- told + 1L
          k <- N2 + told - 1L
          bar(point_message(k %/% N2 + 1L, k %% N2 + 1L))
        }
        invisible(NULL)
      }
    }
    res <- native_data_batch(handle, items$lambda1, items$lambda2, items$start, items$cap,
                             items$cond_first, items$cond_last, items$hint_first,
                             items$hint_last, tau, prep$tol, max_pass,
                             threads, fit_edge_tol, prep$edge_tol, max_edges, exact_zeros,
                             to_tol, progress = tell)
    native_status(res$status, "the path")
    item <- function(i) {
      r <- res$items[[i]]
      res$items[i] <<- list(NULL)
      if (r$state == 0L) vorn_stop("the library could not obtain memory for the path")
      r
    }
    for (a in A) {
      if (a > 2L && probing && near_cap(rows[[a - 1L]]) &&
          total_edges(point_fits(item(first(a) - 1L), a, N2, 1L)) > max_edges) {
        rows[[a]] <- list(fits = vector("list", NT * N2), over = 1L)
        done <- (a - 1L) * N2 + 1L
        break
      }
      fits <- vector("list", NT * N2)
      over <- 0L
      for (b in seq_len(N2)) {
        fits[(seq_len(NT) - 1L) * N2 + b] <- point_fits(item(first(a) + b - 1L), a, b, NT)
        if ((a - 2L) * N2 + b > told) bar(point_message(a, b))
        # A row after the first ends at its first point above the cap: the
        # grid ends there, and the row's denser points are not fitted.
        if (max_edges > 0 && total_edges(fits[b]) > max_edges) {
          over <- b
          break
        }
      }
      rows[[a]] <- list(fits = fits, over = over)
      if (over > 0L) {
        done <- (a - 1L) * N2 + over
        break
      }
    }
    res <- NULL
  }
  handle <- NULL
  levels$lambda1 <- fitted_lambda1(levels$lambda1, done, N2, max_edges)
  points <- row_points(rows, length(levels$lambda1), N2, NT)
  rows <- NULL
  # The criteria read the covariance entries they need from the data.
  moments <- lapply(seq_len(L), function(k) {
    structure(list(x = g$centred[[k]], divisor = g$divisor[k], scale = g$scale[[k]]),
              class = "vorn_group_moments")
  })
  names(moments) <- g$groups
  list(points = points, levels = levels, prep = prep, covs = moments)
}

# The first point (1..N2) of a row's fits at the first tau level with more
# than max_edges edges, 0 for none (or no cap).
row_over <- function(fits, N2, max_edges) {
  if (max_edges <= 0) return(0L)
  edges <- total_edges(fits[seq_len(N2)])
  if (any(edges > max_edges)) which(edges > max_edges)[1L] else 0L
}
