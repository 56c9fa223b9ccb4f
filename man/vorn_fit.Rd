\name{vorn_fit}
\alias{vorn_fit}
\alias{print.vorn}
\alias{summary.vorn}
\alias{print.summary.vorn}
\alias{coef.vorn}
\title{Fit Several Sparse Precision Matrices Jointly}
\description{
  Fits one precision matrix per group with lasso and pairwise fusion
  penalties, first with every penalty term active (the \emph{all-ones}
  fit) and then with the penalties truncated at \code{tau} (the
  \emph{final} fit).
}
\usage{
vorn_fit(x, lambda1, lambda2, tau, pairs = "complete", weights = "equal",
         covariance = FALSE, start = NULL, tol = 1e-5, split = NULL,
         edge_tol = 1e-5, standardize = FALSE, transform = "none",
         threads = NULL, exact_zeros = TRUE, solver = "auto", sparse = NULL)

\method{print}{vorn}(x, ...)
\method{summary}{vorn}(object, fused_tol = 1e-6, ...)
\method{coef}{vorn}(object, type = c("final", "all-ones"), sparse = FALSE, ...)
}
\arguments{
  \item{x}{a list with one numeric data matrix per group (rows are
    observations, columns the same variables in every group), or, with
    \code{covariance = TRUE}, a list of symmetric covariance matrices. Data
    frames of numeric columns are accepted. For \code{print}, a fit.}
  \item{lambda1}{lasso level, one number \eqn{\ge 0}; see
    \code{\link{Vorn-package}} for its scale.}
  \item{lambda2}{fusion level, one number \eqn{\ge 0}. Both levels are
    twice \pkg{glasso}'s \code{rho} and \pkg{JGL}'s
    \code{lambda1}/\code{lambda2} (see \code{\link{Vorn-package}}).}
  \item{tau}{truncation threshold, one number (not \code{NA}). Entries and
    pair differences larger than \code{tau} in magnitude are released from
    their penalty. \code{tau = Inf} releases nothing (the final fit is the
    all-ones fit); a negative \code{tau} releases everything. Choose it
    near the smallest entry you would call a real edge, or give
    \code{\link{vorn_path}} several values and let
    \code{\link{vorn_select}} choose (see \code{\link{Vorn-package}}).}
  \item{pairs}{the pairs of groups under the fusion penalty:
    \code{"complete"} (every two groups), \code{"chain"} (groups
    \eqn{k} and \eqn{k+1}) or a two-column matrix of 1-based group indices,
    one pair per row, without self-pairs or repeated pairs. A matrix with no
    rows fits the groups with the lasso penalty only.}
  \item{weights}{the group weights: \code{"equal"} (all 1),
    \code{"sample.size"} (\eqn{n_k} divided by the mean of the \eqn{n_k},
    so that equal sample sizes give weights 1; needs data matrices) or a
    vector of \eqn{L} positive numbers.}
  \item{covariance}{\code{TRUE} when \code{x} holds covariance matrices.}
  \item{start}{the starting pair: \code{NULL} (the identity for every
    precision matrix and its inverse), a fit returned by \code{vorn_fit}
    (its all-ones fit, the warm start that \code{\link{vorn_path}} uses), or
    a list with component \code{omega} (a list of \eqn{L} positive definite
    matrices) and optionally \code{sigma} (their inverses; computed with
    \code{solve} when absent).}
  \item{tol}{tolerance of the column sweeps: sweeps stop once the summed
    absolute change of all precision matrices, relative to their summed
    absolute values, falls below \code{tol} (at most 100 sweeps).}
  \item{split}{fit the connected components of the screening separately
    (see Details): \code{TRUE}, \code{FALSE}, or \code{NULL} (the
    default) for \code{TRUE} whenever the split is exact, that is with
    every pair of groups fused and \code{tau >= 0}.
    \code{split = TRUE} where the split would not be exact is an error.
    The screening, the components' fits and the assembly run in one call
    of the library, the components concurrently (largest first).}
  \item{threads}{the most threads the library may use: the components of
    a split fit and the per-group bookkeeping of each column run
    concurrently. It is an upper limit, not a demand: a fit shares a
    column's bookkeeping only from 300 variables on, only while sharing
    is measured to be faster than the calling thread alone, and only with
    as many threads as there are cores that other processes leave free at
    that moment (none on a machine whose cores are all busy), so a fit on
    a small problem or a loaded machine runs as on one thread. The result
    is the same, bit for bit, for any number. \code{NULL} (the default)
    takes \code{getOption("vorn.threads")}, else
    \code{parallelly::availableCores()} (which honours \code{mc.cores},
    cluster allocations and R CMD check's limit, and is 1 inside a
    future's worker), else 1.}
  \item{object}{a fit returned by \code{vorn_fit}.}
  \item{edge_tol}{an off-diagonal entry counts as an edge when
    \eqn{|\omega_{ij}| > } \code{edge_tol} \eqn{\sqrt{\omega_{ii}\omega_{jj}}}
    (the scale of a partial correlation). Where the penalties hold an entry
    at zero, the fused solver can leave a residue of the order of its
    split residual rather than an exact zero; \code{edge_tol = 0} counts
    every nonzero entry. With \code{exact_zeros = TRUE} the returned
    matrices hold exact zeros where they have no edge.}
  \item{exact_zeros}{\code{TRUE} (the default) sets every off-diagonal
    entry of \code{omega} and \code{omega_l1} that is no edge
    (\code{edge_tol}) to an exact zero and returns as \code{sigma} and
    \code{sigma_l1} the inverses of the matrices so changed (a graph whose
    changed matrix would not be positive definite is returned as
    computed). The edges are the nonzero entries then. An entry the
    optimum holds at a nonzero value below \code{edge_tol} is lost with
    it, so a tight \code{tol} wants a small \code{edge_tol} as well.
    With \code{TRUE} the column solves also run to tolerances that
    follow \code{tol}, so that the optimality of the result follows
    \code{tol} down to about 1e-8 (their fixed tolerances hold fused fits
    near 1e-5 whatever \code{tol} is); each column's solve then starts
    from that column's multipliers of the sweep before, and the early
    sweeps, far from the optimum, solve more loosely than the last ones.
    \code{FALSE} returns the solver's
    own iterate at its fixed tolerances: the bits of the exported routine
    \code{matrix_grouping} (always by the general solver, whatever
    \code{solver} says).}
  \item{solver}{\code{"auto"} (the default) fits groups that are solved
    on their own (one group, or no fusion term active: \code{lambda2 = 0},
    no pairs, or every fusion released by the truncation) by the
    covariance lasso: it keeps only each group's covariance estimate and
    solves, for each column, a lasso over the other variables with it (as
    glasso does, the diagonal not penalised), then forms the precision
    matrix from the coefficients and its inverse. It reaches the same
    optimum to the tolerance, many times faster per sweep, but not the
    same bits. \code{"general"} uses the general column sweep of every
    fused fit always: the results of earlier versions. Which one ran is
    \code{convergence$solver}.}
  \item{fused_tol}{\code{summary} counts an entry as differing between the
    two groups of a pair when the difference exceeds \code{fused_tol} times
    the largest diagonal entry of the two matrices; the solver makes fused
    entries equal only to within its tolerance. One finite number
    \eqn{\ge 0}, as in \code{\link{vorn_select}}.}
  \item{transform}{\code{"none"} or \code{"npn"}: replace every group's
    data by its shrunken normal scores, \code{\link{vorn_npn}(x)}, before
    the covariances are formed (the nonparanormal). Needs data matrices.}
  \item{type}{which fit \code{coef} returns.}
  \item{sparse}{for \code{vorn_fit}: \code{TRUE} stores the results
    sparse (see Value), \code{FALSE} dense; \code{NULL} (the default)
    stores them sparse when \eqn{p > 2000} or, from \eqn{p = 100} on, the
    four dense stacks would take more than 1 GiB, and the package Matrix
    is installed. A sparse
    split fit (\code{split}) of data matrices from the identity start is
    made from the data themselves: the screening forms the covariance
    entries in tiles and keeps only those that pass, each component's
    block is formed from its columns, and no \eqn{p \times p} matrix is
    held at any point; it agrees with the dense fit to rounding (bit for
    bit where the BLAS sums the cross-products in the same order). For
    \code{coef}: \code{TRUE} returns \code{Matrix::dgCMatrix} matrices
    that keep the diagonal and the off-diagonal entries counted as edges
    (\code{edge_tol}); needs the package Matrix.}
  \item{standardize}{\code{TRUE} fits the groups' correlation matrices
    instead of their covariances (as \pkg{huge} does by default); the
    precision matrices are then those of the standardised variables.}
  \item{...}{ignored.}
}
\details{
  With data matrices, each group's columns are centred and its covariance
  is formed with divisor \eqn{n_k}, as \code{glasso} users expect; with
  \code{standardize = TRUE} each covariance (given or formed) is scaled
  to its correlation matrix.

  \emph{Block splitting.} With every pair of groups fused, the subset-sum
  screening (\code{\link{vorn_screen}}, \code{rule = "subset"}) at the
  fit's levels marks every variable pair whose all-ones entry can be
  nonzero in some group. Across two connected components of the marked
  pairs every entry of the all-ones fit is zero; these entries stay
  penalised in the truncation passes (\eqn{|0| \le \tau}), and the
  optimality conditions of a block-diagonal fit do not involve the
  penalties inside the blocks, so the final fit is block-diagonal as well.
  \code{split} therefore fits each component of two or more variables on
  its own and gives a single variable its closed form
  \eqn{\omega = 1/s}, \eqn{\sigma = s} in both fits (its diagonal
  indicator is released when \eqn{|\omega| > \tau}, which does not
  influence the fit, since the diagonal is never penalised). The cost
  then follows the component sizes instead of \eqn{p^3}. The result agrees
  with the unsplit fit to the fit's tolerance, not bit for bit: the two
  stop their sweeps on the change of different stacks, and the unsplit fit
  leaves residues of the order of the tolerance in entries between
  components. When the screening leaves one component the ordinary fit is
  made. The components are returned in \code{components}.

  Every argument is checked before the library is called; a bad argument
  stops with a message that names it, and a failed call returns nothing.
  A covariance input (\code{covariance = TRUE}) must be positive
  semi-definite. With \code{lambda1 = 0} and a group of fewer observations
  than variables the estimate does not exist, and a warning says so.

  \emph{Truncation passes.} Each pass updates the indicators from the
  current fit (a term is released when its magnitude exceeds \code{tau})
  and, when a penalty changed, re-fits from the current fit; the passes
  end when an update changes no penalty the fit uses, at most 20 times.
  An update that changes only indicators no penalty weight reads (the
  diagonal's, which are never penalised, or terms at a zero level, such as
  the fusion terms with \code{lambda2 = 0}) ends the passes there, without
  the re-fit that would solve the same problem again; the fit is then
  converged, and with no off-diagonal term above \code{tau} the final fit
  is the all-ones fit itself. Where the passes run long it is because each
  pass releases a few more terms and lowers the truncated objective a
  little, not because they cycle: at dense levels (many entries near
  \code{tau}) they may need more than 20 passes, and the fit then reports
  the limit.

  Under \code{progressr::with_progress()} the fit reports its sweeps (with
  their relative change) and truncation passes; it is silent otherwise.
  An interrupt (Ctrl-C) stops the fit between two columns; the caller's
  objects are unchanged.

  The library counts elements in 32-bit integers, so \eqn{L p^2} and
  \eqn{M p^2} (\eqn{M} pairs) must not exceed \code{.Machine$integer.max}.
}
\value{
  An object of class \code{"vorn"}, a list with
  \item{omega, sigma}{the final fit: lists of \eqn{L} precision matrices
    and their inverses, named by group, with the variables' names.}
  \item{omega_l1, sigma_l1}{the all-ones fit and its inverses.

    Stored sparse (\code{sparse}), each precision matrix is a
    \code{Matrix::dgCMatrix} of the dense result's nonzero entries (with
    \code{exact_zeros = TRUE}, the diagonal and the edges) and each
    inverse a block-diagonal \code{dgCMatrix} holding the dense block of
    every connected component of its precision matrix's nonzero pattern
    (the inverse of a block-diagonal matrix is block-diagonal on the same
    blocks): exactly the entries of the dense result. \code{coef},
    \code{summary}, \code{\link{vorn_edges}}, \code{\link{vorn_partial_cor}}
    (then a list of \code{dgCMatrix}), \code{\link{as_igraph}}, the plots
    and a \code{start} take either form and give the same results.}
  \item{components}{only for a split fit: the component of each variable.}
  \item{convergence}{what the fit did: \code{sweeps} of the all-ones fit,
    truncation \code{passes} and their \code{pass_sweeps}, the \code{limit}
    that stopped it (\code{"none"} when it converged; otherwise a warning
    names the level and what to try), \code{max_sweeps},
    \code{max_pass}, \code{components}, the column solves that stopped
    at an inner limit before meeting their tolerance: \code{multiplier_limits}
    (the method of multipliers used all its 40 passes) and
    \code{descent_limits} (one of its coordinate descents used all its 200
    passes). Such a fit's optimality may fall short of \code{tol}; nonzero
    counts give a warning too (they do not change \code{limit}: the sweeps'
    own test still decides when the fit stops). Last \code{solver}: the
    solver of its sweeps (\code{"covariance_lasso"}, \code{"general"}, both
    joined by \code{" and "} when the all-ones fit was fused and a truncated
    re-fit was not, \code{"none"} when no sweep ran, as for a split fit of
    single variables only). How the truncation passes ended,
    \code{pass_end}: \code{"fixed_point"} (an indicator update changed no
    indicator: the last fit is its own truncation), \code{"no_weight_changed"}
    (an update changed only indicators no penalty weight reads, such as the
    diagonal ones, so the re-fit it would start, which would begin at its own
    answer, was not run), \code{"cycle"} (the passes alternated between two
    fits and would have done so up to \code{max_pass}; they stop early on the
    fit they would end on, and \code{limit} names the truncation passes),
    \code{"pass_limit"} (every update changed something, up to
    \code{max_pass}), \code{"interrupted"}, or \code{"none"} (no pass ran).
    For a split fit, of its components' ends the one latest in this list
    (from \code{"fixed_point"} to \code{"interrupted"}).
    \code{settled_refits}: the re-fits, before the last, that ended as soon as
    the indicator update they lead to was settled (every entry clear of
    \code{tau} by a margin the sweeps' contraction cannot cross, the same
    update for two sweeps in a row) rather than at \code{tol}; the re-fit
    whose update changes nothing, the result, always runs to \code{tol}.}
  \item{edges, edges_l1}{for each group, a two-column matrix \code{(i, j)},
    \code{i < j}, of the off-diagonal entries that are edges (see
    \code{edge_tol}) of the final and of the all-ones fit.}
  \item{lambda1, lambda2, tau, tol, weights, standardize}{the settings
    used.}
  \item{pairs}{the fused pairs as a two-column matrix of 1-based group
    indices.}
  \item{n, vars, groups, call}{sample sizes (\code{NULL} for covariance
    input), variable and group names, and the call.}

  \code{summary} returns the edges per group, the number of edges shared
  by every group and, for each fused pair, the number of off-diagonal
  entries that differ and the largest difference. \code{coef} returns the
  list of precision matrices.
}
\seealso{\code{\link{vorn_path}}, \code{\link{vorn_screen}}}
\examples{
set.seed(1)
x <- list(a = matrix(rnorm(200), 40, 5), b = matrix(rnorm(150), 30, 5))
fit <- vorn_fit(x, lambda1 = 0.2, lambda2 = 0.1, tau = 0.05)
fit
summary(fit)
coef(fit)$a
}
