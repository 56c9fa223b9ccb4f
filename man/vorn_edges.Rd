\name{vorn_edges}
\alias{vorn_edges}
\alias{vorn_partial_cor}
\alias{as_igraph}
\title{A Fit's Networks as Tables, Partial Correlations and Graphs}
\description{
  The edges of every group's network as one data frame, the partial
  correlations, and the networks as \pkg{igraph} graphs carrying the
  layout and colours of \code{\link{plot.vorn}}. Sparse precision
  matrices come from \code{coef(fit, sparse = TRUE)}
  (\code{\link{coef.vorn}}).
}
\usage{
vorn_edges(fit, type = c("final", "all-ones"))
vorn_partial_cor(fit, type = c("final", "all-ones"))
as_igraph(fit, type = c("final", "all-ones"), layout = NULL,
          shared_col = "grey25", specific_col = "firebrick", labels = NULL,
          drop_isolated = NULL)
}
\arguments{
  \item{fit}{a fit: from \code{\link{vorn_fit}}, \code{\link{vorn_select}}
    or a grid point of a path.}
  \item{type}{the final fit or the all-ones fit.}
  \item{layout}{a \eqn{p \times 2}{p x 2} matrix of vertex positions, or
    \code{NULL} for a Fruchterman-Reingold layout of the union of the
    groups' edges among the variables drawn, as \code{plot} computes it
    (random: set the seed for the same layout as a plot).}
  \item{shared_col, specific_col}{colours of the edges that every group
    has and of the others.}
  \item{labels}{vertex labels: \code{NULL} (the variable names when at
    most 40 variables are drawn, none otherwise), \code{NA} (none) or one
    per variable.}
  \item{drop_isolated}{leave out the variables without an edge in any
    group: \code{NULL} (the default) for \code{TRUE} when \eqn{p > 40}, as
    \code{plot} does.}
}
\details{
  An off-diagonal entry is an edge when it passes the fit's
  \code{edge_tol} rule (see \code{\link{vorn_fit}}), the same rule that
  gives the fit's edge sets, its plots and \code{coef(fit, sparse = TRUE)}.
  The partial correlation of variables \eqn{i} and \eqn{j} is
  \eqn{-\omega_{ij}/\sqrt{\omega_{ii}\omega_{jj}}}.
}
\value{
  \code{vorn_edges}: a data frame with one row per edge \eqn{i < j} of each
  group, ordered by group, then \eqn{i}, then \eqn{j}, and the columns
  \code{group} (its name), \code{from} and \code{to} (variable names),
  \code{weight} (the precision entry \eqn{\omega_{ij}}),
  \code{partial_cor} and \code{shared} (\code{TRUE} when every group has
  the edge).

  \code{vorn_partial_cor}: a named list of \eqn{p \times p}{p x p}
  matrices, 1 on the diagonal and 0 off the edges.

  \code{as_igraph}: a named list of undirected graphs, one per group,
  whose vertices are the variables drawn (all, or without the isolated
  ones), named by the variables, and carry \code{x}, \code{y}
  (the layout, also the graph attribute \code{layout}), \code{size},
  \code{color}, \code{label} and \code{label.cex}, and whose edges carry
  \code{omega} (the precision entry), \code{partial_cor}, \code{weight}
  (the absolute partial correlation: \pkg{igraph}'s algorithms expect
  positive weights), \code{shared} and \code{color}; the graph attribute
  \code{main} is the group's name. \code{plot(g)} draws a panel as
  \code{plot(fit)} does.
}
\seealso{\code{\link{vorn_fit}}, \code{\link{plot.vorn}}}
\examples{
set.seed(1)
omega <- diag(6)
for (i in 1:5) omega[i, i + 1] <- omega[i + 1, i] <- 0.4
x <- lapply(1:2, function(k) matrix(rnorm(150 * 6), 150) \%*\% chol(solve(omega)))
fit <- vorn_fit(x, 0.2, 0.05, tau = 0.05)
vorn_edges(fit)
round(vorn_partial_cor(fit)[[1]], 2)
if (requireNamespace("Matrix", quietly = TRUE)) coef(fit, sparse = TRUE)[[1]]
if (requireNamespace("igraph", quietly = TRUE)) {
  g <- as_igraph(fit)
  igraph::degree(g[[1]])
}
}
