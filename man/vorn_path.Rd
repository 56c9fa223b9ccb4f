\name{vorn_path}
\alias{vorn_path}
\alias{vorn_point}
\alias{[.vorn_path}
\alias{print.vorn_path}
\alias{summary.vorn_path}
\alias{print.summary.vorn_path}
\alias{coef.vorn_path}
\title{Fits over a Grid of Penalty Levels}
\description{
  Fits every combination of a \code{lambda1} grid (outer loop) with a
  \code{lambda2} grid (inner loop), each grid point warm-started from the
  all-ones fit of the grid point before it (the first of a row from the
  first of the row before), once for every level of a \code{tau} grid.
}
\usage{
vorn_path(x, lambda1 = NULL, lambda2 = NULL, nlambda1 = 10, nlambda2 = 5,
          lambda_min_ratio = 0.1, tau, pairs = "complete", weights = "equal",
          covariance = FALSE, max_pass = NULL, start = NULL, tol = 1e-5,
          parallel = FALSE, edge_tol = 1e-5, standardize = FALSE,
          transform = "none", split = NULL, threads = NULL, solver = "auto",
          exact_zeros = TRUE, sparse = NULL)

vorn_point(path, i, j = 1L, t = 1L)
\method{[}{vorn_path}(x, i, j, t)

\method{print}{vorn_path}(x, ...)
\method{summary}{vorn_path}(object, ...)
\method{coef}{vorn_path}(object, i, j = 1L, t = 1L, type = c("final", "all-ones"),
     sparse = FALSE, ...)
}
\arguments{
  \item{x}{the groups, as in \code{\link{vorn_fit}}; for the methods, a
    path.}
  \item{lambda1, lambda2}{the grids: vectors of levels \eqn{\ge 0}, or
    \code{NULL} for the default grids below.}
  \item{nlambda1, nlambda2}{lengths of the default grids.}
  \item{lambda_min_ratio}{smallest level of a default grid as a fraction of
    its largest, in (0, 1].}
  \item{tau}{one truncation threshold or several (a third grid axis),
    each as in \code{\link{vorn_fit}}, without repeats. Unsure which to
    take? Give a few levels around the size of the smallest entry you would
    call an edge (on correlations, with \code{standardize = TRUE}, for
    example \code{c(0.02, 0.05, 0.1, Inf)}) and let
    \code{\link{vorn_select}} choose; \code{Inf} includes the untruncated
    fit.}
  \item{pairs, weights, covariance, start, tol, edge_tol, standardize, transform}{as in \code{\link{vorn_fit}}; \code{start} is the
    start of the first grid point of every \code{tau} level.}
  \item{max_pass}{largest number of truncation passes per grid point
    (\code{0} makes every final fit its all-ones fit); \code{NULL}, the
    default, takes the library's default of 20, the limit of
    \code{\link{vorn_fit}}.}
  \item{parallel}{run the \code{lambda1} rows of the grid as futures
    through \pkg{future.apply}, on the workers of the plan the user has
    set (see Details).}
  \item{split}{split every grid point into the connected components of
    its own screening, as \code{\link{vorn_fit}} does, each component
    warm-started from the matching block of the previous grid point's
    all-ones fit: \code{NULL} (the default) whenever the split is exact,
    \code{FALSE} for the unsplit path (the same bits as before).}
  \item{sparse}{for \code{vorn_path}: \code{TRUE} stores the path
    sparse, \code{FALSE} dense; \code{NULL} (the default) sparse when
    \eqn{p > 2000} or, from \eqn{p = 100} on, the dense results (the
    final and all-ones fits and their inverses at every grid point) would
    take more than 1 GiB, and the package Matrix is installed. See Value.
    For \code{coef}: as in \code{\link{vorn_fit}}'s \code{coef}.}
  \item{threads}{threads of the library, as in \code{\link{vorn_fit}}.
    With more than one the grid points overlap: the all-ones fits run in
    grid order on the calling thread while the truncation passes of the
    points before run on the other threads; the result is the same bit for
    bit for any number of threads.}
  \item{solver}{the solver of groups solved on their own, as in
    \code{\link{vorn_fit}}; \code{"general"} gives the results of earlier
    versions.}
  \item{exact_zeros}{as in \code{\link{vorn_fit}}, at every grid point:
    \code{TRUE} (the default) solves every point to \code{tol} and returns
    matrices with exact zeros where they have no edge (\code{edge_tol}),
    their inverses as \code{sigma}; each point is warm-started from the
    matrices returned for the point before it. A grid point is then, bit
    for bit, \code{vorn_fit} at its levels with \code{start} the path's
    point before it (see Details). \code{FALSE} returns the solver's own
    iterates at its fixed tolerances, the exported path routine's results
    (with \code{solver = "general"}, whatever \code{solver} says).}
  \item{path, object}{a path returned by \code{vorn_path}.}
  \item{i, j, t}{indices into the \code{lambda1}, \code{lambda2} and
    \code{tau} grids.}
  \item{type}{which fit \code{coef} returns.}
  \item{...}{ignored.}
}
\details{
  Default \code{lambda1} grid: \code{nlambda1} levels from
  \eqn{\lambda_{1,\max} = 2 \max_k \max_{i<j} |s_{k,ij}|} down to
  \code{lambda_min_ratio} times it, evenly spaced on the log scale. From the
  identity start an off-diagonal entry of group \eqn{k} stays zero in the
  all-ones fit while \eqn{2|s_{k,ij}| \le \lambda_1}, whatever
  \code{lambda2} and the weights, so the first grid row has empty graphs;
  with \code{lambda2 = 0} it is the smallest such level.

  Default \code{lambda2} grid: \code{nlambda2} levels from
  \eqn{\lambda_{2,\max} = \max_{(a,b)} \max_{i<j} |w_a s_{a,ij} - w_b s_{b,ij}|}
  over the fused pairs down to \code{lambda_min_ratio} times it, log-spaced.
  For two groups with equal variances, fusion above this level makes every
  pair difference vanish; with more groups fusion is stronger, so it is an
  upper end of the useful range. Without fused pairs the grid is the single
  level 0. Pass \code{lambda2 = 0} (or a grid containing 0) to include
  separate estimation.

  The levels are on the scale of \code{\link{vorn_fit}}: twice
  \pkg{glasso}'s \code{rho} and \pkg{JGL}'s \code{lambda1} and
  \code{lambda2}, since the penalties count each variable pair once and
  leave the diagonal free (see \code{\link{Vorn-package}}).

  \emph{Several tau levels.} The all-ones fits do not depend on
  \code{tau}, the truncation passes do. Each grid point's all-ones fit is
  computed once, from \code{start} as the path's first point, and its
  truncation passes run once per \code{tau} level from it; grid point
  \code{(i, j, t)} equals point \code{(i, j)} of the path fitted with
  \code{tau[t]} alone, bit for bit. Each further \code{tau} level costs
  its truncation passes only. The early stop of the default grid (see
  below) is decided at the first \code{tau} level; every level keeps the
  same rows.

  Both grids are used in the order given; the defaults decrease, so that
  the warm starts move from sparse to dense fits. Grid point \code{(i, j)}
  starts from the all-ones fit of \code{(i, j - 1)}, or of
  \code{(i - 1, 1)} when \code{j = 1}, so that with several threads the
  rows' fits run side by side, each row one point behind the row before.
  (The exported routine \code{matrix_grouping_path} starts \code{(i, 1)}
  from \code{(i - 1, nlambda2)}; the two fit the same problems to the same
  tolerance from different starts.) With the default
  \code{exact_zeros = TRUE} a point equals
  \code{vorn_fit(x, lambda1[i], lambda2[j], tau, start = path[i, j - 1])}
  (or \code{start = path[i - 1, 1]}) with the path's other settings, bit
  for bit, and the first point \code{vorn_fit} from \code{start}. The
  result is the same for any number of threads and whichever thread
  fitted which point.

  \emph{Rows, parallel runs and progress.} The grid is fitted in one
  native call, row \eqn{i} starting from the all-ones fit of
  \code{(i - 1, 1)}. With \code{parallel = TRUE} the rows run as futures
  (\code{future.apply::future_lapply}) on whatever
  \code{future::plan()} the user has chosen: \code{multisession} for
  local cores, \code{cluster} or \pkg{future.batchtools} for a cluster.
  Every row then starts from \code{start} (the identity by default)
  instead of from the previous row, and warm-starts within itself. Only
  the first grid point of each row \eqn{i > 1} therefore differs from
  the sequential path (to within the fit's tolerance, when the problem has
  one optimum), and through it the rest of that row; every row equals a
  sequential path over that row alone, bit for bit. Each finished row is
  reported through \pkg{progressr} when it is installed; this is silent
  unless the user asks, with \code{progressr::with_progress()} or
  \code{progressr::handlers(global = TRUE)}.

  Besides the limits of \code{\link{vorn_fit}},
  \eqn{N_2 L p^2} and \eqn{N_1 N_2 L p^2} must not exceed
  \code{.Machine$integer.max}.
}
\section{Where the default grid ends}{
  The fits get denser, and dearer, as \code{lambda1} falls, while the
  data can tell only so many edges from none: the lasso recovers the
  \eqn{d} neighbours of a variable among the other \eqn{p - 1} from
  \eqn{n} observations only when \eqn{n > 2 d \log(p - 1 - d)}{n > 2 d log(p - 1 - d)}, and fails
  below (the sharp threshold of Wainwright, 2009). The default
  \code{lambda1} grid therefore stops, with a message, at the first grid
  point whose final fit has more edges, summed over the groups, than
  \eqn{p d_n / 2} per group, \eqn{d_n} the largest \eqn{d} up to which
  the threshold holds for \eqn{n} observations; the rows before it are
  kept (the first row always). A path stored sparse fits its rows a few
  at a time; once a fit of a row has more than half that many edges, it
  fits the next row's last point (its densest) first, from a fit of the
  row before (its last point for a path from covariances, its first for
  a path from data, so that this fit can run beside that row's), and stops the grid
  there when that fit is above the cap, without fitting the row's other
  points. With fused pairs a neighbourhood the groups
  share is estimated from all their observations, so \eqn{n} is then the
  observations of all groups; without, each group's own. Two groups of 100
  observations and 200 variables, fused, support \eqn{d_n = 19} neighbours,
  1,900 edges per group; three periods of about 419 trading days of 452
  stocks, fused along the chain, \eqn{d_n = 107}. A sparse split path of
  data (see \code{sparse}) also places the lower end of its default
  \code{lambda1} grid where every point can be fitted: when the screening
  at the grid's smallest levels joins more than 500 variables in one
  component (each component is fitted as one dense block on one thread,
  and one that large would take longer than the rest of the grid), the
  \code{nlambda1} levels run instead from the same top, evenly spaced on
  the log scale, down to just above (within a factor \eqn{1 + 2^{-10}}) the
  smallest level at which no component of the screening at the smallest
  \code{lambda2} is that large, with a message. That level is found from
  the entries the path's one screening keeps (components only split as the
  levels grow), and the points are those of the same levels given. This
  cap holds by default above 2000 variables only: at or below that size
  the whole problem is at worst one block of a dense fit's size, and the
  grid ends by the edge rule alone. \code{options(vorn.max_component = m)}
  sets a cap of \code{m} at every size. The
  rules apply to data input only; a grid
  given in \code{lambda1} is fitted in full. Under
  \code{progressr::with_progress()} the path reports each grid point it
  keeps, with its levels, as it is fitted; a path from data, whose rows
  after the first are fitted side by side in one native call, reports
  those in grid order, each once it and the points before it are done.

  The grid points kept are exactly those of the uncut grid (the same
  levels and warm starts), so a selection on the cut grid differs only
  when the uncut grid's choice lies beyond the cut. On seeded problems
  (two or three groups of 30 to 100 observations, 50 to 200 variables,
  chains and dense weak truths) EBIC, cross-validation and StARS chose the
  same point on both; BIC did too, except on 30 observations of 50
  variables, where it chose a graph denser than the rule allows, as it
  tends to when variables outnumber observations (the reason for EBIC,
  the default of \code{\link{vorn_select}}). Counting only each group's
  own observations for a fused grid would end it earlier, and there it
  cut off the points that BIC, cross-validation and StARS chose on chains
  (30 to 100 observations of 50 to 200 variables) and on a dense weak
  truth (100 observations of 200 variables); the grid therefore counts
  the observations of all groups.
}
\references{
  Wainwright, M. J. (2009). Sharp thresholds for high-dimensional and
  noisy sparsity recovery using \eqn{\ell_1}-constrained quadratic
  programming (Lasso). \emph{IEEE Transactions on Information Theory},
  55(5), 2183--2202.
}
\value{
  An object of class \code{"vorn_path"}, a list with \code{fits} (one
  \code{"vorn"} fit per grid point: \code{tau} outermost, then
  \code{lambda1}, then \code{lambda2}), the grids \code{lambda1},
  \code{lambda2} and \code{tau}, \code{convergence} (a data frame of the
  levels, sweeps, passes, limit, components, solver, \code{pass_end} and
  \code{settled_refits} (see \code{\link{vorn_fit}}) of every grid point, in
  the order of \code{fits}), \code{edges} (the total number of edges
  of the final fits: a matrix with rows \code{lambda1} and columns
  \code{lambda2}, or with several \code{tau} levels an array with
  \code{tau} as third dimension) and the settings used.
  \code{x[i, j, t]} and \code{vorn_point(x, i, j, t)} return grid point
  \code{(i, j, t)} as a \code{"vorn"} fit.

  A path stored sparse (\code{sparse}) keeps at every grid point the
  final and all-ones precision matrices as \code{Matrix::dgCMatrix}
  (their nonzero entries, as in \code{\link{vorn_fit}}) and no inverses:
  \code{sigma} and \code{sigma_l1} of its points are \code{NULL}. The
  grid is then fitted a few \code{lambda1} rows per native call (as many
  as keep their dense matrices within 1 GiB, at least one; their chains
  run side by side on the threads), each row warm-started from the
  all-ones fit of the previous row's first point, so that only those rows'
  dense matrices exist at a time; the fits are those of the dense path bit
  for bit. No criterion needs the inverses: the
  log-likelihoods of \code{\link{vorn_select}} take \eqn{\log\det\Omega}
  block by block over the components of each precision matrix and
  \eqn{\mathrm{tr}(S\Omega)} over its entries, and cross-validation and
  StARS refit sparse paths. The fit \code{vorn_select} returns has its
  inverses, formed block by block (one Cholesky factor per component).

  A sparse split path of data matrices from the identity start that runs
  in the calling process (\code{parallel = FALSE}) is fitted from the data
  without forming any \eqn{p \times p}{p x p} matrix: the data are
  screened once, tile by tile, at the smallest levels of the grid (the
  pairs that pass there include those of every larger level; a default
  grid's largest levels come from a first pass over the tiles), every grid
  point's components are read from that list, and each component's
  covariance blocks are formed from the data's own columns. The warm
  starts are those above, each component's start cut from the blocks of
  the fit it starts from. The points agree with the dense path's to
  rounding (the covariance entries are summed in another order, and exact
  zeros are given block by block), or to the fit's tolerance where the
  dense path fits 256 or more variables at once that fall into several
  components: sweeps of that size are extrapolated from their last few
  results, one step for the whole matrix, while the path from data fits
  each component on its own; \code{covs} then holds each group's
  centred data, from which the criteria read the covariance entries they
  need. Otherwise the groups' covariance matrices (\code{covs}) are kept
  dense for the criteria, and the sparse path's fits are the dense path's
  bit for bit.

  \code{print} shows the grid, one row per grid point with its indices
  and levels (\code{t} and \code{tau} only with several \code{tau}
  levels), the edges of every group's final fit and the edges shared by
  all groups, and a line on convergence. \code{summary} returns that
  table, with the sweeps, passes and limit of every grid point, in
  \code{table} and prints it with the call and the three grids.
}
\seealso{\code{\link{vorn_fit}}}
\examples{
set.seed(1)
x <- list(matrix(rnorm(200), 40, 5), matrix(rnorm(150), 30, 5))
path <- vorn_path(x, nlambda1 = 4, nlambda2 = 2, tau = 0.05)
path
summary(path)
path[3, 1]
# tau as a third axis, chosen with the levels; these variables are
# independent, and the criterion takes the smallest tau, with a warning
# that the grid could go further
taus <- vorn_path(x, nlambda1 = 3, nlambda2 = 2, tau = c(0.02, 0.1, Inf))
vorn_select(taus, "bic")$selection$index
}
