"""Joint estimation of several sparse precision matrices.

vorn.JointGraphicalLasso fits one sparse Gaussian graphical model per group
of observations with a lasso penalty on every entry, a fusion penalty over
pairs of groups and a truncated version of both reached by re-fitting;
vorn.path fits a grid of levels with warm starts, vorn.select chooses a grid
point by an information criterion and vorn.screen tells from the
covariances alone which variable pairs may be nonzero; vorn.skeptic gives the
rank-based correlation of the nonparanormal model. The numerical work is
done by the same library as the R package Vorn, with the same definitions
(docs/definitions.md in the repository).
"""
from ._fit import ConvergenceWarning
from ._estimator import (JointGraphicalLasso, Path, Screen, distinct_params, edge_pattern,
                         gaussian_loglik, lambda1_max, lambda2_max, path, screen, select)
from ._npn import skeptic

__all__ = ["JointGraphicalLasso", "Path", "Screen", "ConvergenceWarning", "path", "screen", "select",
           "lambda1_max", "lambda2_max", "gaussian_loglik", "distinct_params",
           "edge_pattern", "skeptic"]
__version__ = "0.1.0"
