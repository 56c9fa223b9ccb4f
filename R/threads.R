# Threads of the library's own work (the components of a split fit, the
# per-group bookkeeping of a column); results are the same bits for any
# count. The count is a limit: the library shares a column's bookkeeping
# only where it measures faster and only on cores other processes leave
# free. By default as many as the session may use: parallelly's
# availableCores() honours mc.cores, cluster allocations and R CMD check's
# limit, and gives 1 inside a future's worker. `threads =` and
# options(vorn.threads =) override it.

default_threads <- function() {
  if (!requireNamespace("parallelly", quietly = TRUE)) return(1L)
  n <- suppressWarnings(as.integer(parallelly::availableCores()))
  if (length(n) != 1L || is.na(n) || n < 1L) 1L else min(n, 256L)
}

check_threads <- function(threads) {
  if (is.null(threads)) {
    threads <- getOption("vorn.threads")
    if (is.null(threads)) return(default_threads())
    if (!is_number(threads) || !is.finite(threads) || threads != round(threads) ||
        threads < 1) {
      vorn_stop("options(vorn.threads =) must be one whole number >= 1 (got ",
                describe(threads), ")")
    }
    return(as.integer(min(threads, 256)))
  }
  as.integer(min(check_count(threads, "threads", 1), 256L))
}
