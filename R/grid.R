# The lambda1 x lambda2 grid of a path: the levels given, or by default
# log-spaced levels below the largest ones that leave anything to penalise,
# and the edge count at which a default grid stops.

# The grids as given (checked) or, for each one not given, the length of
# its default; path_levels() forms the defaults once the covariances are
# known.
check_path_grid <- function(lambda1, lambda2, nlambda1, nlambda2,
                            lambda_min_ratio) {
  if (is.null(lambda1) || is.null(lambda2)) {
    if (!is_number(lambda_min_ratio) || !is.finite(lambda_min_ratio) ||
        lambda_min_ratio <= 0 || lambda_min_ratio > 1) {
      vorn_stop("`lambda_min_ratio` must be one number in (0, 1] (got ",
                describe(lambda_min_ratio), ")")
    }
  }
  grid <- list(ratio = lambda_min_ratio, default_lambda1 = is.null(lambda1))
  if (is.null(lambda1)) {
    grid$nlambda1 <- check_count(nlambda1, "nlambda1", 1)
  } else {
    grid$lambda1 <- check_grid(lambda1, "lambda1")
  }
  if (is.null(lambda2)) {
    grid$nlambda2 <- check_count(nlambda2, "nlambda2", 1)
  } else {
    grid$lambda2 <- check_grid(lambda2, "lambda2")
  }
  grid
}

# The number of points of a checked grid (lambda1 x lambda2), before any
# default grid is formed.
grid_points <- function(grid) {
  n1 <- if (is.null(grid$lambda1)) grid$nlambda1 else length(grid$lambda1)
  n2 <- if (is.null(grid$lambda2)) grid$nlambda2 else length(grid$lambda2)
  as.double(n1) * n2
}

# The levels of a checked grid for the prepared problem `prep`: lambda1,
# lambda2 and the tau levels.
path_levels <- function(grid, prep, tau) {
  covs <- prep$groups$covs
  lambda1 <- grid$lambda1
  if (is.null(lambda1)) {
    lambda1 <- log_grid(lambda1_max(covs), grid$nlambda1, grid$ratio)
  }
  lambda2 <- grid$lambda2
  if (is.null(lambda2)) {
    lambda2 <- log_grid(lambda2_max(covs, prep$weights, prep$pairs),
                        grid$nlambda2, grid$ratio)
  }
  list(lambda1 = lambda1, lambda2 = lambda2, tau = tau)
}

# Largest off-diagonal |s_ij| over the groups, times 2: from the diagonal
# start, entry (i, j) of group k stays zero in the all-ones fit while
# 2 |s_ij| <= lambda1 (the column subproblem compares 2 w_k s_ij with the
# lasso weight lambda1 w_k), whatever lambda2 is.
lambda1_max <- function(covs) {
  2 * max(vapply(covs, function(s) max(abs(s[upper.tri(s)])), numeric(1)))
}

# Scale of the fusion level: the largest off-diagonal |w_a s_ij^a - w_b s_ij^b|
# over the pairs, the level above which two groups with equal variances have
# every pair difference fused.
lambda2_max <- function(covs, weights, pair_mat) {
  if (nrow(pair_mat) == 0L) return(0)
  d <- vapply(seq_len(nrow(pair_mat)), function(m) {
    a <- pair_mat[m, 1L]
    b <- pair_mat[m, 2L]
    diff <- weights[a] * covs[[a]] - weights[b] * covs[[b]]
    max(abs(diff[upper.tri(diff)]))
  }, numeric(1))
  max(d)
}

# n levels from top down to ratio * top, evenly spaced on the log scale; a
# zero top (nothing to penalise) gives the single level 0.
log_grid <- function(top, n, ratio) {
  if (top == 0) return(0)
  top * ratio^(seq(0, 1, length.out = n))
}

# Edges that groups of n observations of p variables can support, summed
# over the groups. The lasso recovers the d neighbours of a variable among
# the other p - 1 from n observations only when n > 2 d log(p - 1 - d), the
# sharp threshold of Wainwright (2009); so n observations support
# neighbourhoods of at most d_n = the largest d up to which that holds, and
# p d_n / 2 edges per graph. With fused pairs (M > 0) a neighbourhood the
# graphs share is estimated from the observations of every group, and d_n is
# taken at sum(n) for each graph (each group's own n would cut seeded grids
# before the points BIC, CV and StARS choose; see ?vorn_path). At least
# half an edge: a grid the data support no edge of stops after its first
# row with one.
supported_edges <- function(n, p, M = 0L) {
  neighbours <- function(nk) {
    d <- seq_len(max(p - 1L, 0L))
    over <- which(2 * d * log(pmax(p - 1 - d, 1)) > nk)
    as.double(if (length(over)) over[1L] - 1L else p - 1L)
  }
  per_graph <- if (M > 0L) rep(neighbours(sum(n)), length(n)) else vapply(n, neighbours, 1)
  max(sum(p * per_graph / 2), 0.5)
}

# The default grid stops once a fit has more edges than the data can
# support (supported_edges; data input only); 0, no stop, otherwise.
grid_max_edges <- function(grid, prep) {
  n <- prep$groups$n
  if (grid$default_lambda1 && !is.null(n)) supported_edges(n, prep$p, prep$M) else 0
}

# The lambda1 levels of the rows fitted: all of them, or, when the edge
# stop ended the grid after `done` points of N2 per row, the rows before
# the one holding the first fit above the cap (the first row is always
# whole), with a message saying so.
fitted_lambda1 <- function(lambda1, done, N2, max_edges) {
  N1 <- length(lambda1)
  if (done >= N1 * N2) return(lambda1)
  kept <- max(1L, (done - 1L) %/% N2)
  at <- min(kept + 1L, N1)
  message("vorn_path: stopped the grid after lambda1 = ",
          format_level(lambda1[kept]), " (", kept, " of ", N1, " levels): ",
          "the fit at lambda1 = ", format_level(lambda1[at]), " has more ",
          "than ", format(max_edges), " edges, more than the data ",
          "can support (see ?vorn_path); give `lambda1` to fit smaller ",
          "levels anyway")
  lambda1[seq_len(kept)]
}

# A default lambda1 grid of a path from data ends no lower than the
# smallest level at which the screening joins at most this many variables
# in one component: each component is fitted as one dense block on one
# thread, its cost growing faster than its size, so that one large
# component outweighs the rest of the grid (at p = 20,000, one of 1550
# variables took most of a 24-minute path whose other points, of at most
# 400, took a few minutes). By default the cap holds only above sparse_p
# variables: at or below it the whole problem is at worst one block of a
# dense fit's size, and the grid ends by the edge rule alone. The option
# vorn.max_component sets a cap at every size.
max_component_default <- 500
max_component <- function(p) {
  m <- getOption("vorn.max_component")
  if (is.null(m)) return(if (p > sparse_p) max_component_default else Inf)
  if (!is.numeric(m) || length(m) != 1L || is.na(m) || m < 1) {
    vorn_stop("option vorn.max_component must be one number of at least 1 (got ",
              describe(m), ")")
  }
  m
}

# What the screening of a default lambda1 grid needs to hold only the
# entries component_capped_grid can use: c(top, ratio, cap), or NULL when
# the grid is not capped.
capped_grid_end <- function(lambda1, ratio, p) {
  cap <- max_component(p)
  if (length(lambda1) < 2L || lambda1[1L] == 0 || !is.finite(cap)) return(NULL)
  c(lambda1[1L], ratio, cap)
}

# The default lambda1 grid `lambda1` (log-spaced from lambda1_max down) of
# the path from data screened in `handle`, or, when its smallest level
# joins more than max_component(p) variables in one component at lambda2
# (the grid's smallest: components only split as the levels grow), as many
# levels from the same top down to (just above) the smallest level at which
# none does, with a message; the screened pairs that pass at no level of the
# new grid are then dropped. `ratio`: the grid's lambda_min_ratio; `p`: the
# variables.
component_capped_grid <- function(handle, lambda1, lambda2, ratio, p) {
  N1 <- length(lambda1)
  top <- lambda1[1L]
  cap <- max_component(p)
  if (N1 < 2L || top == 0 || !is.finite(cap)) return(lambda1)
  end <- native_data_lowest(handle, top, lambda2, cap, ratio)
  if (end < 0) vorn_stop("the library could not obtain memory for the path")
  if (end == ratio) return(lambda1)
  # The largest component at the old end, as the placement found it.
  largest <- native_data_largest(handle, lambda1[N1], lambda2)
  if (largest < 0) vorn_stop("the library could not obtain memory for the path")
  ratio <- end
  capped <- log_grid(top, N1, ratio)
  native_data_keep(handle, capped[N1], lambda2)
  message("vorn_path: the default lambda1 grid ends at lambda1 = ",
          format_level(capped[N1]), " instead of ", format_level(lambda1[N1]),
          " (lambda_min_ratio ", format_level(ratio), "): the screening at lambda1 = ",
          format_level(lambda1[N1]), ", lambda2 = ", format_level(lambda2), " joins ",
          format(largest), " variables in one component, each fitted as a dense block ",
          "(at most ", format(cap), ", option vorn.max_component; see ?vorn_path); ",
          "give `lambda1` to fit smaller levels anyway")
  capped
}
