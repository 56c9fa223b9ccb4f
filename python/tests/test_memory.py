"""When the library cannot obtain scratch memory the call raises MemoryError
and the session goes on. Runs the module built with the allocation-failure
hook (scripts/test-python.sh builds it into VORN_FAULT_BUILD) in a
subprocess: every allocation of a fit, a split fit, a path (dense, and
sparse from the data) and a screening is made to fail in turn; each call
either raises MemoryError or, where only the memory of an optional early
exit was refused, gives the usual bits."""
import os
import subprocess
import sys
import textwrap

import pytest

FAULT_BUILD = os.environ.get("VORN_FAULT_BUILD")
pytestmark = pytest.mark.skipif(not FAULT_BUILD, reason="needs the fault-injection build "
                                "(VORN_FAULT_BUILD, made by scripts/test-python.sh)")

CHILD = textwrap.dedent("""
    import numpy as np
    import vorn
    from vorn import _core
    rng = np.random.default_rng(7)

    def dense(path):
        return np.concatenate([m.toarray().ravel() for idx in np.ndindex(path.precision_.shape)
                               for m in path.precision_[idx]])

    xs = [np.hstack([rng.standard_normal((150, 1)) + rng.standard_normal((150, 4)),
                     rng.standard_normal((150, 4))]) for _ in range(3)]
    calls = {
        "fit": lambda: vorn.JointGraphicalLasso(0.2, 0.05, tau=0.05, split=False,
                                                threads=1).fit(xs).precision_,
        "split fit": lambda: vorn.JointGraphicalLasso(0.6, 0.05, tau=0.05, threads=2
                                                      ).fit(xs).precision_,
        "path": lambda: vorn.path(xs, nlambda1=3, nlambda2=2, tau=0.05, threads=1).precision_,
        # From the data: the first row point by point, the others in one call.
        "sparse path": lambda: dense(vorn.path(xs, nlambda1=3, nlambda2=2, tau=0.05,
                                               sparse=True, threads=2)),
        "screen": lambda: vorn.screen(xs, 0.6, 0.05).keep,
    }
    for name, call in calls.items():
        ref = call()
        failed = same = 0
        for n in range(1, 400):
            _core.fail_allocation_after(n)
            try:
                out = call()
            except MemoryError as e:
                assert "memory" in str(e)
                failed += 1
                continue
            finally:
                _core.fail_allocation_after(0)
            assert np.array_equal(out, ref), (name, n)
            same += 1
        print(name, failed, same, flush=True)
""")


def test_memory_failure_raises_memory_error():
    env = dict(os.environ, PYTHONPATH=FAULT_BUILD)
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, cwd=FAULT_BUILD,
                         capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr
    lines = [l.split() for l in out.stdout.splitlines()]
    assert len(lines) == 5
    for words in lines:
        failed, same = int(words[-2]), int(words[-1])
        assert failed >= 1 and same >= 1, words
