"""The base of the estimator: scikit-learn's BaseEstimator when scikit-learn
is installed (cloning, parameter grids, tags, pipelines), otherwise the same
parameter protocol written here, so that scikit-learn stays optional."""
import inspect

try:
    from sklearn.base import BaseEstimator
except ImportError:  # the protocol of get_params / set_params only
    class BaseEstimator:
        @classmethod
        def _get_param_names(cls):
            sig = inspect.signature(cls.__init__)
            return sorted(n for n in sig.parameters if n != "self")

        def get_params(self, deep=True):
            return {name: getattr(self, name) for name in self._get_param_names()}

        def set_params(self, **params):
            valid = self._get_param_names()
            for key, value in params.items():
                if key not in valid:
                    raise ValueError("invalid parameter %r for %s; valid parameters: %s"
                                     % (key, type(self).__name__, ", ".join(valid)))
                setattr(self, key, value)
            return self

        def __repr__(self):
            args = ", ".join("%s=%r" % (k, v) for k, v in self.get_params().items())
            return "%s(%s)" % (type(self).__name__, args)
