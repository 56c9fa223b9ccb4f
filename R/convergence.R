# What a fit did: its convergence record, the warning when it stopped at
# a limit, and a path's table of them.

# What a fit did, from the library's report of it (sweeps_l1: sweeps of
# the all-ones fit, passes: truncation passes, sweeps_passes: their sweeps,
# limit: the bits of the limits that stopped it, components, the column
# solves an inner limit stopped: multiplier_limits, descent_limits,
# solver: the bits of the solvers its sweeps ran, pass_end: the code of how
# the passes ended, settled_refits: the re-fits ended once their indicator
# update had settled), with the limits it ran under.
convergence_record <- function(report, max_pass) {
  conv <- library_conventions()
  limit <- report[["limit"]]
  bits <- conv$limit_bits
  hits <- c(if (bitwAnd(limit, bits[["sweeps_l1"]])) "sweeps of the all-ones fit",
            if (bitwAnd(limit, bits[["sweeps_pass"]])) "sweeps of a truncation pass",
            if (bitwAnd(limit, bits[["passes"]])) "truncation passes")
  list(sweeps = as.integer(report[["sweeps_l1"]]),
       passes = as.integer(report[["passes"]]),
       pass_sweeps = as.integer(report[["sweeps_passes"]]),
       limit = if (length(hits)) paste(hits, collapse = ", ") else "none",
       max_sweeps = as.integer(conv$max_sweeps), max_pass = as.integer(max_pass),
       components = as.integer(report[["components"]]),
       multiplier_limits = as.integer(report[["multiplier_limits"]]),
       descent_limits = as.integer(report[["descent_limits"]]),
       solver = solver_names(report[["solver"]], conv$solver_bits),
       pass_end = pass_end_name(report[["pass_end"]], conv$pass_ends),
       settled_refits = as.integer(report[["settled_refits"]]))
}

# How the truncation passes ended, by the library's name of the code
# ("fixed_point", "no_weight_changed", "cycle", "pass_limit", "interrupted",
# or "none" when no pass ran).
pass_end_name <- function(code, codes) {
  if (is.null(code) || is.na(code)) return("none")
  name <- names(codes)[codes == as.integer(code)]
  if (length(name)) name[[1L]] else "none"
}

# The solvers named by the bits of a report ("general", "covariance_lasso"),
# joined by " and "; "none" when no sweep ran.
solver_names <- function(bits, codes) {
  if (is.null(bits) || is.na(bits)) return("none")
  used <- names(codes)[bitwAnd(as.integer(bits), codes) != 0L]
  if (length(used)) paste(used, collapse = " and ") else "none"
}

# The warning of a fit stopped by a limit, or with column solves that an
# inner limit stopped (NULL when neither).
limit_message <- function(conv, lambda1, lambda2, pass_arg) {
  inner <- inner_limit_text(conv)
  if (identical(conv$limit, "none") && is.null(inner)) return(NULL)
  at <- paste0("the fit at lambda1 = ", format_level(lambda1), ", lambda2 = ",
               format_level(lambda2))
  if (identical(conv$limit, "none")) return(paste0(at, " had ", inner))
  try <- c(if (grepl("sweeps", conv$limit)) "a larger `tol`",
           if (grepl("passes", conv$limit)) pass_arg,
           "a larger `lambda1`")
  paste0(at, " stopped at its limit of ", conv$limit,
         " (", conv$max_sweeps, " sweeps, ", conv$max_pass,
         " passes) before converging; try ", paste(try, collapse = " or "),
         if (!is.null(inner)) paste0("; it also had ", inner))
}

# The column solves an inner limit stopped, as a phrase (NULL when none):
# their optimality, and so the fit's, may fall short of what tol asks.
inner_limit_text <- function(conv) {
  m <- conv$multiplier_limits
  d <- conv$descent_limits
  if (is.null(m) || is.null(d) || m + d == 0L) return(NULL)
  parts <- c(if (m > 0L) paste0(m, " at the pass limit of the method of multipliers"),
             if (d > 0L) paste0(d, " at the pass limit of its coordinate descent"))
  paste0("column solves stopped before meeting their tolerance (",
         paste(parts, collapse = ", "), "): its optimality may fall short of `tol`")
}

# Warns when the fit stopped at a limit; pass_arg names the argument that
# would allow more truncation passes.
warn_fit_limit <- function(fit, pass_arg) {
  msg <- limit_message(fit$convergence, fit$lambda1, fit$lambda2, pass_arg)
  if (!is.null(msg)) warning(msg, call. = FALSE)
  invisible(NULL)
}

# One warning for the grid points of a path that stopped at a limit,
# quoting the first.
warn_path_limits <- function(points) {
  limited <- Filter(Negate(is.null), lapply(points, function(f) {
    limit_message(f$convergence, f$lambda1, f$lambda2, "a larger `max_pass`")
  }))
  if (length(limited)) {
    warning(limit_warning(length(limited), length(points), limited[[1L]]))
  }
  invisible(NULL)
}

# The warning of a path whose grid points stopped at a limit, classed so
# that the refits of a selection can tell it from others (R/refits.R).
limit_warning <- function(limited, points, first) {
  structure(class = c("vorn_limit_warning", "warning", "condition"),
            list(message = paste0(limited, " of ", points, " grid points stopped at ",
                                  "a limit; the first: ", first),
                 call = NULL, limited = limited, points = points, first = first))
}

# The convergence records of a path's points as a data frame, one row per
# point in the order of path$fits.
convergence_table <- function(points) {
  do.call(rbind, lapply(points, function(f) {
    data.frame(lambda1 = f$lambda1, lambda2 = f$lambda2, tau = f$tau,
               sweeps = f$convergence$sweeps, passes = f$convergence$passes,
               pass_sweeps = f$convergence$pass_sweeps,
               limit = f$convergence$limit,
               components = f$convergence$components,
               multiplier_limits = f$convergence$multiplier_limits,
               descent_limits = f$convergence$descent_limits,
               solver = f$convergence$solver,
               pass_end = f$convergence$pass_end,
               settled_refits = f$convergence$settled_refits,
               stringsAsFactors = FALSE)
  }))
}
