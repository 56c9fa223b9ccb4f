# Argument checking. Every argument is checked here, before any native call,
# and every message names the argument it is about. The library itself
# validates nothing.

vorn_stop <- function(...) stop(paste0(...), call. = FALSE)

int_max <- .Machine$integer.max

is_flag <- function(v) is.logical(v) && length(v) == 1L && !is.na(v)

is_number <- function(v) {
  is.numeric(v) && !is.object(v) && length(v) == 1L && !is.na(v)
}

check_flag <- function(v, name) {
  if (!is_flag(v)) vorn_stop("`", name, "` must be TRUE or FALSE")
  v
}

# One finite number >= 0 (a penalty level).
check_level <- function(v, name) {
  if (!is_number(v) || !is.finite(v)) {
    vorn_stop("`", name, "` must be one finite number (got ", describe(v), ")")
  }
  if (v < 0) vorn_stop("`", name, "` must not be negative (got ", format(v), ")")
  as.double(v)
}

# A non-empty vector of finite numbers >= 0 (a grid of levels).
check_grid <- function(v, name) {
  if (!is.numeric(v) || is.object(v) || length(v) == 0L) {
    vorn_stop("`", name, "` must be a non-empty numeric vector of levels")
  }
  if (anyNA(v) || any(!is.finite(v))) {
    vorn_stop("`", name, "` contains NA, NaN or infinite values")
  }
  if (any(v < 0)) vorn_stop("`", name, "` contains negative levels")
  if (length(v) > int_max) vorn_stop("`", name, "` is too long")
  as.double(v)
}

check_tau <- function(v) {
  if (!is_number(v)) {
    vorn_stop("`tau` must be one number, not NA (got ", describe(v), ")")
  }
  as.double(v)
}

# A non-empty vector of truncation thresholds (a path's tau grid): numbers,
# not NA, Inf and negative values allowed as in check_tau.
check_tau_grid <- function(v) {
  if (!is.numeric(v) || is.object(v) || length(v) == 0L || anyNA(v)) {
    vorn_stop("`tau` must be a non-empty numeric vector without NA (got ",
              describe(v), ")")
  }
  if (anyDuplicated(v)) vorn_stop("`tau` lists the same level twice")
  as.double(v)
}

check_tol <- function(v) {
  if (!is_number(v) || !is.finite(v) || v <= 0) {
    vorn_stop("`tol` must be one finite positive number (got ", describe(v), ")")
  }
  as.double(v)
}

check_edge_tol <- function(v) {
  if (!is_number(v) || !is.finite(v) || v < 0) {
    vorn_stop("`edge_tol` must be one finite number >= 0 (got ", describe(v), ")")
  }
  as.double(v)
}

# One of `choices`, by match.arg; the whole default vector of a signature
# chooses its first entry.
check_choice <- function(v, choices, name) {
  quoted <- paste0("\"", choices, "\"")
  expected <- if (length(choices) == 2L) {
    paste(quoted, collapse = " or ")
  } else {
    paste0("one of ", paste(quoted, collapse = ", "))
  }
  if (!is.character(v) || length(v) < 1L || anyNA(v)) {
    vorn_stop("`", name, "` must be ", expected)
  }
  tryCatch(match.arg(v, choices),
           error = function(e) vorn_stop("`", name, "` must be ", expected,
                                         " (got ", describe(v), ")"))
}

# The tolerance below which the entries of two fused groups count as
# equal, relative to the largest diagonal entry: a finite number >= 0 (an
# infinite one would call any two groups fused).
check_fused_tol <- function(v) {
  if (!is_number(v) || !is.finite(v) || v < 0) {
    vorn_stop("`fused_tol` must be one finite number >= 0 (got ",
              describe(v), ")")
  }
  as.double(v)
}

check_count <- function(v, name, min) {
  if (!is_number(v) || !is.finite(v) || v != round(v) || v < min || v > int_max) {
    vorn_stop("`", name, "` must be one whole number >= ", min,
              " (got ", describe(v), ")")
  }
  as.integer(v)
}

# The truncation passes a path's grid points may take: NULL for the
# library's default, or a whole number >= 0.
check_max_pass <- function(v) {
  if (is.null(v)) return(as.integer(library_conventions()$max_pass))
  check_count(v, "max_pass", 0)
}

# What a value is, for messages: its type and shape ("a character matrix
# (20 x 20)", "a logical vector of length 3"), or a single value itself.
describe <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.data.frame(v)) return(sprintf("a data frame (%d x %d)", nrow(v), ncol(v)))
  if (is.factor(v)) return(sprintf("a factor of length %d", length(v)))
  if (is.list(v) && !is.object(v)) return(sprintf("a list of length %d", length(v)))
  if (!is.atomic(v) || is.object(v)) return(paste0("an object of class ", class(v)[1L]))
  type <- switch(typeof(v), double = "numeric", typeof(v))
  article <- if (grepl("^[aeiou]", type)) "an" else "a"
  if (is.matrix(v)) {
    return(sprintf("%s %s matrix (%d x %d)", article, type, nrow(v), ncol(v)))
  }
  if (is.array(v)) return(sprintf("%s %s array", article, type))
  if (length(v) != 1L) {
    return(sprintf("%s %s vector of length %d", article, type, length(v)))
  }
  if (is.character(v)) paste0("\"", v, "\"") else format(v)
}

# The groups: a list of data matrices (rows observations) or, with
# covariance = TRUE, a list of covariance matrices. Returns the matrices in
# double storage, the kind of input, the sample sizes (NULL for
# covariances), the variable names they give (NULL when none), the group
# names (group1, group2, ... unless every group is named) and the sizes.
# Their covariances are formed by prepare_groups().
check_groups <- function(x, covariance, min_p = 2L) {
  covariance <- check_flag(covariance, "covariance")
  if (!is.list(x) || is.data.frame(x)) {
    vorn_stop("`x` must be a list of matrices, one per group (got ",
              describe(x), ")")
  }
  L <- length(x)
  if (L == 0L) vorn_stop("`x` must hold at least one group")
  what <- if (covariance) "covariance matrix" else "data matrix"
  mats <- lapply(seq_len(L), function(k) check_group_matrix(x[[k]], k, what))
  p <- ncol(mats[[1L]])
  for (k in seq_len(L)) {
    if (ncol(mats[[k]]) != p) {
      vorn_stop("all groups in `x` must have the same number of variables ",
                "(x[[1]] has ", p, ", x[[", k, "]] has ", ncol(mats[[k]]), ")")
    }
  }
  if (p < min_p) {
    vorn_stop("`x` must have at least ", min_p, " variables (got ", p, ")")
  }
  vars <- check_var_names(mats, covariance)
  n <- NULL
  if (covariance) {
    for (k in seq_len(L)) check_covariance(mats[[k]], k, vars)
  } else {
    warn_if_covariances(mats)
    n <- vapply(mats, nrow, integer(1))
    for (k in seq_len(L)) {
      if (n[k] < 2L) {
        vorn_stop("`x[[", k, "]]` has fewer than two observations (rows)")
      }
    }
  }
  groups <- names(x)
  if (is.null(groups) || anyNA(groups) || any(groups == "")) {
    groups <- paste0("group", seq_len(L))
  }
  list(mats = mats, covariance = covariance, n = n, vars = vars,
       groups = groups, p = p, L = L)
}

# One group's matrix (a numeric data frame counts as its matrix), finite,
# in double storage.
check_group_matrix <- function(m, k, what) {
  if (is.data.frame(m)) {
    if (!all(vapply(m, is.numeric, logical(1)))) {
      vorn_stop("`x[[", k, "]]` must be a numeric ", what,
                " (it has non-numeric columns)")
    }
    m <- as.matrix(m)
  }
  if (!is.matrix(m) || !is.numeric(m)) {
    vorn_stop("`x[[", k, "]]` must be a numeric ", what, " (got ",
              describe(m), ")")
  }
  if (anyNA(m) || any(!is.finite(m))) {
    vorn_stop("`x[[", k, "]]` contains NA, NaN or infinite values")
  }
  storage.mode(m) <- "double"
  m
}

# The variable names the groups give (column names, or row names of a
# covariance matrix): the same in every group that names them, distinct
# and not NA; NULL when no group names them.
check_var_names <- function(mats, covariance) {
  vars <- NULL
  for (k in seq_along(mats)) {
    nm <- colnames(mats[[k]])
    if (is.null(nm) && covariance) nm <- rownames(mats[[k]])
    if (is.null(nm)) next
    if (is.null(vars)) {
      vars <- nm
      first <- k
    } else if (!identical(nm, vars)) {
      vorn_stop("the groups in `x` name their variables differently (x[[",
                first, "]] and x[[", k, "]])")
    }
  }
  if (!is.null(vars) && (anyNA(vars) || anyDuplicated(vars))) {
    vorn_stop("the variable names in `x` must be distinct and not NA")
  }
  vars
}

# A given covariance matrix: square, symmetric, a positive diagonal and
# positive semi-definite once made exactly symmetric.
check_covariance <- function(m, k, vars) {
  if (nrow(m) != ncol(m)) {
    vorn_stop("`x[[", k, "]]` must be a square covariance matrix (got ",
              nrow(m), " x ", ncol(m), ")")
  }
  if (!isSymmetric(unname(m))) {
    vorn_stop("`x[[", k, "]]` is not a symmetric covariance matrix")
  }
  bad <- which(diag(m) <= 0)
  if (length(bad)) {
    vorn_stop("`x[[", k, "]]` has a variance <= 0 on its diagonal (variable ",
              var_label(vars, bad[1L]), ")")
  }
  check_psd(symmetrised(m), k)
}

var_label <- function(vars, j) {
  if (is.null(vars)) paste0(j) else paste0("'", vars[j], "'")
}

# Pairs of groups under the fusion penalty, as a two-column 1-based matrix.
check_pairs <- function(pairs, L) {
  if (is.character(pairs)) {
    if (length(pairs) != 1L || !(pairs %in% c("complete", "chain"))) {
      vorn_stop("`pairs` must be \"complete\", \"chain\" or a two-column ",
                "matrix of group indices")
    }
    if (L < 2L) return(matrix(integer(0), 0L, 2L))
    if (pairs == "complete") {
      idx <- which(upper.tri(diag(L)), arr.ind = TRUE)
      idx <- idx[order(idx[, 1L], idx[, 2L]), , drop = FALSE]
      return(unname(matrix(as.integer(idx), ncol = 2L)))
    }
    return(cbind(seq_len(L - 1L), seq_len(L - 1L) + 1L))
  }
  if (is.data.frame(pairs)) pairs <- as.matrix(pairs)
  if (!is.matrix(pairs) || !is.numeric(pairs) || ncol(pairs) != 2L) {
    vorn_stop("`pairs` must be \"complete\", \"chain\" or a two-column ",
              "matrix of group indices")
  }
  if (anyNA(pairs) || any(!is.finite(pairs)) || any(pairs != round(pairs))) {
    vorn_stop("`pairs` must hold whole-number group indices without NA")
  }
  if (any(pairs < 1 | pairs > L)) {
    vorn_stop("`pairs` holds a group index outside 1..", L)
  }
  if (any(pairs[, 1L] == pairs[, 2L])) {
    vorn_stop("`pairs` pairs a group with itself (row ",
              which(pairs[, 1L] == pairs[, 2L])[1L], ")")
  }
  key <- paste(pmin(pairs[, 1L], pairs[, 2L]), pmax(pairs[, 1L], pairs[, 2L]))
  if (anyDuplicated(key)) {
    vorn_stop("`pairs` lists the same pair twice (row ", anyDuplicated(key), ")")
  }
  unname(matrix(as.integer(pairs), ncol = 2L))
}

# Graph weights: "equal" (all 1), "sample.size" (n_k / mean(n_k)) or L
# positive numbers.
check_weights <- function(weights, L, n) {
  if (is.character(weights)) {
    if (length(weights) != 1L || !(weights %in% c("equal", "sample.size"))) {
      vorn_stop("`weights` must be \"equal\", \"sample.size\" or a vector of ",
                "positive numbers")
    }
    if (weights == "equal") return(rep(1, L))
    if (is.null(n)) {
      vorn_stop("`weights = \"sample.size\"` needs data matrices in `x`; ",
                "with covariance = TRUE give the weights as numbers")
    }
    return(n / mean(n))
  }
  if (!is.numeric(weights) || is.object(weights) || length(weights) != L) {
    vorn_stop("`weights` must have one positive number per group (", L,
              " expected, got ", describe(weights), ")")
  }
  if (anyNA(weights) || any(!is.finite(weights)) || any(weights <= 0)) {
    vorn_stop("`weights` must be finite and positive")
  }
  as.double(weights)
}

# The unpenalised estimate does not exist when a group has fewer
# observations than variables: its sample covariance is singular.
warn_unpenalised <- function(prep, lambda1) {
  n <- prep$groups$n
  if (is.null(n) || lambda1 != 0) return(invisible(NULL))
  small <- which(n < prep$p)
  if (length(small)) {
    warning("lambda1 = 0 with fewer observations than variables (", prep$p,
            ") in group ", prep$groups$groups[small[1L]], " (n = ", n[small[1L]],
            "): the unpenalised estimate does not exist; use lambda1 > 0",
            call. = FALSE)
  }
  invisible(NULL)
}

# The 32-bit element counts the library forms.
check_size <- function(count, what) {
  if (count > int_max) {
    vorn_stop("the problem is too large for the library: ", what, " = ",
              format(count, big.mark = ","), " exceeds ",
              format(int_max, big.mark = ","))
  }
}

check_fit_sizes <- function(p, L, M, ngrid = 1, nlambda2 = 1) {
  p2 <- as.double(p) * p
  check_size(L * p2, "groups x variables^2")
  check_size(M * p2, "pairs x variables^2")
  if (ngrid > 1 || nlambda2 > 1) {
    check_size(nlambda2 * L * p2, "lambda2 levels x groups x variables^2")
    check_size(ngrid * L * p2, "grid points x groups x variables^2")
  }
}

# A starting pair: NULL (identity), a "vorn" fit (its all-ones fit) or a
# list with `omega` (and optionally `sigma`, its inverse) of L matrices.
check_start <- function(start, p, L) {
  if (is.null(start)) {
    eye <- diag(p)
    return(list(omega = rep(list(eye), L), sigma = rep(list(eye), L)))
  }
  if (inherits(start, "vorn")) {
    start <- list(omega = start$omega_l1, sigma = start$sigma_l1)
  }
  # Sparse fits start from their dense matrices.
  if (is.list(start)) {
    if (is.list(start$omega)) start$omega <- dense_matrices(start$omega)
    if (is.list(start$sigma)) start$sigma <- dense_matrices(start$sigma)
  }
  if (!is.list(start) || !is.list(start$omega)) {
    vorn_stop("`start` must be NULL, a vorn fit or a list with `omega` ",
              "(and optionally `sigma`), each a list of matrices")
  }
  check_mats <- function(mats, name) {
    if (length(mats) != L) {
      vorn_stop("`start$", name, "` must hold ", L, " matrices (got ",
                length(mats), ")")
    }
    for (k in seq_len(L)) {
      m <- mats[[k]]
      if (!is.matrix(m) || !is.numeric(m) || nrow(m) != p || ncol(m) != p) {
        vorn_stop("`start$", name, "[[", k, "]]` must be a numeric ", p, " x ",
                  p, " matrix")
      }
      if (anyNA(m) || any(!is.finite(m))) {
        vorn_stop("`start$", name, "[[", k, "]]` contains NA, NaN or infinite values")
      }
      if (!isSymmetric(unname(m))) {
        vorn_stop("`start$", name, "[[", k, "]]` is not symmetric")
      }
      mats[[k]] <- unname(m)
      storage.mode(mats[[k]]) <- "double"
    }
    mats
  }
  omega <- check_mats(start$omega, "omega")
  for (k in seq_len(L)) {
    if (inherits(try(chol(omega[[k]]), silent = TRUE), "try-error")) {
      vorn_stop("`start$omega[[", k, "]]` is not positive definite")
    }
  }
  if (is.null(start$sigma)) {
    sigma <- lapply(omega, solve)
    sigma <- lapply(sigma, function(s) (s + t(s)) / 2)
  } else {
    if (!is.list(start$sigma)) vorn_stop("`start$sigma` must be a list of matrices")
    sigma <- check_mats(start$sigma, "sigma")
    for (k in seq_len(L)) {
      err <- max(abs(omega[[k]] %*% sigma[[k]] - diag(p)))
      if (!(err <= 1e-6)) {
        vorn_stop("`start$sigma[[", k, "]]` is not the inverse of `start$omega[[",
                  k, "]]` (largest entry of omega %*% sigma - I: ",
                  format(err, digits = 3), ")")
      }
    }
  }
  list(omega = omega, sigma = sigma)
}

# Data matrices that are all square, symmetric and positive semi-definite
# are most likely covariance matrices given without covariance = TRUE.
warn_if_covariances <- function(mats) {
  looks <- function(m) {
    nrow(m) == ncol(m) && isSymmetric(unname(m)) && psd_within_rounding(m)
  }
  if (all(vapply(mats, looks, logical(1)))) {
    warning("every group of `x` is square, symmetric and positive semi-definite, ",
            "as many observations as variables: they look like covariance matrices, ",
            "and are fitted as data; pass covariance = TRUE if these are ",
            "covariance matrices", call. = FALSE)
  }
  invisible(NULL)
}

# Positive semi-definite to within 100 p eps times the largest diagonal
# entry (see check_psd).
psd_within_rounding <- function(m) {
  p <- nrow(m)
  allowance <- 100 * p * .Machine$double.eps * max(abs(diag(m)))
  if (!is.null(tryCatch(chol(m + diag(allowance, p)), error = function(e) NULL))) {
    return(TRUE)
  }
  min(eigen(m, symmetric = TRUE, only.values = TRUE)$values) >= -allowance
}

# A covariance matrix must be positive semi-definite. Rounding leaves the
# zero eigenvalues of a singular sample covariance at about p * eps times
# its scale, so that much is allowed below zero. A Cholesky factorisation
# of the matrix shifted by the allowance decides; the eigenvalues are
# computed only for the message.
check_psd <- function(m, k) {
  if (psd_within_rounding(m)) return(invisible(NULL))
  smallest <- min(eigen(m, symmetric = TRUE, only.values = TRUE)$values)
  vorn_stop("`x[[", k, "]]` is not positive semi-definite (smallest eigenvalue ",
            format(smallest, digits = 4), "), so it is not a covariance matrix")
}
