\name{plot.vorn}
\alias{plot.vorn}
\alias{plot.vorn_path}
\title{Plot Fitted Networks and Selection Criteria}
\description{
  \code{plot} of a fit draws the groups' networks side by side with one
  shared layout, or their precision matrices as heat maps; \code{plot} of
  a path draws a selection criterion over the grid.
}
\usage{
\method{plot}{vorn}(x, type = c("graph", "heatmap"), fit = c("final", "all-ones"),
     layout = NULL, shared_col = "grey25", specific_col = "firebrick",
     labels = NULL, ...)

\method{plot}{vorn_path}(x, selection = NULL, criterion = "ebic", gamma = 0.5,
     folds = 5, ...)
}
\arguments{
  \item{x}{a fit from \code{\link{vorn_fit}} (or \code{\link{vorn_select}}),
    or a path from \code{\link{vorn_path}}.}
  \item{type}{\code{"graph"} (needs \pkg{igraph}) or \code{"heatmap"}.}
  \item{fit}{which fit to draw: the final or the all-ones fit.}
  \item{layout}{a \eqn{p \times 2}{p x 2} matrix of vertex positions;
    by default a force-directed layout of the union of the groups' edges,
    shared by all panels.}
  \item{shared_col, specific_col}{colours of the edges present in every
    group and of those present in some groups only.}
  \item{labels}{vertex labels; by default the variable names when
    \eqn{p \le 40}{p <= 40}, none otherwise.}
  \item{selection}{the result of \code{\link{vorn_select}} on this path, or
    its \code{selection} component; when \code{NULL} it is computed with
    \code{criterion}, \code{gamma} and \code{folds}.}
  \item{criterion, gamma, folds}{passed to \code{\link{vorn_select}}.}
  \item{...}{passed to the underlying plotting function.}
}
\details{
  The heat map shows the off-diagonal entries of each precision matrix on
  one diverging colour scale shared by the groups (the diagonal is left
  blank); it is meant for small \eqn{p}. Variables run from the top-left
  corner in their order.

  The path plot draws the criterion against \code{lambda1} (log scale), one
  line per \code{lambda2} level, and marks the chosen grid point; a path
  with one \code{lambda1} level is drawn against \code{lambda2}.
}
\value{
  \code{plot.vorn} with \code{type = "graph"} returns the layout
  invisibly, so that further plots can share it; \code{plot.vorn_path}
  returns the selection invisibly.
}
\examples{
set.seed(1)
x <- list(matrix(rnorm(300), 60, 5), matrix(rnorm(250), 50, 5))
fit <- vorn_fit(x, lambda1 = 0.1, lambda2 = 0.05, tau = 0.05)
file <- file.path(tempdir(), "vorn_networks.png")
png(file, width = 900, height = 350)
if (requireNamespace("igraph", quietly = TRUE)) plot(fit) else
  plot(fit, type = "heatmap")
dev.off()
file.size(file) > 0
unlink(file)
path <- vorn_path(x, nlambda1 = 4, nlambda2 = 2, tau = 0.05)
png(file)
plot(path, criterion = "bic")
dev.off()
unlink(file)
}
