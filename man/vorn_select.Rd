\name{vorn_select}
\alias{vorn_select}
\title{Choose a Grid Point of a Path}
\description{
  Scores every grid point of a path (over \code{lambda1}, \code{lambda2}
  and \code{tau}) by an information criterion, by cross-validated held-out
  log-likelihood or by its stability over subsamples (StARS), and returns
  the chosen fit.
}
\usage{
vorn_select(path, criterion = c("ebic", "bic", "aic", "cv", "stars"),
            gamma = 0.5, folds = 5, n = NULL, fused_tol = 1e-6,
            subsamples = 20, beta = 0.05, size = NULL)
}
\arguments{
  \item{path}{a path returned by \code{\link{vorn_path}}.}
  \item{criterion}{\code{"ebic"} (the default), \code{"bic"}, \code{"aic"},
    \code{"cv"} or \code{"stars"}, matched with \code{match.arg}.}
  \item{gamma}{the extended BIC's parameter, \eqn{\ge 0}
    (\code{gamma = 0} gives the BIC).}
  \item{folds}{number of folds for \code{"cv"}, at least 2.}
  \item{n}{the groups' sample sizes, needed for the information criteria
    when the path was fitted to covariance matrices.}
  \item{fused_tol}{entries of different groups closer than
    \code{fused_tol} times the largest diagonal entry count as one
    parameter (see Details). One finite number \eqn{\ge 0}.}
  \item{subsamples}{number of subsamples for \code{"stars"}, at least 2.}
  \item{beta}{the largest instability \code{"stars"} accepts, in
    \eqn{[0, 0.5]}.}
  \item{size}{observations per subsample for \code{"stars"}: \code{NULL}
    (\eqn{\lfloor 10\sqrt{n_k}\rfloor}{floor(10 sqrt(n_k))} when
    \eqn{n_k > 144}, else \eqn{\lfloor 0.8 n_k\rfloor}{floor(0.8 n_k)}, per
    group), one whole number for every group or one per group, each between
    2 and the group's sample size.}
}
\details{
  Every criterion is computed from the final fits and is on the deviance
  scale, so that smaller is better. The log-likelihood of grid point
  \eqn{g} is
  \deqn{\ell = \sum_k \frac{n_k}{2} \left(\log\det\Omega_k -
    \mathrm{tr}(S_k \Omega_k)\right),}{l = sum_k n_k / 2 (log det Omega_k - tr(S_k Omega_k)),}
  without the constant \eqn{-n_k p \log(2\pi)/2}; it is \code{-Inf} when a
  matrix is not positive definite. It is evaluated with the off-diagonal
  entries that are not edges (see \code{edge_tol} in
  \code{\link{vorn_fit}}) set to zero, the pattern the degrees of freedom
  count: where the penalties hold an entry at zero the fused solver can
  leave a residue of order \eqn{10^{-8}}, which would otherwise raise the
  log-likelihood of a fit above that of an equally sparse one (should
  zeroing leave a matrix that is not positive definite, the matrix is used
  as computed).

  The degrees of freedom \eqn{d} are the number of distinct nonzero
  off-diagonal parameters: for each variable pair \eqn{i < j} the nonzero
  entries \eqn{\omega_{k,ij}} of the \eqn{L} groups are sorted, and an
  entry counts unless it exceeds the next smaller nonzero entry at that
  position by at most \code{fused_tol} times the largest diagonal entry of
  all the groups' matrices. Entries fused by the penalty, which the solver
  makes equal only to within its tolerance, thus count once; an entry
  counts only when it is an edge (\code{edge_tol}). The diagonal (\eqn{Lp} parameters on
  every grid point) is not counted, which does not change the choice.

  With \eqn{N = \sum_k n_k}: AIC \eqn{= -2\ell + 2d}, BIC
  \eqn{= -2\ell + d \log N}, EBIC \eqn{= -2\ell + d(\log N + 4\gamma\log p)}.

  \code{"cv"} needs a path fitted to data matrices. The rows of each group
  are split at random (\code{sample}; set the seed for a reproducible
  split) into \code{folds} folds of nearly equal size; for each fold the
  path is refitted, with the same grids (\code{tau} included), pairs,
  weights, \code{max_pass}, \code{tol}, \code{parallel}, \code{edge_tol}
  and \code{standardize}, to the other folds, and the held-out
  log-likelihood of each grid point is computed with the held-out
  covariance about the training means (divisor the held-out size; on a
  path fitted to correlations, of the held-out data scaled by the training
  standard deviations). The value is \eqn{-2} times the held-out
  log-likelihood summed over the folds. On a path stored sparse (see
  \code{\link{vorn_path}}) no \eqn{p \times p} matrix is formed: the folds'
  paths take the path's own route (from the data for a split path), the
  held-out covariance entries are formed from the held-out data only where
  the fitted precision matrices have entries, and the log determinants
  come block by block.

  \emph{Stability selection} (\code{"stars"}) needs a path fitted to data
  matrices. Each of \code{subsamples} subsamples draws \code{size[k]} rows
  of every group \eqn{k} without replacement and refits the path to them
  with the same grids (\code{tau} included), pairs, weights,
  \code{max_pass}, \code{tol}, \code{edge_tol} and \code{standardize}.
  At every grid point, \eqn{\theta_{k,ij}} is the fraction of subsamples whose final fit of group \eqn{k} has the
  edge \eqn{(i, j)} (by the \code{edge_tol} rule), and the instability is
  the mean of \eqn{2\theta(1 - \theta)} over the \eqn{p(p-1)/2} variable
  pairs and the \eqn{L} groups. The grid points are ordered from the most to
  the least penalised: \code{lambda1} from the largest to the smallest;
  among the points of one \code{lambda1}, \code{lambda2} from the largest
  to the smallest; among those of one \code{lambda1} and \code{lambda2},
  \code{tau} from the largest to the smallest (a larger \code{tau}
  releases fewer terms). For the default decreasing grids and one
  \code{tau} this is the grid order of \code{path$fits}. (Unlike the tie
  rule below, this order follows the levels alone, not the fitted edge
  counts.) Along that order the instability is replaced by its running
  maximum, which makes it monotone, and the last point whose
  running maximum is at most \code{beta} is chosen: the least penalised
  point before the fits become unstable. When even the first point exceeds
  \code{beta}, the first is chosen with a warning; the tie rule below
  does not apply, the warning on the ends of the grid does. The values of
  the selection are the running maxima; \code{instability} holds the
  instabilities themselves. On a path stored sparse the edge counts are
  kept only for the pairs that are an edge in some subsample (pairs that
  never are add nothing to the instability), so that no \eqn{p \times p}
  matrix is formed.

  The subsample fits run as futures through
  \code{future.apply::future_lapply} on the plan the user has set
  (\code{future::plan}), one future per subsample, and report one progress
  step per subsample through \pkg{progressr} (shown inside
  \code{progressr::with_progress} or with global handlers). Each future
  draws its rows from its own random-number stream
  (\code{future.seed = TRUE}) derived from the session's seed, so that
  after \code{set.seed} the result is the same under every plan and
  number of workers.

  For users of \pkg{huge}: with one group, a \code{lambda1} grid of twice
  \code{huge}'s \code{lambda} (this package's off-diagonal penalty counts
  each pair once) and the same subsample size, \code{beta} corresponds to
  \code{huge.select(criterion = "stars", stars.thresh = 2 * beta)}, since
  \code{huge}'s variability sums \eqn{\theta(1-\theta)} over both triangles
  of the frequency matrix, twice the mean of \eqn{2\theta(1-\theta)} used
  here and in the StARS paper. \code{huge} also penalises the diagonal and
  standardises every subsample.

  \emph{Ties} (all criteria but \code{"stars"}). Values within a relative \eqn{10^{-8}} of the smallest
  finite one count as tied, and of the tied points the sparsest is
  chosen: the fewest degrees of freedom, then the fewest edges over the
  groups, then the largest \code{lambda1}, \code{lambda2} and \code{tau}
  (the most strongly penalised fit), then the first in grid order.

  \emph{Ends of the grid.} When the chosen point lies on an end of an
  axis with more than one level, and levels beyond that end could give a
  different fit, \code{vorn_select} warns, for example \dQuote{EBIC chose
  the smallest lambda1 of the grid; extend the grid}. No warning is given
  for a level of 0 at the small end of \code{lambda1} or \code{lambda2},
  for the largest \code{lambda1} when the chosen fit has no edges, for the
  largest \code{lambda2} when every fused pair agrees to within
  \code{fused_tol}, for a negative smallest \code{tau} (everything is
  released already) or for a largest \code{tau} at which the final fit is
  its all-ones fit. The ends reported are kept in \code{selection$ends}.

  \emph{Choosing tau.} Give \code{\link{vorn_path}} several \code{tau}
  levels and every criterion chooses over them as over the penalty levels.
}
\value{
  The chosen \code{"vorn"} fit, with an extra component \code{selection}:
  a list with \code{criterion}, \code{gamma}, \code{folds},
  \code{values}, \code{loglik} and \code{df} over the grid (matrices with
  rows \code{lambda1} and columns \code{lambda2}, or with several
  \code{tau} levels arrays with \code{tau} as third dimension),
  \code{index} (the chosen \code{c(i, j)}, or \code{c(i, j, t)} with
  several \code{tau} levels), the grids \code{lambda1}, \code{lambda2}
  and \code{tau}, and \code{ends}. For \code{"stars"} it also holds
  \code{subsamples}, \code{beta}, \code{size} (per group),
  \code{instability} (shaped like \code{values}), \code{order} (the
  order above, as positions in \code{path$fits}) and \code{frequency}
  (each group's edge frequencies \eqn{\theta} at the chosen point, as
  symmetric matrices, sparse \code{dgCMatrix} ones on a sparse path); its \code{loglik} is the full data's.
  \code{plot(path, selection = ...)} draws the values; for \code{"stars"}
  the instabilities, their running maxima (dotted) and \code{beta}
  (dashed).
}
\seealso{\code{\link{vorn_path}}, \code{\link{plot.vorn_path}}}
\examples{
set.seed(1)
omega <- diag(6)
for (i in 1:5) omega[i, i + 1] <- omega[i + 1, i] <- 0.4
x <- lapply(1:2, function(k) matrix(rnorm(200 * 6), 200) \%*\% chol(solve(omega)))
# lambda2 = 0 (separate fits) ends the fusion grid: no level lies beyond it
path <- vorn_path(x, nlambda1 = 5, lambda2 = c(0.2, 0.05, 0), tau = 0.1)
best <- vorn_select(path, "bic")
best$selection$index
best$selection$values

if (requireNamespace("future.apply", quietly = TRUE)) {
  # future::plan(future::multisession, workers = 2) runs the subsamples
  # in parallel, with the same result.
  stable <- vorn_select(path, "stars", subsamples = 10)
  stable$selection$instability
  plot(path, selection = stable)
}
}
