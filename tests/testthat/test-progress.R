# Progress must reach a handler while the work runs: a bar made by a helper
# that returns before the work starts is finished at once, and its updates
# are then dropped. The recorder logs the progression conditions signalled
# and what the handler is told, in order, and whether the call had returned
# by then.
x_progress <- simulate_groups(n = c(60, 50), p = 6, seed = 21)

record_progress <- function(expr) {
  log <- new.env()
  log$events <- character(0)
  log$returned <- FALSE
  note <- function(what) {
    log$events <- c(log$events, if (log$returned) paste(what, "after return") else what)
  }
  recorder <- function(...) {
    progressr::make_progression_handler("recorder", enable = TRUE, reporter = list(
      initiate = function(config, state, progression, ...) note("initiate"),
      update = function(config, state, progression, ...) {
        note(if (state$step > 0) "advance" else "message")
      },
      finish = function(config, state, progression, ...) note("finish")))
  }
  log$signalled <- character(0)
  progressr::with_progress({
    value <- withCallingHandlers(force(expr), progression = function(cond) {
      log$signalled <- c(log$signalled, cond$type)
    })
    log$returned <- TRUE
  }, handlers = recorder)
  list(events = log$events, signalled = log$signalled, value = value)
}

test_that("fits, paths, cross-validation and StARS advance a bar while they run", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  pth <- vorn_path(x_progress, lambda1 = c(0.6, 0.3), lambda2 = c(0.1, 0.02), tau = 0.05)
  cases <- list(
    fit = quote(vorn_fit(x_progress, 0.2, 0.05, tau = 0.05, split = FALSE)),
    split_fit = quote(vorn_fit(x_progress, 0.9, 0.05, tau = 0.05, split = TRUE,
                               threads = 1)),
    path = quote(vorn_path(x_progress, lambda1 = c(0.6, 0.3), lambda2 = c(0.1, 0.02),
                           tau = 0.05)),
    parallel_path = quote(vorn_path(x_progress, lambda1 = c(0.6, 0.3),
                                    lambda2 = c(0.1, 0.02), tau = 0.05, parallel = TRUE)),
    # From the data: rows after the first report from inside one native call.
    data_path = quote(vorn_path(x_progress, lambda1 = c(0.6, 0.3, 0.2),
                                lambda2 = c(0.1, 0.02), tau = 0.05, sparse = TRUE)),
    cv = quote(suppressWarnings(vorn_select(pth, "cv", folds = 3))),
    stars = quote(suppressWarnings(vorn_select(pth, "stars", subsamples = 3))))
  old_opt <- options(progressr.enable = TRUE)
  on.exit(options(old_opt), add = TRUE)
  for (name in names(cases)) {
    rec <- record_progress(eval(cases[[name]]))
    # The progressor signals its finish after its last update.
    sig <- rec$signalled
    expect_gt(min(c(which(sig == "finish"), Inf)), max(which(sig == "update")), label = name)
    ev <- rec$events
    # One bar: made, advanced, then finished (progressr may repeat the
    # finish), all before the call returned.
    updates <- which(ev %in% c("advance", "message"))
    finished <- which(ev == "finish")
    expect_identical(ev[1L], "initiate", label = name)
    expect_true("advance" %in% ev, label = name)
    expect_gt(min(c(finished, Inf)), max(updates), label = name)
    # Nothing reaches the handler after the call has returned.
    expect_true(all(ev %in% c("initiate", "advance", "message", "finish")), label = name)
  }
})
