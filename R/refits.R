# Warnings of the paths that selection refits on folds or subsamples of the
# data: collected per refit and reported once per selection, not once per
# refit.

# Evaluates a refit with its warnings muffled; returns its value and a
# record of them: the limited grid points, the points and the first
# limit's message, and the other warnings' messages.
refit_quietly <- function(expr) {
  record <- list(limited = 0L, points = 0L, first = NULL, other = character(0))
  value <- withCallingHandlers(expr, warning = function(w) {
    if (inherits(w, "vorn_limit_warning")) {
      record$limited <<- record$limited + w$limited
      record$points <<- record$points + w$points
      if (is.null(record$first)) record$first <<- w$first
    } else {
      record$other <<- c(record$other, conditionMessage(w))
    }
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = record)
}

# One warning for the limits over all refits (`unit`: what a refit is on,
# "folds", "subsamples") and one for each distinct other warning.
report_refit_warnings <- function(records, what, unit) {
  limited <- vapply(records, `[[`, 0L, "limited")
  if (any(limited > 0L)) {
    first <- records[[which(limited > 0L)[1L]]]$first
    points <- vapply(records, `[[`, 0L, "points")
    warning(what, ": the refits on ", sum(limited > 0L), " of ", length(records),
            " ", unit, " had grid points stopped at a limit (", sum(limited),
            " of ", sum(points[limited > 0L]), " points of those refits); the first: ",
            first, call. = FALSE)
  }
  for (m in unique(unlist(lapply(records, `[[`, "other")))) {
    warning(what, " (", unit, "): ", m, call. = FALSE)
  }
  invisible(NULL)
}
