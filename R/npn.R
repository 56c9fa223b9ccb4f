# The nonparanormal: each group's variables carried to normal scores through
# their empirical distribution functions, or the rank-based correlation that
# estimates the latent correlation directly.

check_npn_method <- function(method) {
  choices <- c("shrinkage", "truncation", "skeptic")
  if (!is.character(method) || length(method) < 1L || anyNA(method)) {
    vorn_stop("`method` must be one of \"shrinkage\", \"truncation\", \"skeptic\"")
  }
  if (identical(method, choices)) method <- "shrinkage"
  if (length(method) != 1L || !(method %in% choices)) {
    vorn_stop("`method` must be one of \"shrinkage\", \"truncation\", \"skeptic\"")
  }
  method
}

# Normal scores of one data matrix: qnorm of the ranks (ties averaged) over
# n + 1, or over n with the probabilities held in [delta, 1 - delta]; each
# column then divided by its standard deviation. The ranks are 1, 1.5, ...,
# n, so R's qnorm makes the table of their scores and the library ranks
# every column against it, the columns on threads.
npn_scores <- function(m, method, thresh, threads) {
  n <- nrow(m)
  ranks <- seq.int(2L, 2L * n) / 2
  if (method == "shrinkage") {
    table <- stats::qnorm(ranks / (n + 1))
  } else {
    delta <- if (is.null(thresh)) 1 / (4 * n^0.25 * sqrt(pi * log(n))) else thresh
    table <- stats::qnorm(pmin(pmax(ranks / n, delta), 1 - delta))
  }
  z <- native_normal_scores(m, table, threads)
  dimnames(z) <- dimnames(m)
  z
}

# The skeptic: sin(pi / 2 * tau) with Kendall's tau-b (as cor(method =
# "kendall") computes it, counted in O(n log n) per pair), or 2 sin(pi / 6
# * rho) with Spearman's rho; exactly symmetric, unit diagonal.
npn_skeptic <- function(m, rank, threads) {
  r <- native_rank_correlation(m, match(rank, rank_choices) - 1L, TRUE, threads)
  dimnames(r) <- list(colnames(m), colnames(m))
  r
}

rank_choices <- c("kendall", "spearman")

check_rank <- function(rank, method) {
  if (identical(rank, rank_choices)) return("kendall")
  if (!is.character(rank) || length(rank) != 1L || is.na(rank) ||
      !(rank %in% rank_choices)) {
    vorn_stop("`rank` must be \"kendall\" or \"spearman\" (got ", describe(rank), ")")
  }
  if (method != "skeptic") vorn_stop("`rank` applies to method = \"skeptic\" only")
  rank
}

vorn_npn <- function(x, method = c("shrinkage", "truncation", "skeptic"),
                     thresh = NULL, rank = c("kendall", "spearman"), threads = NULL) {
  method <- check_npn_method(method)
  rank <- check_rank(rank, method)
  single <- is.matrix(x) || is.data.frame(x)
  groups <- if (single) list(x) else x
  if (!is.list(groups) || length(groups) == 0L) {
    vorn_stop("`x` must be a data matrix or a list of data matrices, one per group (got ",
              describe(x), ")")
  }
  if (!is.null(thresh)) {
    if (method != "truncation") {
      vorn_stop("`thresh` applies to method = \"truncation\" only")
    }
    if (!is_number(thresh) || !(thresh > 0 && thresh < 0.5)) {
      vorn_stop("`thresh` must be one number in (0, 0.5) (got ", describe(thresh), ")")
    }
  }
  threads <- check_threads(threads)
  out <- vector("list", length(groups))
  for (k in seq_along(groups)) {
    m <- groups[[k]]
    what <- if (single) "`x`" else paste0("`x[[", k, "]]`")
    if (is.data.frame(m)) {
      if (!all(vapply(m, is.numeric, logical(1)))) {
        vorn_stop(what, " must be a numeric data matrix (it has non-numeric columns)")
      }
      m <- as.matrix(m)
    }
    if (!is.matrix(m) || !is.numeric(m)) {
      vorn_stop(what, " must be a numeric data matrix (got ", describe(m), ")")
    }
    if (anyNA(m) || any(!is.finite(m))) {
      vorn_stop(what, " contains NA, NaN or infinite values")
    }
    if (nrow(m) < 2L) vorn_stop(what, " has fewer than two observations (rows)")
    storage.mode(m) <- "double"
    constant <- which(apply(m, 2L, function(v) all(v == v[1L])))
    if (length(constant)) {
      vorn_stop("variable ", var_label(colnames(m), constant[1L]),
                " is constant in ", what, "; it has no normal scores")
    }
    out[[k]] <- if (method == "skeptic") nearest_psd(npn_skeptic(m, rank, threads))
                else npn_scores(m, method, thresh, threads)
  }
  if (single) return(out[[1L]])
  names(out) <- names(x)
  out
}

# vorn_fit and vorn_path: transform = "none" or "npn" (shrunken normal
# scores of every group before the covariances are formed).
# The solver of graphs solved on their own: "auto" (the covariance lasso
# where no fusion term is active) or "general" (the general column sweep
# always, the exported routines' results).
check_solver <- function(solver) {
  if (!is.character(solver) || length(solver) != 1L || is.na(solver) ||
      !(solver %in% c("auto", "general"))) {
    vorn_stop("`solver` must be \"auto\" or \"general\" (got ", describe(solver), ")")
  }
  solver
}

check_transform <- function(transform, covariance) {
  if (!is.character(transform) || length(transform) != 1L || is.na(transform) ||
      !(transform %in% c("none", "npn"))) {
    vorn_stop("`transform` must be \"none\" or \"npn\" (got ", describe(transform), ")")
  }
  if (transform == "npn" && isTRUE(covariance)) {
    vorn_stop("`transform = \"npn\"` needs data matrices in `x`, not covariances ",
              "(covariance = TRUE); use vorn_npn(x, \"skeptic\") for a ",
              "rank-based correlation")
  }
  transform
}

apply_transform <- function(x, transform, threads) {
  if (transform == "npn") vorn_npn(x, "shrinkage", threads = threads) else x
}
