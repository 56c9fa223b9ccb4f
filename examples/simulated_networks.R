# Main job: three groups of observations whose networks share most edges.
# Simulate them (seeded), fit all three precision matrices jointly with
# vorn_fit and over a small tuning path with vorn_path, and compare the
# recovered edges with the truth.
lib <- Sys.getenv("VORN_R_LIBRARY")
library(Vorn, lib.loc = if (nzchar(lib)) lib else NULL)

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
data <- lapply(truth, function(Om) {
  x <- matrix(rnorm(n * p), n, p) %*% chol(solve(Om))
  colnames(x) <- sprintf("g%02d", 1:p)
  x
})
names(data) <- paste("group", 1:L)

# ---- Summaries ---------------------------------------------------------------
# Edges of a fit: off-diagonal entries clearly away from zero (the fused
# solver leaves entries of order 1e-8 where the penalties hold them at zero).
edges_of <- function(omegas) {
  lapply(omegas, function(Om) which(abs(Om) > 1e-4 & upper.tri(Om), arr.ind = TRUE))
}
keys <- function(e) edge_key(e[, 1], e[, 2])
true_keys <- lapply(truth, function(Om) keys(which(Om != 0 & upper.tri(Om), arr.ind = TRUE)))

summarise <- function(title, omegas) {
  found <- lapply(edges_of(omegas), keys)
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
elapsed <- system.time(
  single <- vorn_fit(data, lambda1, lambda2, tau, pairs = "complete")
)[["elapsed"]]
summarise(sprintf("all-ones fit (lambda1 = %g, lambda2 = %g)", lambda1, lambda2),
          single$omega_l1)
summarise(sprintf("truncated fit (tau = %g)", tau), single$omega)
cat(sprintf("  time: %.2f s\n\n", elapsed))

grid1 <- c(0.16, 0.12, 0.08); grid2 <- c(0.2, 0.08, 0.02)
elapsed <- system.time(
  path <- vorn_path(data, lambda1 = grid1, lambda2 = grid2, tau = tau, max_pass = 5)
)[["elapsed"]]
cat(sprintf("path over lambda1 in {%s} x lambda2 in {%s}, tau = %g, at most 5 passes\n",
            paste(grid1, collapse = ", "), paste(grid2, collapse = ", "), tau))
for (a in seq_along(grid1)) for (b in seq_along(grid2)) {
  found <- lapply(edges_of(path[a, b]$omega), keys)
  hits <- vapply(1:L, function(k) sum(found[[k]] %in% true_keys[[k]]), 0)
  cat(sprintf("  (%.2f, %.2f): edges per group %s, true %s, shared by all %d\n",
              grid1[a], grid2[b], paste(lengths(found), collapse = "/"),
              paste(hits, collapse = "/"), length(Reduce(intersect, found))))
}
cat(sprintf("  time: %.2f s\n", elapsed))

chosen <- vorn_select(path, criterion = "ebic")
cat(sprintf("\nEBIC chooses lambda1 = %g, lambda2 = %g\n", chosen$lambda1, chosen$lambda2))
print(summary(chosen))
