# Shared by the benchmarks that fit fused groups: AR(1)-like data, sample
# covariances and the KKT checker of the fused problem (sourced, defines
# functions only).
ar_data <- function(p, L, seed) {
  set.seed(seed)
  lapply(seq_len(L), function(k) {
    x <- matrix(rnorm(2 * p * p), 2 * p)
    for (j in 2:p) x[, j] <- x[, j] + (0.3 + 0.1 * k) * x[, j - 1]
    x
  })
}
covariance <- function(x) crossprod(scale(x, scale = FALSE)) / nrow(x)

# One graph: glasso's conditions at rho = lambda1 / 2.
kkt_one <- function(omega, s, rho) {
  g <- s - solve(omega)
  off <- row(s) != col(s)
  nz <- off & omega != 0
  z <- off & omega == 0
  max(abs(diag(g)), abs(g[nz] + rho * sign(omega[nz])),
      if (any(z)) max(0, max(abs(g[z])) - rho) else 0)
}

# Fused: for every entry i < j the smallest sum of squares of
#   w_k (s_ij - sigma_ij) + (lambda1 w_k / 2) l_k + (lambda2 / 2) sum_m (+-) t_m
# over the subgradients (l_k free where omega_ij = 0, t_m where the pair's
# entries are equal to 1e-9), by coordinate descent over all entries at
# once; the largest |residual| and the diagonal's |s_ii - sigma_ii|.
kkt_fused <- function(omega, s, lambda1, lambda2, pairs, w = rep(1, length(omega))) {
  L <- length(omega)
  up <- upper.tri(omega[[1]])
  v <- sapply(omega, function(m) m[up])
  g <- sapply(seq_len(L), function(k) w[k] * (s[[k]] - solve(omega[[k]]))[up])
  diag_v <- max(sapply(seq_len(L), function(k) max(abs(diag(s[[k]] - solve(omega[[k]]))))))
  a <- lambda1 * w / 2
  b <- lambda2 / 2
  lfree <- v == 0
  l <- ifelse(lfree, 0, sign(v))
  M <- nrow(pairs)
  d <- sapply(seq_len(M), function(m) v[, pairs[m, 1]] - v[, pairs[m, 2]])
  d <- matrix(d, ncol = M)
  big <- matrix(sapply(seq_len(M), function(m) pmax(abs(v[, pairs[m, 1]]), abs(v[, pairs[m, 2]]), 1)), ncol = M)
  tfree <- abs(d) <= 1e-9 * big
  t <- ifelse(tfree, 0, sign(d))
  res <- function() {
    r <- g + sweep(l, 2, a, `*`)
    for (m in seq_len(M)) {
      r[, pairs[m, 1]] <- r[, pairs[m, 1]] + b * t[, m]
      r[, pairs[m, 2]] <- r[, pairs[m, 2]] - b * t[, m]
    }
    r
  }
  r <- res()
  for (sweep_no in 1:500) {
    for (k in seq_len(L)) {
      nl <- pmin(1, pmax(-1, l[, k] - r[, k] / a[k]))
      nl[!lfree[, k]] <- l[!lfree[, k], k]
      r[, k] <- r[, k] + a[k] * (nl - l[, k])
      l[, k] <- nl
    }
    for (m in seq_len(M)) {
      f <- pairs[m, 1]; sc <- pairs[m, 2]
      nt <- pmin(1, pmax(-1, t[, m] - (r[, f] - r[, sc]) / (2 * b)))
      nt[!tfree[, m]] <- t[!tfree[, m], m]
      r[, f] <- r[, f] + b * (nt - t[, m])
      r[, sc] <- r[, sc] - b * (nt - t[, m])
      t[, m] <- nt
    }
  }
  max(diag_v, abs(r))
}

