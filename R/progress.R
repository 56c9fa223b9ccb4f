# Progress through progressr, when it is installed: silent unless the user
# has set handlers or wrapped the call in progressr::with_progress.
#
# progressr finishes a progressor when the function that created it
# returns, so each progressor is made for the frame whose lifetime spans
# the work (`envir`, by default the caller's), never for a helper's.

# An enclosing computation (cross-validation over folds) that runs paths
# sets `outer` to a function(amount, message); while it is set, the paths
# report their grid points to it instead of making progressors of their own.
progress_state <- new.env(parent = emptyenv())

with_outer_progress <- function(report, expr) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(expr)
  old <- progress_state$outer
  progress_state$outer <- report
  on.exit(progress_state$outer <- old, add = TRUE)
  expr
}

# A function(message, amount = 1) advancing a bar of `steps` steps owned by
# `envir`: the outer reporter when one is set, a no-op without progressr.
progress_bar <- function(steps, envir = parent.frame()) {
  outer <- progress_state$outer
  if (!is.null(outer)) return(function(message, amount = 1) outer(amount, message))
  if (!requireNamespace("progressr", quietly = TRUE)) {
    return(function(message, amount = 1) invisible(NULL))
  }
  p <- progressr::progressor(steps = steps, envir = envir)
  function(message, amount = 1) p(message, amount = amount)
}

# Whether a bar made now reports anywhere: an outer reporter is set, or
# progressr is installed. Without, native calls get no progress callback.
progress_active <- function() {
  !is.null(progress_state$outer) || requireNamespace("progressr", quietly = TRUE)
}

# The progress callback of a native call, or NULL (no calls into R at all)
# without progressr and without an outer reporter. kinds: the library's
# names of the events reported (sweep, pass, grid_point, component).
# The bar has `steps` steps: a path one per grid point; a fit moves through
# the first half with the sweeps of its all-ones fit and the second with
# its truncation passes (their numbers are not known in advance, so each
# takes a shrinking share), or with the components of a split fit.
native_progress <- function(steps, kinds, label, envir = parent.frame()) {
  if (!progress_active()) return(NULL)
  bar <- progress_bar(steps, envir)
  done <- 0
  advance <- function(to, message) {
    to <- min(max(to, done), steps)
    bar(message, amount = to - done)
    done <<- to
  }
  half <- steps / 2
  codes <- library_conventions()$progress_kinds
  codes <- codes[names(codes) %in% kinds]
  function(kind, index, total, change) {
    kind <- code_name(kind, codes)
    if (!nzchar(kind)) return(invisible(NULL))
    index <- as.integer(index)
    total <- as.integer(total)
    switch(kind,
           sweep = advance(half * index / (index + 4),
                           sprintf("%s: sweep %d, change %.3g", label, index, change)),
           pass = advance(half + half * index / (index + 4),
                          sprintf("%s: truncation pass %d", label, index)),
           grid_point = advance(steps * index / total,
                                sprintf("%s: grid point %d of %d", label, index, total)),
           component = advance(steps * index / total,
                               sprintf("%s: component %d of %d", label, index, total)))
    invisible(NULL)
  }
}

# Runs expr with progressr's updates muffled (the inner paths of StARS).
without_progress <- function(expr) {
  if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::without_progress(expr)
  } else {
    expr
  }
}
