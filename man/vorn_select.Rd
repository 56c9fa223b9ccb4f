\name{vorn_select}
\alias{vorn_select}
\title{Choose a Grid Point of a Path}
\description{
  Scores every grid point of a path by an information criterion or by
  cross-validated held-out log-likelihood and returns the best fit.
}
\usage{
vorn_select(path, criterion = c("ebic", "bic", "aic", "cv"), gamma = 0.5,
            folds = 5, n = NULL, fused_tol = 1e-6)
}
\arguments{
  \item{path}{a path returned by \code{\link{vorn_path}}.}
  \item{criterion}{\code{"ebic"} (the default), \code{"bic"}, \code{"aic"}
    or \code{"cv"}.}
  \item{gamma}{the extended BIC's parameter, \eqn{\ge 0}
    (\code{gamma = 0} gives the BIC).}
  \item{folds}{number of folds for \code{"cv"}, at least 2.}
  \item{n}{the groups' sample sizes, needed for the information criteria
    when the path was fitted to covariance matrices.}
  \item{fused_tol}{entries of different groups closer than
    \code{fused_tol} times the largest diagonal entry count as one
    parameter (see Details). One finite number \eqn{\ge 0}.}
}
\details{
  Every criterion is computed from the final fits and is on the deviance
  scale, so that smaller is better. The log-likelihood of grid point
  \eqn{g} is
  \deqn{\ell = \sum_k \frac{n_k}{2} \left(\log\det\Omega_k -
    \mathrm{tr}(S_k \Omega_k)\right),}{l = sum_k n_k / 2 (log det Omega_k - tr(S_k Omega_k)),}
  without the constant \eqn{-n_k p \log(2\pi)/2}; it is \code{-Inf} when a
  matrix is not positive definite.

  The degrees of freedom \eqn{d} are the number of distinct nonzero
  off-diagonal parameters: for each variable pair \eqn{i < j} the nonzero
  entries \eqn{\omega_{k,ij}} of the \eqn{L} groups are sorted, and an
  entry counts unless it exceeds the next smaller nonzero entry at that
  position by at most \code{fused_tol} times the largest diagonal entry of
  all the groups' matrices. Entries fused by the penalty, which the solver
  makes equal only to within its tolerance, thus count once; an entry is
  nonzero when it is not exactly 0. The diagonal (\eqn{Lp} parameters on
  every grid point) is not counted, which does not change the choice.

  With \eqn{N = \sum_k n_k}: AIC \eqn{= -2\ell + 2d}, BIC
  \eqn{= -2\ell + d \log N}, EBIC \eqn{= -2\ell + d(\log N + 4\gamma\log p)}.

  \code{"cv"} needs a path fitted to data matrices. The rows of each group
  are split at random (\code{sample}; set the seed for a reproducible
  split) into \code{folds} folds of nearly equal size; for each fold the
  path is refitted, with the same grids, \code{tau}, pairs, weights,
  \code{max_pass}, \code{tol} and \code{parallel}, to the other folds, and
  the held-out log-likelihood of each grid point is computed with the
  held-out covariance about the training means (divisor the held-out
  size). The value is \eqn{-2} times the held-out log-likelihood summed
  over the folds.

  Ties go to the first grid point in grid order (the sparsest, for the
  default decreasing grids).
}
\value{
  The chosen \code{"vorn"} fit, with an extra component \code{selection}:
  a list with \code{criterion}, \code{gamma}, \code{folds}, the matrices
  \code{values}, \code{loglik} and \code{df} over the grid (rows
  \code{lambda1}, columns \code{lambda2}), \code{index} (the chosen
  \code{c(i, j)}) and the grids. \code{plot(path, selection = ...)} draws
  the values.
}
\seealso{\code{\link{vorn_path}}, \code{\link{plot.vorn_path}}}
\examples{
set.seed(1)
omega <- diag(6)
for (i in 1:5) omega[i, i + 1] <- omega[i + 1, i] <- 0.4
x <- lapply(1:2, function(k) matrix(rnorm(200 * 6), 200) \%*\% chol(solve(omega)))
path <- vorn_path(x, nlambda1 = 5, nlambda2 = 2, tau = 0.1)
best <- vorn_select(path, "bic")
best$selection$index
best$selection$values
}
