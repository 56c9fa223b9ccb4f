# Tuning path through the real host: .C calls of matrix_grouping_path,
# compared with matrix_grouping.
source(file.path(Sys.getenv("VORN_TEST_DIR", "tests/r"), "helpers.R"))

row_major <- function(a) as.double(aperm(a, c(2, 1, 3)))

single <- function(S, lambda1, lambda2, tau, pairs, start, start_inv, tol) {
  p <- dim(S)[1]; L <- dim(S)[3]
  .C("matrix_grouping", omega = double(L * p * p), omega_l1 = row_major(start),
     sigma = double(L * p * p), sigma_l1 = row_major(start_inv), row_major(S),
     as.double(lambda1), as.double(lambda2), as.double(tau), as.integer(t(pairs)),
     rep(1, L), as.integer(p), as.integer(L), as.integer(nrow(pairs)), as.double(tol),
     PACKAGE = "Vorn")[1:4]
}

# Result arrays are p*p*L*G doubles; block g (0-based) holds grid point g.
path <- function(S, grid1, grid2, tau, pairs, max_pass, start, start_inv, tol) {
  p <- dim(S)[1]; L <- dim(S)[3]; G <- length(grid1) * length(grid2)
  n <- L * p * p
  blank <- rep(NaN, n * G)
  o1 <- blank; o1[1:n] <- row_major(start)
  s1 <- blank; s1[1:n] <- row_major(start_inv)
  out <- .C("matrix_grouping_path", row_major(S), omega = blank, sigma = blank,
            omega_l1 = o1, sigma_l1 = s1, as.double(grid1), as.double(grid2),
            as.double(tau), length(grid1), length(grid2), as.integer(t(pairs)),
            rep(1, L), as.integer(p), as.integer(L), as.integer(nrow(pairs)),
            as.integer(max_pass), as.double(tol), NAOK = TRUE, PACKAGE = "Vorn")
  block <- function(x, g) x[g * n + seq_len(n)]
  lapply(seq_len(G) - 1, function(g)
    list(omega = block(out$omega, g), omega_l1 = block(out$omega_l1, g),
         sigma = block(out$sigma, g), sigma_l1 = block(out$sigma_l1, g)))
}

set.seed(7)
p <- 8; L <- 2
S <- array(0, c(p, p, L))
for (k in 1:L) S[, , k] <- cov(matrix(rnorm(40 * p), 40) %*% (diag(p) + 0.3 * (k == 2)))
pairs <- rbind(c(0, 1))
I <- array(diag(p), c(p, p, L))
tol <- 1e-8
tau <- 0.05

one <- path(S, 0.2, 0.1, tau, pairs, 20, I, I, tol)[[1]]
ref <- single(S, 0.2, 0.1, tau, pairs, I, I, tol)
check(identical(one, ref[c("omega", "omega_l1", "sigma", "sigma_l1")]),
      "1 x 1 grid with 20 passes equals matrix_grouping bit for bit")
check(!identical(one$omega, one$omega_l1), "the truncation passes ran")

grid1 <- c(0.3, 0.15); grid2 <- c(0.2, 0.1, 0.02)
noscreen <- path(S, grid1, grid2, tau, pairs, 0, I, I, tol)
check(all(vapply(noscreen, function(b) identical(b$omega, b$omega_l1) &&
                   identical(b$sigma, b$sigma_l1), TRUE)),
      "max_pass 0: final fit is the all-ones fit at every grid point")

full <- path(S, grid1, grid2, tau, pairs, 3, I, I, tol)
check(all(vapply(seq_along(full), function(g)
  identical(full[[g]]$omega_l1, noscreen[[g]]$omega_l1), TRUE)),
  "all-ones fits do not depend on the truncation passes")

# Grid point (1, 0) = block 3 starts from grid point (0, 2) = block 2: a
# single fit at its levels, warm-started there, gives the same bits.
as_array <- function(x) aperm(array(x, c(p, p, L)), c(2, 1, 3))
warm <- single(S, grid1[2], grid2[1], tau, pairs, as_array(full[[3]]$omega_l1),
               as_array(full[[3]]$sigma_l1), tol)
check(identical(warm$omega_l1, full[[4]]$omega_l1) &&
        identical(warm$sigma_l1, full[[4]]$sigma_l1),
      "grid point (a, 0) is warm-started from (a - 1, N2 - 1)")
mid <- single(S, grid1[1], grid2[2], tau, pairs, as_array(full[[1]]$omega_l1),
              as_array(full[[1]]$sigma_l1), tol)
check(identical(mid$omega_l1, full[[2]]$omega_l1), "grid point (a, b) starts from (a, b - 1)")

check(all(vapply(full, function(b) {
  O <- as_array(b$omega); Sg <- as_array(b$sigma)
  all(vapply(1:L, function(k) max(abs(Sg[, , k] %*% O[, , k] - diag(p))), 0) < 1e-9)
}, TRUE)), "every block's sigma inverts its omega")
