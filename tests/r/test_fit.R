# Single fit through the real host: .C calls of matrix_grouping.
source(file.path(Sys.getenv("VORN_TEST_DIR", "tests/r"), "helpers.R"))

# S: p x p x L array of covariances; pairs: 2-column matrix of 0-based graphs.
# Matrices come back as p x p x L arrays in the library's row-major order.
fit <- function(S, lambda1, lambda2, tau, pairs = matrix(integer(0), 0, 2),
                weights = rep(1, dim(S)[3]), tol = 1e-12, start = NULL,
                start_inv = NULL, fill = 0) {
  p <- dim(S)[1]; L <- dim(S)[3]
  if (is.null(start)) start <- array(diag(p), c(p, p, L))
  if (is.null(start_inv))
    start_inv <- array(vapply(seq_len(L), function(k) solve(start[, , k]),
                              matrix(0, p, p)), c(p, p, L))
  row_major <- function(a) as.double(aperm(a, c(2, 1, 3)))
  out <- .C("matrix_grouping",
            omega = rep(fill, L * p * p), omega_l1 = row_major(start),
            sigma = rep(fill, L * p * p), sigma_l1 = row_major(start_inv),
            S = row_major(S), as.double(lambda1), as.double(lambda2),
            as.double(tau), pairs = as.integer(t(pairs)), weights = as.double(weights),
            as.integer(p), as.integer(L), as.integer(nrow(pairs)), as.double(tol),
            NAOK = TRUE, PACKAGE = "Vorn")
  back <- function(x) aperm(array(x, c(p, p, L)), c(2, 1, 3))
  list(omega = back(out$omega), omega_l1 = back(out$omega_l1),
       sigma = back(out$sigma), sigma_l1 = back(out$sigma_l1), raw = out)
}

set.seed(20240611)
p <- 12
sparse_precision <- function(p, extra) {
  Om <- diag(p)
  for (i in 1:(p - 1)) Om[i, i + 1] <- Om[i + 1, i] <- 0.4
  for (e in extra) Om[e[1], e[2]] <- Om[e[2], e[1]] <- -0.3
  Om
}
draw_cov <- function(Om, n) cov(MASS::mvrnorm(n, rep(0, nrow(Om)), solve(Om)))
truth <- list(sparse_precision(p, list(c(1, 5))), sparse_precision(p, list(c(3, 9))),
              sparse_precision(p, list()))
S <- array(unlist(lapply(truth, draw_cov, n = 80)), c(p, p, 3))
pairs3 <- rbind(c(0, 1), c(0, 2), c(1, 2))
rel_diff <- function(a, b) max(abs(a - b)) / max(abs(b))

# One graph, no pairs, nothing truncated: the all-ones fit is the graphical
# lasso with the off-diagonal penalty lambda1 / 2.
S1 <- S[, , 1, drop = FALSE]
lambda1 <- 0.3
one <- fit(S1, lambda1, 0, 1e10)
gl <- glasso::glasso(S1[, , 1], rho = lambda1 / 2, penalize.diagonal = FALSE, thr = 1e-10)
gap <- rel_diff(one$omega_l1[, , 1], gl$wi)
check(gap < 1e-8, sprintf("one graph equals glasso (relative gap %.1e)", gap))
check(sum(one$omega_l1[, , 1] == 0) > 0, "lasso sets some entries to zero")
check(identical(one$omega, one$omega_l1) && identical(one$sigma, one$sigma_l1),
      "tau above every magnitude: final fit is the all-ones fit bit for bit")

# Joint fit with fusion: structure of the result.
joint <- fit(S, 0.2, 0.1, 0.05, pairs3, weights = c(1, 0.8, 1.2))
for (name in c("omega", "omega_l1")) {
  Om <- joint[[name]]; Si <- joint[[sub("omega", "sigma", name)]]
  check(all(vapply(1:3, function(k) isTRUE(all(Om[, , k] == t(Om[, , k]))), TRUE)),
        paste(name, "exactly symmetric"))
  check(all(vapply(1:3, function(k) max(abs(Si[, , k] %*% Om[, , k] - diag(p))), 0) < 1e-9),
        paste(name, "times its sigma is the identity"))
}
check(identical(joint$raw$S, as.double(aperm(S, c(2, 1, 3)))) &&
        identical(joint$raw$pairs, as.integer(t(pairs3))) &&
        identical(joint$raw$weights, c(1, 0.8, 1.2)), "inputs unchanged")
nan_start <- fit(S, 0.2, 0.1, 0.05, pairs3, weights = c(1, 0.8, 1.2), fill = NaN)
check(identical(nan_start[1:4], joint[1:4]), "NaN in omega and sigma on entry has no effect")

# No penalty: every graph approaches the inverse sample covariance.
free <- fit(S, 0, 0, 1e10, pairs3)
check(all(vapply(1:3, function(k) rel_diff(free$omega_l1[, , k], solve(S[, , k])), 0) < 1e-8),
      "lambda1 = lambda2 = 0 gives S^-1 for every graph")

# Negative tau releases every term: the one re-fit is the unpenalised fit.
neg <- fit(S, 0.2, 0.1, -1, pairs3)
check(!identical(neg$omega, neg$omega_l1), "negative tau re-fits")
check(all(vapply(1:3, function(k) rel_diff(neg$omega[, , k], solve(S[, , k])), 0) < 1e-8),
      "negative tau: final fit is the unpenalised fit")
# With both levels 0 every weight is +0.0 whatever the indicators, so one
# unpenalised sweep call from the all-ones fit reproduces the re-fit exactly.
refit <- fit(S, 0, 0, 1e10, pairs3, start = neg$omega_l1, start_inv = neg$sigma_l1)
check(identical(refit$omega_l1, neg$omega) && identical(refit$sigma_l1, neg$sigma),
      "negative tau: exactly one re-fit, from the all-ones fit")

# Warm start: starting from a fit's own result changes little.
warm <- fit(S, 0.2, 0.1, 1e10, pairs3, weights = c(1, 0.8, 1.2),
            start = joint$omega_l1)
check(rel_diff(warm$omega_l1, joint$omega_l1) < 1e-6, "warm start from the fit stays there")
