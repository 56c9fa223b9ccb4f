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
  unordered pair \eqn{i<j}. With one group, unit weight and
  \eqn{\lambda_2 = 0} the fit therefore equals the graphical lasso with
  \code{rho = lambda1 / 2} applied to every off-diagonal entry of the full
  matrix (\code{glasso(S, rho = lambda1 / 2, penalize.diagonal = FALSE)}).
}
\keyword{package}
