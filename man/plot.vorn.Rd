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
     labels = NULL, value = c("partial", "precision"), clip = 0.99,
     drop_isolated = NULL, ...)

\method{plot}{vorn_path}(x, selection = NULL, criterion = "ebic", gamma = 0.5,
     folds = 5, ...)
}
\arguments{
  \item{x}{a fit from \code{\link{vorn_fit}} (or \code{\link{vorn_select}}),
    or a path from \code{\link{vorn_path}}.}
  \item{type}{\code{"graph"} (needs \pkg{igraph}) or \code{"heatmap"}.}
  \item{fit}{which fit to draw: the final or the all-ones fit.}
  \item{layout}{a \eqn{p \times 2}{p x 2} matrix of vertex positions
    (finite for the variables drawn); by default a force-directed layout of
    the union of the groups' edges, shared by all panels, with \code{NA}
    rows for variables left out.}
  \item{shared_col, specific_col}{colours of the edges present in every
    group and of those present in some groups only.}
  \item{labels}{which vertices are labelled: \code{NULL} (the default)
    the best connected (by degree over the groups), as many as fit without
    overlapping; \code{NA} or \code{FALSE} none; \code{TRUE} all; a whole
    number \code{k} the \code{k} best connected (those that fit); names of
    variables those variables; or one label text per variable, used in
    place of the names for the best connected.}
  \item{value}{what the heat map shows: \code{"partial"}, the partial
    correlations \eqn{-\omega_{ij}/\sqrt{\omega_{ii}\omega_{jj}}}, or
    \code{"precision"}, the entries themselves.}
  \item{clip}{the heat map's symmetric colour scale ends at this quantile
    of the nonzero off-diagonal magnitudes over all groups (a number in
    (0, 1]; \code{1} uses the largest); larger entries take the end
    colours.}
  \item{drop_isolated}{leave out the variables without an edge in any
    group: \code{TRUE}, \code{FALSE} or \code{NULL} (the default) for
    \code{TRUE} when \eqn{p > 40}.}
  \item{selection}{the result of \code{\link{vorn_select}} on this path, or
    its \code{selection} component; when \code{NULL} it is computed with
    \code{criterion}, \code{gamma} and \code{folds}.}
  \item{criterion, gamma, folds}{passed to \code{\link{vorn_select}}.}
  \item{...}{for the heat map and the path plot, passed to
    \code{image} and \code{matplot}; ignored by the network plot.}
}
\details{
  The network plot draws the groups on one layout, one panel each,
  arranged on the grid that makes the panels largest on the device, edges
  present in every group in \code{shared_col} (drawn first) and the others
  in \code{specific_col}, wider the larger their partial correlation, with
  one legend below all panels. Nodes grow with their degree. A panel with
  more edges than its area can show (about one per 0.09 square inches)
  draws the strongest and the legend says so; it also says how many
  variables without edges were left out.

  The heat map shows the off-diagonal entries (partial correlations by
  default) of each precision matrix on one diverging colour scale shared
  by the groups, with a colour key at the right; the diagonal is left
  blank. The scale is symmetric about zero and ends at the \code{clip}
  quantile of the magnitudes, so that one large entry (a variable on a
  small scale, say) cannot wash out the others; the key says where it is
  clipped. Variables run from the top-left corner in their order; up to
  100 variables the axes carry their names (every second or third when
  not all fit at a readable size), beyond that tick marks at variable
  numbers. Panels are square and arranged to be as large as the device
  allows.

  The path plot draws the criterion against \code{lambda1} (log scale), one
  line per \code{lambda2} level with their legend in the right margin,
  and marks the chosen grid point; a path
  with one \code{lambda1} level is drawn against \code{lambda2}. With
  several \code{tau} levels it shows the criterion at the chosen one.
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
png(file, width = 900, height = 350)
plot(fit, type = "heatmap")
dev.off()
unlink(file)
path <- vorn_path(x, nlambda1 = 4, nlambda2 = 2, tau = 0.05)
png(file)
suppressWarnings(plot(path, criterion = "bic"))
dev.off()
unlink(file)
}
