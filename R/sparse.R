# Sparse results. A fit stored sparse holds each group's precision matrix
# as a Matrix::dgCMatrix of its nonzero entries (with exact zeros, the
# default, the diagonal and the edges) and its covariance as a block-
# diagonal dgCMatrix: the dense block of every connected component of the
# precision's nonzero pattern, the inverse of a block-diagonal matrix being
# block-diagonal on the same blocks. Both hold exactly the entries of the
# dense matrices they come from, so every method gives the same edges,
# partial correlations and criteria on either form. A path stored sparse
# keeps each grid point's precision matrices and no covariances (see
# vorn_path).

# Dense results above this many bytes are stored sparse by default.
sparse_bytes <- 2^30

# Whether results are stored sparse: `sparse` as given (TRUE, FALSE) or,
# for NULL, when p > 2000 or, from p = 100 on, the dense results would take
# more than sparse_bytes (`entries` p x p matrices), and the package Matrix
# is there. Below p = 100 a sparse matrix saves little on a dense one.
# Matrix is loaded only when results are to be sparse: loading it takes
# about a second, more than many fits.
# Above this many variables results are stored sparse by default.
sparse_p <- 2000

check_sparse <- function(sparse, p, entries) {
  if (is.null(sparse)) {
    large <- p > sparse_p || (p >= 100 && 8 * as.double(p) * p * entries > sparse_bytes)
    return(large && requireNamespace("Matrix", quietly = TRUE))
  }
  if (!is.logical(sparse) || length(sparse) != 1L || is.na(sparse)) {
    vorn_stop("`sparse` must be NULL, TRUE or FALSE (got ", describe(sparse), ")")
  }
  if (sparse && !requireNamespace("Matrix", quietly = TRUE)) {
    vorn_stop("`sparse = TRUE` needs the package Matrix; install it or use sparse = FALSE")
  }
  sparse
}

is_sparse <- function(m) inherits(m, "sparseMatrix")

# A dense or sparse matrix without dimnames.
unnamed <- function(m) {
  if (!is_sparse(m)) return(unname(m))
  m@Dimnames <- list(NULL, NULL)
  m
}

# The diagonal of a dense or sparse matrix.
diag_of <- function(m) if (is_sparse(m)) Matrix::diag(m) else diag(m)

# Every matrix of a list as a base matrix (sparse ones made dense).
dense_matrices <- function(mats) {
  lapply(mats, function(m) if (is_sparse(m)) as.matrix(m) else m)
}

new_csc <- function(parts, p, dimnames) {
  methods::new("dgCMatrix", i = parts$i, p = parts$p, x = parts$x,
               Dim = c(p, p), Dimnames = dimnames)
}

# The dense matrices omega (and sigma, or NULL) of one fit as sparse ones:
# list(omega, sigma), sigma NULL when not given.
sparse_pair <- function(omega, sigma = NULL) {
  p <- nrow(omega)
  parts <- native_sparse_parts(omega, sigma)
  if (is.null(parts)) {
    vorn_stop("a result has 2^31 or more entries, beyond a sparse matrix; ",
              "use sparse = FALSE")
  }
  dn <- dimnames(omega)
  if (is.null(dn)) dn <- list(NULL, NULL)
  list(omega = new_csc(parts, p, dn),
       sigma = if (!is.null(sigma)) new_csc(parts$sigma, p, dn))
}

# Lists of dense omega and sigma matrices (named by group) as sparse lists;
# sigma may be NULL.
sparse_lists <- function(omega, sigma = NULL) {
  out <- lapply(seq_along(omega), function(k) sparse_pair(omega[[k]], sigma[[k]]))
  o <- lapply(out, `[[`, "omega")
  names(o) <- names(omega)
  s <- if (!is.null(sigma)) stats::setNames(lapply(out, `[[`, "sigma"), names(omega))
  list(omega = o, sigma = s)
}

# The entries of a dgCMatrix as 1-based (i, j, x), column by column.
csc_entries <- function(m) {
  list(i = m@i + 1L, j = rep.int(seq_len(ncol(m)), diff(m@p)), x = m@x)
}

# Keys of edge lists, one number per variable pair.
edge_keys <- function(e, p) (e[, 2L] - 1) * p + e[, 1L]

# log det of a sparse symmetric matrix, block by block over the components
# of its pattern, or NULL when a block is not positive definite.
sparse_logdet <- function(m) sparse_blocks(m)$logdet

# sum_ij s_ij m_ij over m's entries, for a dense s, or the covariance
# entries of a group's data (a path from data holds no covariances).
sparse_trace_product <- function(s, m) {
  e <- csc_entries(m)
  v <- if (inherits(s, "vorn_group_moments")) moment_entries(s, e$i, e$j) else s[cbind(e$i, e$j)]
  sum(v * e$x)
}

# The inverse of a sparse positive definite omega, block by block over the
# components of its pattern, as a block-diagonal dgCMatrix.
block_inverse <- function(m) {
  res <- sparse_blocks(m, inverse = TRUE)
  if (is.null(res$inverse)) vorn_stop("a block of the precision matrix is not positive definite")
  dn <- dimnames(m)
  if (is.null(dn)) dn <- list(NULL, NULL)
  new_csc(res$inverse, nrow(m), dn)
}
