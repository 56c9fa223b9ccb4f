# What a fit can represent and what a failed result check means.

# The diagonal of a covariance matrix, or the variances themselves.
diagonal_of <- function(s) if (is.matrix(s)) diag(s) else s

# A variance outside [smallest normal, 1 / smallest normal] has a precision
# (1 / variance) that is not a finite normal number: no fit can represent
# it, so the variable is named before anything is fitted (covs: matrices or
# their diagonals).

check_variances <- function(covs, vars) {
  low <- .Machine$double.xmin
  for (k in seq_along(covs)) {
    d <- diagonal_of(covs[[k]])
    bad <- which(!(d >= low & d <= 1 / low))
    if (length(bad)) {
      j <- bad[1L]
      vorn_stop("variable ", var_label(vars, j), " of group ", k, " has variance ",
                format(d[j], digits = 3), ", too ", if (d[j] < 1) "small" else "large",
                " for its precision (1 / variance) to be a finite normal number; ",
                "rescale that variable (or use standardize = TRUE)")
    }
  }
  invisible(NULL)
}

# The message of a fit that failed its check before being returned
# (status non_finite: a non-finite entry; unverified: an Omega not positive
# definite or a Sigma not its inverse), naming the group and variable where it failed
# and, as the likely cause, the spread of the variances.
check_failure_message <- function(status, what, report, covs, vars, groups) {
  graph <- report["check_graph"] + 1L
  v <- report["check_variable"] + 1L
  where <- if (!is.na(graph) && graph >= 1L) {
    paste0(" (group ", if (is.null(groups)) graph else groups[graph],
           ", variable ", var_label(vars, v), ")")
  } else ""
  d <- unlist(lapply(covs, diagonal_of), use.names = FALSE)
  p <- length(d) / max(length(covs), 1L)
  spread <- if (length(d) && max(d) / min(d) > 1e12) {
    lo <- which.min(d)
    hi <- which.max(d)
    paste0("; the variances range from ", format(min(d), digits = 3), " (variable ",
           var_label(vars, (lo - 1L) %% p + 1L), ") to ", format(max(d), digits = 3),
           " (variable ", var_label(vars, (hi - 1L) %% p + 1L),
           "), more than one fit can resolve: rescale or standardize the variables")
  } else {
    "; check for nearly constant or collinear variables, or increase `lambda1`"
  }
  problem <- if (code_name(status, library_conventions()$status) == "non_finite") {
    "produced non-finite values"
  } else {
    "did not pass its check (a precision matrix not positive definite or its inverse wrong)"
  }
  paste0(what, " ", problem, where, spread)
}

# The nearest positive semi-definite matrix to the symmetric r in the
# Frobenius norm: its eigenvalues below zero set to zero. r itself when it
# has none.
nearest_psd <- function(r) {
  e <- eigen(r, symmetric = TRUE)
  if (min(e$values) >= 0) return(r)
  v <- e$vectors
  out <- v %*% (pmax(e$values, 0) * t(v))
  out <- (out + t(out)) / 2
  dimnames(out) <- dimnames(r)
  out
}
