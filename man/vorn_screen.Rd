\name{vorn_screen}
\alias{vorn_screen}
\alias{print.vorn_screen}
\title{Screen Variable Pairs from the Covariances}
\description{
  Marks, from the sample covariances alone, the variable pairs whose entry
  may be nonzero in the all-ones fit at the given levels, and splits the
  variables into the connected components of the marked pairs.
}
\usage{
vorn_screen(x, lambda1, lambda2, rule = c("subset", "sorted"),
            weights = "equal", covariance = FALSE, standardize = FALSE)

\method{print}{vorn_screen}(x, ...)
}
\arguments{
  \item{x}{the groups, as in \code{\link{vorn_fit}}; for \code{print}, a
    screening.}
  \item{lambda1, lambda2}{the levels of the fit being screened (one number
    \eqn{\ge 0} each), on the scale of \code{\link{vorn_fit}}.}
  \item{rule}{\code{"subset"}: an entry is kept when some non-empty set
    \eqn{G} of groups has
    \eqn{|\sum_{k \in G} w_k s_{k,ij}| > |G|(L - |G|)\lambda_2/2 + \lambda_1/2 \sum_{k\in G} w_k};
    \code{"sorted"}: when some set has a mean weighted covariance larger in
    magnitude than \eqn{\lambda_1/2 + (L - |G|)\lambda_2/2}. Matched
    with \code{match.arg}.}
  \item{weights, covariance, standardize}{as in \code{\link{vorn_fit}}
    (screen with the same \code{standardize} as the fit).}
  \item{...}{ignored.}
}
\details{
  The rules treat every two groups as a fused pair (\code{pairs =
  "complete"}). They take their levels on twice the fit's scale, so this
  function passes half of \code{lambda1} and \code{lambda2}. With unit
  weights, a variable pair in different components is zero in the all-ones
  fit, and each component can be fitted on its own.
}
\value{
  An object of class \code{"vorn_screen"}: \code{keep}, the symmetric
  logical \eqn{p \times p} matrix of the pairs that may be nonzero (its
  diagonal marks variables whose variances pass the test),
  \code{components}, the component of each variable (numbered in the order
  of their first variable), \code{ncomponents}, and the settings used.
}
\seealso{\code{\link{vorn_fit}}}
\examples{
set.seed(1)
x <- list(matrix(rnorm(200), 40, 5), matrix(rnorm(150), 30, 5))
scr <- vorn_screen(x, lambda1 = 0.3, lambda2 = 0.1)
scr
scr$components
}
