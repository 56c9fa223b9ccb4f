# Bad input is rejected in R, before any native call, with a message that
# names the argument.

x_good <- simulate_groups()
s_good <- covariances(x_good)

fit_args <- list(x = x_good, lambda1 = 0.2, lambda2 = 0.1, tau = 0.01)

asym <- s_good
asym[[2]][1, 2] <- asym[[2]][1, 2] + 0.1
renamed <- x_good
colnames(renamed[[2]])[3] <- "other"
with_na <- x_good
with_na[[1]][3, 2] <- NA
with_inf <- s_good
with_inf[[2]][2, 2] <- Inf
constant <- x_good
constant[[2]][, 4] <- 1
zero_var <- s_good
zero_var[[1]][3, ] <- zero_var[[1]][, 3] <- 0
# Symmetric with a positive diagonal, but an eigenvalue of 1 - 1.5 < 0.
not_psd <- s_good
not_psd[[2]] <- diag(5)
not_psd[[2]][1, 2] <- not_psd[[2]][2, 1] <- 1.5

bad_fit <- list(
  list(list(x = x_good[[1]]), "`x` must be a list of matrices"),
  list(list(x = data.frame(a = 1:3)), "`x` must be a list of matrices"),
  list(list(x = list()), "`x` must hold at least one group"),
  list(list(x = list(x_good[[1]], "a")), "`x\\[\\[2\\]\\]` must be a numeric data matrix"),
  list(list(x = list(x_good[[1]], matrix("a", 4, 5))),
       "`x\\[\\[2\\]\\]` must be a numeric data matrix \\(got a character matrix \\(4 x 5\\)\\)"),
  list(list(x = list(x_good[[1]], x_good[[2]] > 0)), "\\(got a logical matrix \\(50 x 5\\)\\)"),
  list(list(x = x_good[[1]]), "`x` must be a list of matrices, one per group \\(got a numeric matrix \\(60 x 5\\)\\)"),
  list(list(x = list(x_good[[1]], x_good[[2]][, 1:4])), "same number of variables"),
  list(list(x = list(x_good[[1]][, 1, drop = FALSE])), "at least 2 variables"),
  list(list(x = renamed), "name their variables differently"),
  list(list(x = with_na), "`x\\[\\[1\\]\\]` contains NA"),
  list(list(x = with_inf, covariance = TRUE), "`x\\[\\[2\\]\\]` contains NA, NaN or infinite"),
  list(list(x = list(x_good[[1]], x_good[[2]][1, , drop = FALSE])), "`x\\[\\[2\\]\\]` has fewer than two observations"),
  list(list(x = constant), "variable 'g4' is constant in `x\\[\\[2\\]\\]`"),
  list(list(x = zero_var, covariance = TRUE), "`x\\[\\[1\\]\\]` has a variance <= 0"),
  list(list(x = lapply(s_good, function(s) s[, 1:4]), covariance = TRUE), "`x\\[\\[1\\]\\]` must be a square"),
  list(list(x = asym, covariance = TRUE), "`x\\[\\[2\\]\\]` is not a symmetric"),
  list(list(x = not_psd, covariance = TRUE),
       "`x\\[\\[2\\]\\]` is not positive semi-definite \\(smallest eigenvalue -0.5\\)"),
  list(list(threads = 0), "`threads` must be one whole number >= 1"),
  list(list(threads = 1.5), "`threads` must be one whole number >= 1"),
  list(list(covariance = NA), "`covariance` must be TRUE or FALSE"),
  list(list(lambda1 = -0.1), "`lambda1` must not be negative"),
  list(list(lambda1 = NA_real_), "`lambda1` must be one finite number"),
  list(list(lambda1 = c(0.1, 0.2)), "`lambda1` must be one finite number"),
  list(list(lambda1 = "0.1"), "`lambda1` must be one finite number"),
  list(list(lambda2 = Inf), "`lambda2` must be one finite number"),
  list(list(lambda2 = -1), "`lambda2` must not be negative"),
  list(list(tau = NA), "`tau` must be one number, not NA"),
  list(list(tau = NaN), "`tau` must be one number, not NA"),
  list(list(tau = c(1, 2)), "`tau` must be one number"),
  list(list(tol = 0), "`tol` must be one finite positive number"),
  list(list(pairs = "all"), "`pairs` must be \"complete\", \"chain\""),
  list(list(pairs = c(1, 2)), "`pairs` must be \"complete\", \"chain\""),
  list(list(pairs = matrix(c(1, 3), 1)), "`pairs` holds a group index outside 1..2"),
  list(list(pairs = matrix(c(0, 1), 1)), "`pairs` holds a group index outside"),
  list(list(pairs = matrix(c(1.5, 2), 1)), "`pairs` must hold whole-number"),
  list(list(pairs = matrix(c(NA, 2), 1)), "`pairs` must hold whole-number"),
  list(list(pairs = matrix(c(2, 2), 1)), "`pairs` pairs a group with itself"),
  list(list(pairs = rbind(c(1, 2), c(2, 1))), "`pairs` lists the same pair twice"),
  list(list(weights = "size"), "`weights` must be \"equal\", \"sample.size\""),
  list(list(weights = c(1, 0)), "`weights` must be finite and positive"),
  list(list(weights = c(1, NA)), "`weights` must be finite and positive"),
  list(list(weights = 1), "`weights` must have one positive number per group"),
  list(list(x = s_good, covariance = TRUE, weights = "sample.size"), "needs data matrices"),
  list(list(start = list(omega = list(diag(5)))), "`start\\$omega` must hold 2 matrices"),
  list(list(start = list(omega = list(diag(5), -diag(5)))), "`start\\$omega\\[\\[2\\]\\]` is not positive definite"),
  list(list(start = list(omega = list(diag(5), diag(5)), sigma = list(diag(5), 2 * diag(5)))),
       "`start\\$sigma\\[\\[2\\]\\]` is not the inverse"),
  list(list(start = "identity"), "`start` must be NULL, a vorn fit")
)

test_that("vorn_fit rejects bad input before any native call", {
  for (case in bad_fit) {
    args <- fit_args
    for (name in names(case[[1]])) args[name] <- list(case[[1]][[name]])
    n <- count_native_calls(
      expect_error(do.call(vorn_fit, args), case[[2]], label = case[[2]]))
    expect_identical(n, 0L)
  }
  expect_error(vorn_fit(x_good, lambda2 = 0.1, tau = 0), "`lambda1` is missing")
  expect_error(vorn_fit(x_good, 0.1, 0.1), "`tau` is missing")
  # The session goes on and the good call still works.
  n <- count_native_calls(fit <- do.call(vorn_fit, c(fit_args, split = FALSE)))
  expect_identical(n, 1L)
  expect_s3_class(fit, "vorn")
})

test_that("vorn_path and vorn_screen reject bad input before any native call", {
  cases <- list(
    list(quote(vorn_path(x_good, tau = 0, nlambda1 = 0)), "`nlambda1` must be one whole number >= 1"),
    list(quote(vorn_path(x_good, tau = 0, nlambda2 = 2.5)), "`nlambda2` must be one whole number"),
    list(quote(vorn_path(x_good, tau = 0, lambda_min_ratio = 0)), "`lambda_min_ratio` must be one number in \\(0, 1\\]"),
    list(quote(vorn_path(x_good, tau = 0, lambda1 = c(0.2, -0.1))), "`lambda1` contains negative levels"),
    list(quote(vorn_path(x_good, tau = 0, lambda2 = c(0.1, NA))), "`lambda2` contains NA"),
    list(quote(vorn_path(x_good, tau = 0, lambda1 = numeric(0))), "`lambda1` must be a non-empty numeric vector"),
    list(quote(vorn_path(x_good, tau = 0, max_pass = -1)), "`max_pass` must be one whole number >= 0"),
    list(quote(vorn_path(x_good)), "`tau` is missing"),
    # 7000 x 7000 grid points of 2 x 5 x 5 doubles: past the 32-bit limit,
    # caught before anything that large is allocated.
    list(quote(vorn_path(x_good, tau = 0, lambda1 = seq(1, 0.1, length.out = 7000),
                         lambda2 = seq(1, 0, length.out = 7000))),
         "too large for the library: grid points x groups x variables\\^2"),
    list(quote(vorn_screen(x_good, 0.1, 0.1, rule = "exact")), "`rule` must be \"subset\" or \"sorted\""),
    list(quote(vorn_screen(x_good, -0.1, 0.1)), "`lambda1` must not be negative"),
    list(quote(vorn_screen(x_good, 0.1)), "`lambda2` is missing"),
    list(quote(vorn_screen(list(x_good[[1]], "b"), 0.1, 0.1)), "`x\\[\\[2\\]\\]` must be a numeric data matrix"),
    list(quote(vorn_screen(x_good, 0.1, 0.1, weights = c(1, -1))), "`weights` must be finite and positive")
  )
  for (case in cases) {
    n <- count_native_calls(expect_error(eval(case[[1]]), case[[2]], label = case[[2]]))
    expect_identical(n, 0L)
  }
})

test_that("the 32-bit element counts of the library are enforced", {
  expect_error(Vorn:::check_fit_sizes(p = 46341, L = 1, M = 0), "groups x variables\\^2")
  expect_error(Vorn:::check_fit_sizes(p = 30000, L = 3, M = 3), "groups x variables\\^2")
  expect_error(Vorn:::check_fit_sizes(p = 20000, L = 5, M = 10), "pairs x variables\\^2")
  expect_error(Vorn:::check_fit_sizes(p = 10000, L = 2, M = 1, ngrid = 11, nlambda2 = 11),
               "lambda2 levels x groups x variables\\^2")
  expect_silent(Vorn:::check_fit_sizes(p = 46340, L = 1, M = 1))
})

test_that("a bad vorn.threads option is named in its message", {
  old <- options(vorn.threads = "many")
  on.exit(options(old))
  expect_error(do.call(vorn_fit, fit_args), "options\\(vorn.threads =\\) must be one whole number")
})

test_that("warnings: lambda1 = 0 with n < p, and a fit stopped by a limit", {
  # (The near-singular group also makes the fit reach a sweep limit.)
  small <- simulate_groups(n = c(4, 30), p = 5)
  w <- capture_warnings(vorn_fit(small, 0, 0.1, tau = 0.01))
  expect_match(w, "lambda1 = 0 with fewer observations than variables \\(5\\) in group group1 \\(n = 4\\)",
               all = FALSE)
  w <- capture_warnings(vorn_path(small, lambda1 = c(0.3, 0), lambda2 = 0.1, tau = 0.01))
  expect_match(w, "unpenalised estimate does not exist", all = FALSE)
  expect_no_warning(vorn_fit(x_good, 0.2, 0.1, tau = 0.01))
  # Covariance matrices given as data: square, symmetric, positive
  # semi-definite in every group. One square data group is not enough.
  # (Five observations of five variables: the fit also reaches a limit.)
  w <- capture_warnings(vorn_fit(s_good, 0.2, 0.1, tau = 0.01))
  expect_match(w, "look like covariance matrices.*pass covariance = TRUE if these are covariance",
               all = FALSE)
  expect_no_warning(vorn_fit(s_good, 0.2, 0.1, tau = 0.01, covariance = TRUE))
  w <- capture_warnings(vorn_fit(list(s_good[[1]], x_good[[2]]), 0.2, 0.1, tau = 0.01))
  expect_false(any(grepl("look like covariance", w)))
  # A tolerance that no sweep can meet: one warning naming the level, the
  # limit and what to try; the fit carries the record.
  expect_warning(fit <- vorn_fit(x_good, 0.2, 0.1, tau = 0.01, tol = 1e-300),
                 "the fit at lambda1 = 0.2, lambda2 = 0.1 stopped at its limit of sweeps .*try a larger `tol`")
  expect_identical(fit$convergence$sweeps, 100L)
  expect_match(fit$convergence$limit, "sweeps of the all-ones fit")
  expect_output(print(fit), "Convergence: 100 sweeps .*limit reached: sweeps of the all-ones fit")
  ok <- vorn_fit(x_good, 0.2, 0.1, tau = 0.01)
  expect_identical(ok$convergence$limit, "none")
  expect_lt(ok$convergence$sweeps, 100L)
  expect_output(print(summary(ok)), "Convergence: [0-9]+ sweeps.*limit reached: none")
  # Column solves stopped at an inner limit: none here, and a record with
  # some gives the warning (the counts are tested in the library's tests).
  expect_identical(c(ok$convergence$multiplier_limits, ok$convergence$descent_limits),
                   c(0L, 0L))
  inner <- modifyList(ok$convergence, list(multiplier_limits = 3L, descent_limits = 1L))
  expect_match(Vorn:::limit_message(inner, 0.2, 0.1, "a larger `tau`"),
               paste("the fit at lambda1 = 0.2, lambda2 = 0.1 had column solves stopped .*",
                     "\\(3 at .* multipliers, 1 at .* descent\\).*short of `tol`"))
  expect_output(print(structure(modifyList(ok, list(convergence = inner)), class = "vorn")),
                "column solves at an inner limit: 3 \\(multipliers\\), 1 \\(descent\\)")
  # One truncation pass where these levels need two: the pass limit, and
  # the argument that raises it; by default a path may take 20 passes.
  expect_warning(pth <- vorn_path(x_good, lambda1 = c(0.2, 0.1), lambda2 = 0.05,
                                  tau = 0.3, max_pass = 1),
                 paste("2 of 2 grid points stopped at a limit; .* limit of truncation",
                       "passes \\(100 sweeps, 1 passes\\) .*try a larger `max_pass`"))
  expect_identical(pth$convergence$limit, rep("truncation passes", 2))
  expect_identical(pth$convergence$pass_end, rep("pass_limit", 2))
  full <- vorn_path(x_good, lambda1 = c(0.2, 0.1), lambda2 = 0.05, tau = 0.3)
  expect_identical(full$max_pass, 20L)
  expect_identical(full$convergence$limit, rep("none", 2))
  expect_identical(full$convergence$multiplier_limits, c(0L, 0L))
  expect_true(all(full$convergence$pass_end %in% c("fixed_point", "no_weight_changed")))
  expect_true(all(full$convergence$settled_refits <= pmax(full$convergence$passes - 2L, 0L)))
})

test_that("the convergence record says how the truncation passes ended", {
  # tau = Inf: the first update finds every indicator as the all-ones fit
  # left it, and the final fit is the all-ones fit.
  inf <- vorn_fit(x_good, 0.2, 0.1, tau = Inf)
  expect_identical(inf$convergence[c("passes", "pass_sweeps", "pass_end", "settled_refits")],
                   list(passes = 1L, pass_sweeps = 0L, pass_end = "fixed_point",
                        settled_refits = 0L))
  expect_output(print(inf), "1 truncation pass \\(0 sweeps, ended by a fixed point of the indicators\\)")
  # No pass allowed: none ran, the limit is not reported.
  none <- vorn_path(x_good, lambda1 = 0.2, lambda2 = 0.1, tau = 0.01, max_pass = 0)
  expect_identical(none$convergence$passes, 0L)
  expect_identical(none$convergence$pass_end, "none")
  expect_identical(none$convergence$limit, "none")
  # Released terms re-fitted until an update changes no weight.
  rel <- vorn_fit(x_good, 0.2, 0.1, tau = 0.01)
  expect_true(rel$convergence$pass_end %in% c("fixed_point", "no_weight_changed"))
  expect_gt(rel$convergence$pass_sweeps, 0L)
  expect_output(print(rel), "ended by (a fixed point|an update that changed no penalty weight)")
  # Every point of a path's table, as its fit's record.
  pth <- vorn_path(x_good, lambda1 = c(0.3, 0.1), lambda2 = 0.05, tau = 0.05)
  expect_identical(pth$convergence$pass_end,
                   vapply(pth$fits, function(f) f$convergence$pass_end, ""))
  expect_identical(pth$convergence$settled_refits,
                   vapply(pth$fits, function(f) f$convergence$settled_refits, 1L))
  # The library's names for the codes.
  expect_setequal(names(Vorn:::library_conventions()$pass_ends),
                  c("none", "fixed_point", "no_weight_changed", "cycle", "pass_limit",
                    "interrupted"))
})

test_that("methods and selection name the argument at fault", {
  fit <- vorn_fit(x_good, 0.2, 0.1, tau = 0.01)
  path <- vorn_path(x_good, tau = 0.01, nlambda1 = 3, nlambda2 = 2)
  other <- vorn_path(x_good, tau = 0.01, nlambda1 = 4, nlambda2 = 1)
  spiked <- x_good
  spiked[[1]][, 2] <- c(1, rep(0, nrow(spiked[[1]]) - 1L))  # one observation differs
  spiked_path <- vorn_path(spiked, tau = 0.01, nlambda1 = 2, nlambda2 = 1)
  cases <- list(
    list(quote(coef(fit, type = "foo")), "`type` must be \"final\" or \"all-ones\" \\(got \"foo\"\\)"),
    list(quote(plot(path, selection = vorn_select(other, "bic")$selection)),
         "`selection` must be the result of vorn_select\\(\\) on this path \\(it was made on another grid"),
    list(quote(vorn_select(path, "bic", n = c(1, 2))), "`n` gives sample sizes for a path fitted to covariances"),
    list(quote(withr::with_seed(1, vorn_select(spiked_path, "stars", subsamples = 2, size = 10))),
         "StARS: in a subsample of 10 of the 60 observations of group 1, variable 'g2' is constant")
  )
  for (case in cases) {
    if (grepl("stars", deparse(case[[1]])[1]) &&
        !(requireNamespace("future.apply", quietly = TRUE) && requireNamespace("withr", quietly = TRUE))) next
    expect_error(suppressWarnings(eval(case[[1]])), case[[2]], label = case[[2]])
  }
  # The sample sizes a data path already has may be given again.
  expect_s3_class(vorn_select(path, "bic", n = c(60, 50)), "vorn")
})
