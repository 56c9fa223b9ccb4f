# Screening and fitting agree: with every two graphs fused and unit weights,
# screen_complete_new at half the fit's levels splits the variables into
# connected components of marked pairs, and the all-ones fit of
# matrix_grouping has no nonzero off-diagonal entry joining two components.
source(file.path(Sys.getenv("VORN_TEST_DIR", "tests/r"), "helpers.R"))

# Row-major stack of L symmetric p x p matrices (R's column order serves too).
sample_stack <- function(p, L, n, blocks, rho) {
  unlist(lapply(seq_len(L), function(k) {
    sigma <- diag(p)
    for (b in blocks) sigma[b, b] <- rho[k]
    diag(sigma) <- 1
    x <- matrix(rnorm(n * p), n, p) %*% chol(sigma)
    x <- scale(x, scale = FALSE)
    crossprod(x) / n
  }))
}

screen_marks <- function(rule, cov, p, L, lambda1, lambda2) {
  out <- .C(rule, screen_ind = integer(p * p), as.double(cov),
            as.double(lambda1), as.double(lambda2), as.double(rep(1, L)),
            as.integer(p), as.integer(L), PACKAGE = "Vorn")$screen_ind
  matrix(out, p, p, byrow = TRUE)  # entry (i, j) at i*p + j
}

components <- function(marks) {
  p <- nrow(marks)
  adjacent <- (marks | t(marks)) & !diag(p)
  label <- seq_len(p)
  repeat {  # each label becomes the smallest label among its neighbours
    changed <- FALSE
    for (i in seq_len(p)) {
      m <- min(label[c(i, which(adjacent[i, ]))])
      if (m < label[i]) { label[i] <- m; changed <- TRUE }
    }
    if (!changed) break
  }
  label
}

fit_all_ones <- function(cov, p, L, lambda1, lambda2) {
  pairs <- as.integer(utils::combn(L, 2) - 1L)     # (first, second) per column
  eye <- rep(as.double(diag(p)), L)
  out <- .C("matrix_grouping", omega = eye, omega_l1 = eye, sigma = eye, sigma_l1 = eye,
            as.double(cov), as.double(lambda1), as.double(lambda2), as.double(0.01),
            pairs, as.double(rep(1, L)), as.integer(p), as.integer(L),
            as.integer(length(pairs) / 2), as.double(1e-6), PACKAGE = "Vorn")
  array(out$omega_l1, c(p, p, L))
}

# The column solver stops after a fixed number of multiplier passes, so an
# entry that is zero at the optimum comes out as a residue (seen up to about
# 1e-7 here, whatever tol); entries joining the components of a screening at
# the fit's own levels are 1e-2 and larger. Nonzero means above 1e-5.
nonzero <- 1e-5

set.seed(11)
p <- 12
blocks <- list(1:4, 5:8, 9:12)
split_seen <- FALSE
full_scale_joined <- FALSE
for (L in c(3L, 5L)) {
  cov <- sample_stack(p, L, n = 60, blocks, rho = seq(0.3, 0.6, length.out = L))
  for (lambda1 in c(0.3, 0.5, 0.6)) {
    for (lambda2 in c(0.02, 0.1, 0.2)) {
      marks <- screen_marks("screen_complete_new", cov, p, L, lambda1 / 2, lambda2 / 2)
      label <- components(marks)
      omega <- fit_all_ones(cov, p, L, lambda1, lambda2)
      across <- array(outer(label, label, "!="), dim(omega))
      check(all(is.finite(omega)) && all(abs(omega[across]) <= nonzero),
            sprintf("L=%d lambda=(%g, %g): %d components, no fitted entry joins two",
                    L, lambda1, lambda2, length(unique(label))))
      # With unit weights the sorted-mean rule asks the same question.
      check(identical(marks, screen_marks("screen_complete", cov, p, L, lambda1 / 2,
                                          lambda2 / 2)), "both rules mark alike")
      if (length(unique(label)) > 1) split_seen <- TRUE
      # Screening at the fit's own levels (twice too strict) splits too much.
      label_full <- components(screen_marks("screen_complete_new", cov, p, L,
                                            lambda1, lambda2))
      across_full <- array(outer(label_full, label_full, "!="), dim(omega))
      if (any(abs(omega[across_full]) > nonzero)) full_scale_joined <- TRUE
    }
  }
}
check(split_seen, "some levels split the variables into several components")
check(full_scale_joined, "screening at the fit's own levels is not safe: levels are halved")
