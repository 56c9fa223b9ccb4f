# Exact block splitting of a fit. With every pair of groups fused, the
# subset-sum screening at half the fit's levels marks every variable pair
# whose all-ones entry may be nonzero in some group; across two connected
# components of the marked pairs every entry of the all-ones fit is zero.
# The cross-component entries then stay penalised through the truncation
# passes (|0| <= tau), and with a block-diagonal fit their optimality
# conditions do not involve the penalties inside the blocks, so the final
# fit is block-diagonal too. Each component is fitted on its own;
# a single variable has the closed form omega = 1 / s, sigma = s.
#
# The split itself (screening, the components' fits, largest first on
# threads, and the assembly) runs inside one native call
# (src/estimate/host_api.cpp); here is only the decision whether it is
# exact.

# Whether the pair matrix lists every pair of the L groups once.
pairs_complete <- function(pair_mat, L) {
  if (nrow(pair_mat) != L * (L - 1L) / 2) return(FALSE)
  key <- paste(pmin(pair_mat[, 1L], pair_mat[, 2L]),
               pmax(pair_mat[, 1L], pair_mat[, 2L]))
  !anyDuplicated(key)
}

# Why the fit cannot be split exactly, or NULL when it can.
split_obstacle <- function(prep, tau) {
  if (!pairs_complete(prep$pairs, prep$L)) {
    return(paste("the screening assumes every pair of groups is fused",
                 "(pairs = \"complete\")"))
  }
  if (any(tau < 0)) {
    return("with tau < 0 the truncation releases zero entries as well")
  }
  NULL
}

check_split <- function(split, prep, tau) {
  why <- split_obstacle(prep, tau)
  if (is.null(split)) return(is.null(why))
  split <- check_flag(split, "split")
  if (split && !is.null(why)) {
    vorn_stop("`split = TRUE` needs an exact block split, but ", why,
              "; use split = FALSE")
  }
  split
}

