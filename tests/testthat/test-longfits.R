# Threads, split paths, interrupts and failures reaching R: the same bits
# for any thread count, the split path against the unsplit one, Ctrl-C
# during a long fit, and library failures as R errors.

# Blocks of five variables with a chain inside each, two groups.
block_data <- function(p = 40, n = c(120, 100), seed = 3) {
  set.seed(seed)
  om <- diag(p)
  for (b in seq(1, p, by = 5)) {
    for (i in b:(min(b + 4, p) - 1)) om[i, i + 1] <- om[i + 1, i] <- 0.4
  }
  lapply(n, function(nk) {
    x <- matrix(rnorm(nk * p), nk, p) %*% chol(solve(om))
    colnames(x) <- paste0("v", seq_len(p))
    x
  })
}

parts <- c("omega", "sigma", "omega_l1", "sigma_l1")

test_that("fits, split fits and paths are the same bits for any thread count", {
  x <- block_data(p = 100)
  for (split in c(FALSE, TRUE)) {
    one <- vorn_fit(x, 0.85, 0.05, tau = 0.05, split = split, threads = 1)
    if (split) expect_gt(max(one$components), 2L)
    for (threads in c(2L, 4L)) {
      other <- vorn_fit(x, 0.85, 0.05, tau = 0.05, split = split, threads = threads)
      for (part in parts) expect_identical(other[[part]], one[[part]])
    }
  }
  l1 <- c(0.9, 0.8)
  for (split in c(FALSE, TRUE)) {
    one <- vorn_path(x, lambda1 = l1, lambda2 = c(0.1, 0.02), tau = 0.05,
                     split = split, threads = 1)
    old <- options(vorn.threads = 3)
    three <- vorn_path(x, lambda1 = l1, lambda2 = c(0.1, 0.02), tau = 0.05,
                       split = split)
    options(old)
    expect_identical(three$threads, 3L)
    for (g in seq_along(one$fits)) {
      for (part in parts) expect_identical(three$fits[[g]][[part]], one$fits[[g]][[part]])
    }
  }
})

# The first row's all-ones fits bit for bit; the final fits too, except
# where the routine's passes re-fit after an update that changed only
# indicators no weight reads (the diagonal entries' or differences'): the
# path's passes end there, the routine's one re-fit later, within the
# tolerance. The later rows' all-ones fits start from the first point of the
# row before (the routine's from the point before): the same problems,
# solved to the same tolerance from other starts.
test_that("the unsplit path is the exported path routine, but for idle re-fits and warm starts", {
  x <- block_data(p = 12)
  l1 <- c(0.4, 0.2)
  l2 <- c(0.1, 0.02)
  path <- vorn_path(x, lambda1 = l1, lambda2 = l2, tau = 0.05, split = FALSE,
                    threads = 2, exact_zeros = FALSE)
  s <- covariances(x)
  p <- 12L
  block <- 2 * p * p
  eye <- row_major(list(diag(p), diag(p)))
  res <- .C(Vorn:::C_matrix_grouping_path,
            sample_cov = row_major(s), omega = double(4 * block),
            sigma = double(4 * block), omega_l1 = c(eye, double(3 * block)),
            sigma_l1 = c(eye, double(3 * block)), lambda1_grid = l1,
            lambda2_grid = l2, tau = 0.05, nlambda1 = 2L, nlambda2 = 2L,
            pairs = c(0L, 1L), graph_weights = c(1, 1), nvar = p, ngraph = 2L,
            npair = 1L, max_pass = 20L, tol = 1e-5)
  relative <- function(got, want) sum(abs(got - want)) / sum(abs(want))
  same <- logical(4)
  for (g in 1:4) {
    fit <- path$fits[[g]]
    idx <- (g - 1) * block + seq_len(block)
    want <- res$omega[idx]
    got <- row_major(fit$omega)
    same[g] <- identical(got, want)
    if (g <= 2) {
      expect_lt(relative(got, want), 1e-5)
      expect_identical(row_major(fit$omega_l1), res$omega_l1[idx])
      expect_identical(row_major(fit$sigma_l1), res$sigma_l1[idx])
    } else {
      expect_lt(relative(got, want), 1e-4)
      expect_lt(relative(row_major(fit$omega_l1), res$omega_l1[idx]), 1e-4)
    }
  }
  # Both kinds of point are on this grid.
  expect_true(any(same))
  expect_false(all(same))
})

test_that("the split path agrees with the unsplit path and records components", {
  x <- block_data(p = 30)
  l1 <- c(1, 0.8, 0.6)
  l2 <- c(0.1, 0.03)
  split <- vorn_path(x, lambda1 = l1, lambda2 = l2, tau = 0.05, tol = 1e-7)
  whole <- vorn_path(x, lambda1 = l1, lambda2 = l2, tau = 0.05, tol = 1e-7,
                     split = FALSE)
  expect_true(split$split)
  expect_gt(max(split$convergence$components), 1L)
  expect_true(all(whole$convergence$components == 1L))
  for (g in seq_along(split$fits)) {
    for (part in c("omega", "omega_l1")) {
      expect_equal(split$fits[[g]][[part]], whole$fits[[g]][[part]],
                   tolerance = 1e-4, label = paste(part, g))
    }
  }
  expect_output(print(summary(split)), "Convergence: at most [0-9]+ sweeps")
})

test_that("the edges a sample supports follow 2 d log(p - 1 - d) <= n", {
  # By hand: n = 200, p = 200: d = 19 (38 log 180 = 197.3, 40 log 179 =
  # 207.7); n = 100: d = 9 (18 log 190 = 94.4, 20 log 189 = 104.8); n = 24,
  # p = 20: d = 4 (8 log 15 = 21.7, 10 log 14 = 26.4); n = 12: d = 2 (4 log
  # 17 = 11.3, 6 log 16 = 16.6); p = 3: the complete graph; n = 5, p = 3000:
  # none (2 log 2998 = 16.0). Either side of 8 log 15 = 21.66 at p = 20:
  # 21 observations support d = 3, 22 support d = 4; fused, the groups'
  # observations count together (10 + 11 and 11 + 11).
  cases <- list(list(n = 21, p = 20, M = 0L, edges = 20 * 3 / 2),
                list(n = 22, p = 20, M = 0L, edges = 20 * 4 / 2),
                list(n = c(10, 11), p = 20, M = 1L, edges = 2 * 20 * 3 / 2),
                list(n = c(11, 11), p = 20, M = 1L, edges = 2 * 20 * 4 / 2),
                list(n = c(11, 22), p = 20, M = 0L, edges = 20 * 1 / 2 + 20 * 4 / 2),
                list(n = c(100, 100), p = 200, M = 1L, edges = 2 * 200 * 19 / 2),
                list(n = c(100, 100), p = 200, M = 0L, edges = 2 * 200 * 9 / 2),
                list(n = c(12, 12), p = 20, M = 1L, edges = 2 * 20 * 4 / 2),
                list(n = c(12, 12), p = 20, M = 0L, edges = 2 * 20 * 2 / 2),
                list(n = 100, p = 3, M = 0L, edges = 3),
                list(n = 5, p = 3000, M = 0L, edges = 0.5))
  for (c in cases) {
    expect_equal(Vorn:::supported_edges(c$n, c$p, c$M), c$edges,
                 label = paste(paste(c$n, collapse = "+"), c$p, c$M))
  }
})

test_that("the default grid stops at the first fit denser than the data support", {
  x <- block_data(p = 20, n = c(12, 12))
  cap <- Vorn:::supported_edges(c(12, 12), 20, 1L)
  expect_message(path <- vorn_path(x, tau = 0.05, nlambda1 = 8, nlambda2 = 2,
                                   lambda_min_ratio = 0.01),
                 "stopped the grid after lambda1 = .* more than the data can support")
  kept <- length(path$lambda1)
  expect_lt(kept, 8L)
  expect_length(path$fits, 2L * kept)
  expect_identical(nrow(path$edges), kept)
  if (kept > 1L) expect_true(all(path$edges[-1L, ] <= cap))
  # A grid the user gives is fitted in full: the same levels give the same
  # fits where both have them, and the first row cut holds a fit above the
  # cap.
  levels <- Vorn:::log_grid(Vorn:::lambda1_max(path$covs), 8, 0.01)
  expect_message(whole <- suppressWarnings(vorn_path(x, lambda1 = levels,
                                                     lambda2 = path$lambda2,
                                                     tau = 0.05)),
                 regexp = NA)
  expect_length(whole$fits, 16L)
  for (g in seq_along(path$fits)) {
    expect_identical(whole$fits[[g]]$omega, path$fits[[g]]$omega)
    expect_identical(whole$fits[[g]]$omega_l1, path$fits[[g]]$omega_l1)
  }
  expect_gt(max(whole$edges[kept + 1L, ]), cap)
})

test_that("a single fit reports sweeps and passes to progressr, silent otherwise", {
  skip_if_not_installed("progressr")
  x <- block_data(p = 10)
  expect_silent(vorn_fit(x, 0.2, 0.05, tau = 0.05))
  msgs <- character(0)
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  withCallingHandlers(
    vorn_fit(x, 0.2, 0.05, tau = 0.05, split = FALSE),
    progression = function(cond) {
      if (identical(cond$type, "update")) msgs <<- c(msgs, conditionMessage(cond))
    })
  expect_true(any(grepl("sweep 1, change", msgs)))
  expect_true(any(grepl("truncation pass 1", msgs)))
})

test_that("a library failure is an R error with its message", {
  x <- block_data(p = 10)
  hooked <- .Call(Vorn:::C_vorn_fail_allocation_after, 0L)
  skip_if_not(hooked, "built without the allocation-failure hook")
  # The first allocations: the routine's stacks, then the library's own.
  for (split in c(FALSE, TRUE)) {
    for (countdown in 1:3) {
      .Call(Vorn:::C_vorn_fail_allocation_after, countdown)
      expect_error(vorn_fit(x, 0.9, 0.05, tau = 0.05, split = split),
                   "the library could not obtain memory for the fit")
      .Call(Vorn:::C_vorn_fail_allocation_after, 0L)
    }
  }
  .Call(Vorn:::C_vorn_fail_allocation_after, 2L)
  expect_error(vorn_path(x, lambda1 = c(0.3, 0.2), lambda2 = 0.05, tau = 0.05),
               "the library could not obtain memory for the path")
  .Call(Vorn:::C_vorn_fail_allocation_after, 0L)
  expect_s3_class(vorn_fit(x, 0.3, 0.05, tau = 0.05), "vorn")
})

test_that("Ctrl-C stops a long fit soon, and the session's next fit is unchanged", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  lib <- dirname(system.file(package = "Vorn"))
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf("library(Vorn, lib.loc = %s)", deparse(lib)),
    sprintf("dir <- %s", deparse(dir)),
    "set.seed(1)",
    "x <- lapply(1:2, function(k) matrix(rnorm(80 * 400), 80, 400))",
    "small <- lapply(1:2, function(k) matrix(rnorm(40 * 6), 40, 6))",
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid.tmp'))",
    "file.rename(file.path(dir, 'pid.tmp'), file.path(dir, 'pid'))",
    "outcome <- tryCatch({",
    "  vorn_fit(x, 0.01, 0.001, tau = 0.01, split = FALSE, threads = 2)",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "stopped <- Sys.time()",
    "after <- vorn_fit(small, 0.1, 0.05, tau = 0.05)",
    "saveRDS(list(outcome = outcome, stopped = stopped, omega = after$omega),",
    "        file.path(dir, 'out.rds'))"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(script)), wait = FALSE,
          stdout = file.path(dir, "log"), stderr = file.path(dir, "log"))
  deadline <- Sys.time() + 60
  while (!file.exists(file.path(dir, "pid")) && Sys.time() < deadline) Sys.sleep(0.05)
  skip_if_not(file.exists(file.path(dir, "pid")), "the child R process did not start")
  pid <- as.integer(readLines(file.path(dir, "pid")))
  Sys.sleep(1.5)  # well inside the fit
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  out_file <- file.path(dir, "out.rds")
  while (!file.exists(out_file) && Sys.time() < sent + 60) Sys.sleep(0.05)
  Sys.sleep(0.2)
  expect_true(file.exists(out_file), info = paste(readLines(file.path(dir, "log")), collapse = "\n"))
  out <- readRDS(out_file)
  expect_identical(out$outcome, "interrupted")
  # Generous for a loaded machine; the latency is measured in bench/.
  expect_lt(as.numeric(difftime(out$stopped, sent, units = "secs")), 5)
  set.seed(1)
  x <- lapply(1:2, function(k) matrix(rnorm(80 * 400), 80, 400))
  small <- lapply(1:2, function(k) matrix(rnorm(40 * 6), 40, 6))
  expect_identical(out$omega, vorn_fit(small, 0.1, 0.05, tau = 0.05)$omega)
})

test_that("forked workers (plan(multicore)) fit on threads of their own", {
  skip_on_os("windows")
  skip_if_not_installed("future.apply")
  x <- block_data(p = 100)
  # Threads used in this process before it forks.
  ref <- vorn_fit(x, 0.85, 0.05, tau = 0.05, split = FALSE, threads = 4)
  old <- future::plan(future::multicore, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  fits <- future.apply::future_lapply(1:2, function(i) {
    vorn_fit(x, 0.85, 0.05, tau = 0.05, split = FALSE, threads = 4)$omega
  })
  for (f in fits) expect_identical(f, ref$omega)
})

test_that("the native edge sets and sample covariances equal the R formulas", {
  # The R formulas they replace: which(edge_pattern & upper.tri) ordered by
  # row, and crossprod / n made symmetric by (s + t(s)) / 2.
  r_edges <- function(m, edge_tol) {
    e <- which(Vorn:::edge_pattern(m, edge_tol) & upper.tri(m), arr.ind = TRUE)
    e <- e[order(e[, 1L], e[, 2L]), , drop = FALSE]
    dimnames(e) <- list(NULL, c("i", "j"))
    e
  }
  set.seed(7)
  m <- matrix(rnorm(144), 12, 12) * (runif(144) < 0.3)
  m <- m + t(m) + diag(12)
  m[3, 9] <- 1e-7   # below edge_tol in the upper triangle only
  odd <- m
  odd[2, 5] <- NaN
  odd[4, 4] <- -2   # a negative diagonal counts by its absolute value
  odd[6, 6] <- 0    # a zero diagonal: every entry of row and column 6 counts
  odd[1, 7] <- Inf
  cases <- list(list(m, 1e-5), list(m, 0), list(odd, 1e-5), list(odd, 0),
                list(diag(5), 1e-5), list(matrix(1L, 4, 4), 0.5),
                list(matrix(2, 1, 1), 1e-5))
  for (cs in cases) {
    expect_identical(Vorn:::edge_sets(list(a = cs[[1]]), cs[[2]]),
                     list(a = r_edges(cs[[1]], cs[[2]])))
  }
  # Several matrices of different sizes shared out over threads.
  mats <- list(a = m, b = odd, c = diag(5), d = matrix(2, 1, 1), e = t(odd))
  for (threads in c(1L, 2L, 8L)) {
    expect_identical(Vorn:::edge_sets(mats, 1e-5, threads = threads),
                     lapply(mats, r_edges, edge_tol = 1e-5))
  }
  # p = 70 spans several of the routine's 32 x 32 tiles.
  for (x in list(matrix(rnorm(40 * 9), 40, 9), matrix(rnorm(30 * 70), 30, 70),
                 matrix(rnorm(6 * 3, sd = 1e200), 6, 3))) {
    cp <- crossprod(sweep(x, 2L, colMeans(x)))
    s <- cp / nrow(x)
    s <- (s + t(s)) / 2
    got <- .Call(Vorn:::C_vorn_sample_cov, cp, as.double(nrow(x)))
    expect_identical(got$cov, unname(s))
    expect_identical(got$finite, all(is.finite(s)))
  }
  # The groups' covariances in one call on threads (their own dsyrk), and
  # group by group after crossprod where matprod is not the BLAS.
  x <- lapply(c(40, 25, 31), function(n) matrix(rnorm(n * 70), n, 70))
  want <- lapply(x, function(m) {
    s <- crossprod(sweep(m, 2L, colMeans(m))) / nrow(m)
    unname((s + t(s)) / 2)
  })
  covariances_of <- function(x, threads) {
    Vorn:::prepare_groups(Vorn:::check_groups(x, FALSE), threads = threads)$covs
  }
  for (threads in c(1L, 3L)) expect_identical(covariances_of(x, threads), want)
  old <- options(matprod = "internal")
  on.exit(options(old), add = TRUE)
  internal <- lapply(x, function(m) {
    s <- crossprod(sweep(m, 2L, colMeans(m))) / nrow(m)
    unname((s + t(s)) / 2)
  })
  expect_identical(covariances_of(x, 3L), internal)
  expect_error(covariances_of(list(matrix(c(1e200, -1e200, 0, 1), 2, 2)), 2L),
               "overflows")
})
