\name{Vorn-package}
\alias{Vorn-package}
\alias{Vorn}
\docType{package}
\title{Joint Estimation of Several Sparse Precision Matrices}
\description{
  Vorn estimates one Gaussian graphical model per group of observations,
  jointly. For groups \eqn{k = 1, \dots, L} with sample covariances
  \eqn{S_k} and weights \eqn{w_k} it minimises
  \deqn{\sum_k w_k \{\mathrm{tr}(S_k \Omega_k) - \log\det \Omega_k\}
    + \lambda_1 \sum_k w_k \sum_{i<j} |\omega_{k,ij}|
    + \lambda_2 \sum_{(a,b)} \sum_{i<j} |\omega_{a,ij} - \omega_{b,ij}|}
  over positive definite \eqn{\Omega_1, \dots, \Omega_L}, where the last sum
  runs over the fused pairs of groups, by block coordinate descent over
  columns. It then truncates both penalties at \code{tau}: every entry or
  pair difference larger than \code{tau} in magnitude is released from its
  penalty and the model is re-fitted, until nothing changes (at most 20
  passes).

  \code{\link{vorn_fit}} fits one setting of the levels,
  \code{\link{vorn_path}} a grid of them with warm starts, and
  \code{\link{vorn_screen}} tells from the covariances alone which variable
  pairs may have a nonzero entry.
}
\section{Scale of the levels}{
  The lasso level \eqn{\lambda_1} penalises each off-diagonal entry once per
  unordered pair \eqn{i<j}, and the fusion level \eqn{\lambda_2} each
  off-diagonal difference once per pair \eqn{i<j}; the diagonal is neither
  penalised nor fused. Packages that sum their penalties over all
  \eqn{i \ne j} count every pair twice, so their levels are half of
  Vorn's:
  \itemize{
    \item \pkg{glasso}: with one group, unit weight and \eqn{\lambda_2 = 0}
      the fit equals \code{glasso(S, rho = lambda1 / 2,
      penalize.diagonal = FALSE)} (on a seeded problem with
      \eqn{p = 8} the two agree to \eqn{2 \times 10^{-16}}; with
      \code{rho = lambda1} or a penalised diagonal they do not).
    \item \pkg{JGL} (fused penalty, \code{weights = "equal"},
      \code{penalize.diagonal = FALSE}): Vorn's \code{lambda1} and
      \code{lambda2} are twice JGL's \code{lambda1} and \code{lambda2},
      with \code{pairs = "complete"} and \code{weights = "equal"}. JGL's
      fusion penalty also covers the differences of the diagonal entries,
      which Vorn leaves free, so with \eqn{\lambda_2 > 0} the fits agree
      only where those differences are zero. Their \code{"sample.size"}
      weights are \eqn{n_k / \sum n_k} and leave the lasso unweighted;
      Vorn's are \eqn{n_k} over their mean and scale the lasso term as
      well.
  }
  With \code{standardize = TRUE} the levels apply to the correlation
  matrices, as in \pkg{huge}'s default.
}
\section{Choosing tau}{
  \code{tau} is on the scale of the precision entries: entries and pair
  differences larger than \code{tau} are released from their penalty and
  refitted without shrinkage, so set it near the smallest entry or
  difference you would call real (on correlations, with
  \code{standardize = TRUE}, a few hundredths is a common start), or give
  \code{\link{vorn_path}} several values and let \code{\link{vorn_select}}
  choose. \code{tau = Inf} gives the untruncated fit.
}
\keyword{package}
