# One graph, no pairs, nothing truncated: matrix_grouping against
# glasso::glasso (rho = lambda1 / 2) on the same seeded problem, at matched
# accuracy. Accuracy is the relative max-entry distance to a tight reference
# fit; for each glasso threshold the fastest Vorn tolerance that is at least
# as accurate is paired with it. Run with OPENBLAS_NUM_THREADS=1.
lib <- Sys.getenv("VORN_LIB", file.path("build", "Vorn.so"))
dyn.load(lib)

vorn_fit <- function(S, lambda1, tol) {
  p <- nrow(S); eye <- as.double(diag(p))
  .C("matrix_grouping", omega = double(p * p), omega_l1 = eye, sigma = double(p * p),
     sigma_l1 = eye, as.double(S), as.double(lambda1), 0, 1e10, integer(0), 1,
     as.integer(p), 1L, 0L, as.double(tol), PACKAGE = "Vorn")$omega_l1
}
timed <- function(expr, reps) {
  t <- system.time(for (r in seq_len(reps)) value <- eval.parent(substitute(expr)))
  list(value = value, seconds = t[["elapsed"]] / reps)
}
rel <- function(a, b) max(abs(a - b)) / max(abs(b))

lambda1 <- 0.3
cat(sprintf("one graph, lambda1 = %g (glasso rho = %g), n = 2p AR(1) samples\n",
            lambda1, lambda1 / 2))
cat(sprintf("%5s %10s %10s %10s %10s %10s %8s\n", "p", "glasso thr", "error", "glasso [s]",
            "vorn tol", "error", "ratio"))
for (p in c(100, 200, 400)) {
  set.seed(p)
  x <- matrix(rnorm(2 * p * p), 2 * p)
  for (j in 2:p) x[, j] <- x[, j] + 0.5 * x[, j - 1]
  S <- crossprod(scale(x, scale = FALSE)) / nrow(x)
  reference <- glasso::glasso(S, rho = lambda1 / 2, penalize.diagonal = FALSE,
                              thr = 1e-12, maxit = 1e5)$wi
  reps <- if (p <= 200) 3 else 1
  ours <- lapply(c(1e-4, 1e-5, 1e-6, 1e-7, 1e-8), function(tol) {
    r <- timed(vorn_fit(S, lambda1, tol), reps)
    list(tol = tol, seconds = r$seconds, error = rel(matrix(r$value, p, p), reference))
  })
  for (thr in c(1e-4, 1e-6)) {
    g <- timed(glasso::glasso(S, rho = lambda1 / 2, penalize.diagonal = FALSE, thr = thr)$wi,
               reps)
    err <- rel(g$value, reference)
    ok <- Filter(function(o) o$error <= err, ours)
    best <- if (length(ok)) ok[[which.min(vapply(ok, `[[`, 0, "seconds"))]] else ours[[5]]
    cat(sprintf("%5d %10.0e %10.1e %10.3f %10.0e %10.1e %8.2f\n", p, thr, err, g$seconds,
                best$tol, best$error, best$seconds / g$seconds))
  }
}
cat("ratio = Vorn seconds / glasso seconds at equal or better accuracy\n")
