# Exact block splitting of a fit. With every pair of groups fused, the
# subset-sum screening at half the fit's levels marks every variable pair
# whose all-ones entry may be nonzero in some group; across two connected
# components of the marked pairs every entry of the all-ones fit is zero.
# The cross-component entries then stay penalised through the truncation
# passes (|0| <= tau), and with a block-diagonal fit their optimality
# conditions do not involve the penalties inside the blocks, so the final
# fit is block-diagonal too. Each component is fitted on its own;
# a single variable has the closed form omega = 1 / s, sigma = s.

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
  if (tau < 0) {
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

# Components of the subset-sum screening at half the fit's levels.
screen_components <- function(covs, lambda1, lambda2, weights) {
  components(native_screen(covs, lambda1, lambda2, weights, "subset"))
}

# The split fit: the four lists of L p x p matrices and the components, or
# NULL when the screening leaves a single component (the caller then makes
# the ordinary fit).
fit_split <- function(prep, start, lambda1, lambda2, tau) {
  covs <- prep$groups$covs
  p <- prep$p
  L <- prep$L
  comp <- screen_components(covs, lambda1, lambda2, prep$weights)
  ncomp <- max(comp)
  if (ncomp <= 1L) return(NULL)
  blocks <- list()
  singles <- integer(0)
  for (cidx in seq_len(ncomp)) {
    idx <- which(comp == cidx)
    if (length(idx) == 1L) {
      singles <- c(singles, idx)
      next
    }
    sub_covs <- lapply(covs, function(m) m[idx, idx, drop = FALSE])
    sub_omega <- lapply(start$omega, function(m) m[idx, idx, drop = FALSE])
    # The inverse of a diagonal block of the start is the block of its
    # inverse only when the start is block-diagonal; invert it otherwise.
    sub_sigma <- lapply(seq_len(L), function(k) {
      if (all(start$omega[[k]][idx, -idx] == 0)) {
        start$sigma[[k]][idx, idx, drop = FALSE]
      } else {
        s <- solve(sub_omega[[k]])
        (s + t(s)) / 2
      }
    })
    blocks[[length(blocks) + 1L]] <- list(
      idx = idx,
      fit = native_fit(sub_covs, sub_omega, sub_sigma, lambda1, lambda2, tau,
                       prep$pairs, prep$weights, prep$tol))
  }
  vars <- prep$groups$vars
  assemble <- function(part, k) {
    m <- matrix(0, p, p, dimnames = list(vars, vars))
    for (b in blocks) m[b$idx, b$idx] <- b$fit[[part]][[k]]
    s <- covs[[k]][cbind(singles, singles)]
    m[cbind(singles, singles)] <- if (part %in% c("omega", "omega_l1")) 1 / s else s
    m
  }
  out <- list()
  for (part in c("omega", "sigma", "omega_l1", "sigma_l1")) {
    out[[part]] <- stats::setNames(lapply(seq_len(L), function(k) assemble(part, k)),
                                   prep$groups$groups)
  }
  out$components <- comp
  out
}
