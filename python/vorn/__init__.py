"""Joint estimation of several sparse precision matrices.

vorn.JointGraphicalLasso fits one sparse Gaussian graphical model per group
of observations with a lasso penalty on every entry, a fusion penalty over
pairs of groups and a truncated version of both reached by re-fitting;
vorn.path fits a grid of levels with warm starts, vorn.select chooses a grid
point by an information criterion, cross-validation or StARS, vorn.npn
carries data to the nonparanormal scale (vorn.skeptic gives its rank-based
correlation) and vorn.screen tells from the covariances alone which variable
pairs may be nonzero. The estimator follows scikit-learn's conventions
(docs/python.md in the repository). The numerical work is
done by the same library as the R package Vorn, with the same definitions
(docs/definitions.md in the repository).
"""
from ._fit import ConvergenceWarning
from ._estimator import (JointGraphicalLasso, Path, Screen, distinct_params, edge_pattern,
                         gaussian_loglik, lambda1_max, lambda2_max, path, screen, select)
from ._npn import npn, skeptic

__all__ = ["JointGraphicalLasso", "Path", "Screen", "ConvergenceWarning", "path", "screen", "select",
           "npn",
           "lambda1_max", "lambda2_max", "gaussian_loglik", "distinct_params",
           "edge_pattern", "skeptic"]
__version__ = "0.1.0"
