\name{vorn_npn}
\alias{vorn_npn}
\title{Nonparanormal Transforms of the Groups' Data}
\description{
  Carries every variable of every group to normal scores through its
  empirical distribution function, shrunken or truncated, or returns each
  group's rank-based correlation matrix (the skeptic). Either makes the
  Gaussian fits apply to data whose variables are monotone transforms of a
  multivariate normal vector.
}
\usage{
vorn_npn(x, method = c("shrinkage", "truncation", "skeptic"), thresh = NULL,
         rank = c("kendall", "spearman"), threads = NULL)
}
\arguments{
  \item{x}{a numeric data matrix (rows observations) or a list of them, one
    per group as in \code{\link{vorn_fit}}. Data frames of numeric columns
    are accepted.}
  \item{method}{\code{"shrinkage"} (the default), \code{"truncation"} or
    \code{"skeptic"}.}
  \item{thresh}{for \code{"truncation"} only: the truncation level
    \eqn{\delta_n} in \eqn{(0, 0.5)}; \code{NULL} for the default below.}
  \item{rank}{for \code{"skeptic"} only: \code{"kendall"} (the default) or
    \code{"spearman"}, the rank correlation it transforms.}
  \item{threads}{threads of the library's work (the columns, or the pairs
    of columns, shared out); \code{NULL} for the package's default (see
    \code{\link{vorn_fit}}). The result is the same for any count.}
}
\details{
  Each group is transformed on its own. With \eqn{r_{ij}} the rank of
  \eqn{x_{ij}} within column \eqn{j} (ties get their average rank),
  \code{"shrinkage"} takes \eqn{\Phi^{-1}(r_{ij}/(n+1))} and
  \code{"truncation"} takes \eqn{\Phi^{-1}} of \eqn{r_{ij}/n} held in
  \eqn{[\delta_n, 1 - \delta_n]}, by default
  \eqn{\delta_n = 1/(4 n^{1/4}\sqrt{\pi\log n})}. Every column of scores is
  then divided by its standard deviation, so that the covariance of the
  transformed group is the correlation matrix of its scores. Without ties
  all columns have the same standard deviation and the result equals
  \code{huge::huge.npn} with the same method; with ties \code{huge.npn}
  divides every column by the first column's standard deviation instead.

  \code{"skeptic"} returns \eqn{\sin(\pi\hat\tau_{ij}/2)}, with
  \eqn{\hat\tau} Kendall's tau (\code{cor(method = "kendall")}, the tau-b
  that equals the plain tau without ties), exactly symmetric with unit
  diagonal, replaced, when it is not positive semi-definite, by the
  nearest positive semi-definite matrix in the Frobenius norm (its negative
  eigenvalues set to zero; the diagonal then exceeds one a little), which
  is what a covariance input must be. Pass it to
  \code{\link{vorn_fit}} or \code{\link{vorn_path}} with
  \code{covariance = TRUE}. With \code{rank = "spearman"} it returns
  \eqn{2\sin(\pi\hat\rho_{ij}/6)} with Spearman's rho instead, as
  \code{huge.npn}'s skeptic does.

  The library counts Kendall's tau in \eqn{O(n \log n)} operations per
  pair of variables (Knight's algorithm: the pairs sorted by one variable,
  the discordant ones counted by a merge sort of the other, ties of each
  and joint ties counted exactly) and forms tau-b from these counts as
  \code{cor(method = "kendall")} does from its \eqn{O(n^2)} sums, so the
  two agree bit for bit. Spearman's rho comes from the exact
  cross-products of the average ranks. The normal scores are R's
  \code{qnorm} of the possible average ranks, looked up per column.

  Only the ranks enter: an increasing map of any column leaves the result
  unchanged. \code{vorn_fit(x, transform = "npn")} and
  \code{vorn_path(x, transform = "npn")} apply \code{"shrinkage"} in the
  same call; a path fitted so keeps the transformed data, so that
  cross-validation and stability selection subsample the scores.
}
\value{
  For \code{"shrinkage"} and \code{"truncation"}, the transformed data in
  the shape of \code{x} (a matrix or a list with its names); for
  \code{"skeptic"}, one \eqn{p \times p} positive semi-definite matrix per
  group (the rank-based correlation, or the nearest such matrix to it).
}
\references{
  Liu, H., Lafferty, J. and Wasserman, L. (2009). The nonparanormal:
  semiparametric estimation of high dimensional undirected graphs.
  \emph{Journal of Machine Learning Research} 10, 2295--2328.

  Liu, H., Han, F., Yuan, M., Lafferty, J. and Wasserman, L. (2012).
  High-dimensional semiparametric Gaussian copula graphical models.
  \emph{The Annals of Statistics} 40, 2293--2326.
}
\seealso{\code{\link{vorn_fit}}, \code{\link{vorn_path}}}
\examples{
set.seed(1)
x <- lapply(1:2, function(k) exp(matrix(rnorm(100 * 5), 100)))
z <- vorn_npn(x)
round(apply(z[[1]], 2, sd), 12)
fit <- vorn_fit(x, 0.2, 0.05, tau = 0.05, transform = "npn")
r <- vorn_npn(x, "skeptic")
fit_r <- vorn_fit(r, 0.2, 0.05, tau = 0.05, covariance = TRUE)
}
