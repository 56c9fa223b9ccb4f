# Main job: three groups of observations whose networks share most edges.
# Simulate them (seeded), fit all three precision matrices jointly with
# matrix_grouping and over a small tuning path with matrix_grouping_path, and
# compare the recovered edges with the truth.
lib <- Sys.getenv("VORN_LIB", file.path("build", "Vorn.so"))
dyn.load(lib)

set.seed(2024)
p <- 40          # variables
L <- 3           # groups (graphs)
n <- 250         # observations per group

# ---- Simulated truth -------------------------------------------------------
# A shared sparse network (a chain plus a few random links), and two extra
# edges that only one group has.
edge_key <- function(i, j) paste(pmin(i, j), pmax(i, j), sep = "-")
shared <- rbind(cbind(1:(p - 1), 2:p),
                t(replicate(12, sort(sample(p, 2)))))
shared <- shared[!duplicated(edge_key(shared[, 1], shared[, 2])), ]
own <- lapply(1:L, function(k) t(replicate(2, sort(sample(p, 2)))))

truth <- lapply(1:L, function(k) {
  edges <- rbind(shared, own[[k]])
  Om <- diag(p)
  sign <- ifelse(seq_len(nrow(edges)) %% 2 == 0, 1, -1)
  Om[edges] <- 0.3 * sign
  Om[edges[, 2:1]] <- 0.3 * sign
  # Diagonal dominance keeps every Omega_k positive definite.
  diag(Om) <- 1 + rowSums(abs(Om - diag(diag(Om))))
  Om
})
sample_cov <- lapply(truth, function(Om) {
  x <- matrix(rnorm(n * p), n, p) %*% chol(solve(Om))
  crossprod(scale(x, scale = FALSE)) / n
})

# ---- Calls into the library ------------------------------------------------
# Matrices are passed as row-major stacks of L p x p blocks; all of ours are
# symmetric, so R's column-major storage is the same stack. pairs lists the
# fused (first, second) graphs, 0-based, as one integer vector.
pairs <- c(0L, 1L, 0L, 2L, 1L, 2L)
npair <- length(pairs) / 2
stack <- function(mats) as.double(unlist(mats))
identity_stack <- stack(rep(list(diag(p)), L))
weights <- rep(1, L)
tol <- 1e-5

fit_once <- function(lambda1, lambda2, tau) {
  .C("matrix_grouping",
     omega = double(L * p * p), omega_l1 = identity_stack,
     sigma = double(L * p * p), sigma_l1 = identity_stack,
     stack(sample_cov), as.double(lambda1), as.double(lambda2), as.double(tau),
     pairs, weights, as.integer(p), as.integer(L), as.integer(npair), as.double(tol),
     PACKAGE = "Vorn")
}

fit_path <- function(grid1, grid2, tau, max_pass) {
  G <- length(grid1) * length(grid2)
  start <- c(identity_stack, double((G - 1) * L * p * p))
  .C("matrix_grouping_path", stack(sample_cov),
     omega = double(G * L * p * p), sigma = double(G * L * p * p),
     omega_l1 = start, sigma_l1 = start,
     as.double(grid1), as.double(grid2), as.double(tau),
     length(grid1), length(grid2), pairs, weights,
     as.integer(p), as.integer(L), as.integer(npair), as.integer(max_pass),
     as.double(tol), PACKAGE = "Vorn")
}

# ---- Summaries ---------------------------------------------------------------
# Edges of a fitted stack: off-diagonal entries clearly away from zero.
edges_of <- function(values) {
  lapply(1:L, function(k) {
    Om <- matrix(values[(k - 1) * p * p + seq_len(p * p)], p, p)
    which(abs(Om) > 1e-4 & upper.tri(Om), arr.ind = TRUE)
  })
}
keys <- function(e) edge_key(e[, 1], e[, 2])
true_keys <- lapply(truth, function(Om) keys(which(Om != 0 & upper.tri(Om), arr.ind = TRUE)))

summarise <- function(title, values) {
  found <- lapply(edges_of(values), keys)
  cat(title, "\n")
  for (k in 1:L) {
    hit <- sum(found[[k]] %in% true_keys[[k]])
    cat(sprintf("  group %d: %3d edges, %3d of %3d true edges found, %3d false\n", k,
                length(found[[k]]), hit, length(true_keys[[k]]), length(found[[k]]) - hit))
  }
  common <- Reduce(intersect, found)
  cat(sprintf("  shared by all groups: %d edges (truth: %d)\n", length(common),
              length(Reduce(intersect, true_keys))))
  own_found <- vapply(1:L, function(k)
    sum(keys(own[[k]]) %in% setdiff(found[[k]], Reduce(union, found[-k]))), 0)
  cat(sprintf("  group-specific edges found only in their own group: %d of %d\n",
              sum(own_found), 2 * L))
}

cat(sprintf("Vorn example: %d groups, %d variables, %d observations each\n", L, p, n))
cat(sprintf("truth: %d shared edges, %d group-specific edges per group\n\n",
            nrow(shared), 2))

lambda1 <- 0.1; lambda2 <- 0.04; tau <- 0.08
elapsed <- system.time(single <- fit_once(lambda1, lambda2, tau))[["elapsed"]]
summarise(sprintf("all-ones fit (lambda1 = %g, lambda2 = %g)", lambda1, lambda2),
          single$omega_l1)
summarise(sprintf("truncated fit (tau = %g)", tau), single$omega)
cat(sprintf("  time: %.2f s\n\n", elapsed))

grid1 <- c(0.16, 0.12, 0.08); grid2 <- c(0.08, 0.02)
elapsed <- system.time(path <- fit_path(grid1, grid2, tau, 5))[["elapsed"]]
cat(sprintf("path over lambda1 in {%s} x lambda2 in {%s}, tau = %g, at most 5 passes\n",
            paste(grid1, collapse = ", "), paste(grid2, collapse = ", "), tau))
block <- L * p * p
for (a in seq_along(grid1)) for (b in seq_along(grid2)) {
  g <- (a - 1) * length(grid2) + (b - 1)
  found <- lapply(edges_of(path$omega[g * block + seq_len(block)]), keys)
  hits <- vapply(1:L, function(k) sum(found[[k]] %in% true_keys[[k]]), 0)
  cat(sprintf("  (%.2f, %.2f): edges per group %s, true %s, shared by all %d\n",
              grid1[a], grid2[b], paste(lengths(found), collapse = "/"),
              paste(hits, collapse = "/"), length(Reduce(intersect, found))))
}
cat(sprintf("  time: %.2f s\n", elapsed))
