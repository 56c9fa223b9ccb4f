"""Ctrl-C stops a long fit promptly with KeyboardInterrupt and leaves the
session usable; the GIL is released while a fit runs; results do not depend
on the number of threads."""
import hashlib
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import vorn

SMALL = "np.random.default_rng(1).standard_normal((40, 6)), np.random.default_rng(2).standard_normal((30, 6))"

CHILD = textwrap.dedent("""
    import hashlib, signal, sys, time
    import numpy as np
    import vorn
    # A child started from a background job inherits SIGINT ignored, and
    # Python then installs no handler of its own: take Ctrl-C as a terminal
    # session would.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(0)
    xs = [rng.standard_normal((100, 200)) for _ in range(2)]
    print("ready", flush=True)
    t0 = time.monotonic()
    try:
        vorn.JointGraphicalLasso(0.02, 0.01, tau=0.01, tol=1e-9, split=False).fit(xs)
        print("finished", time.monotonic() - t0, flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    small = [%s]
    fit = vorn.JointGraphicalLasso(0.1, 0.05, tau=0.02).fit(small)
    print("after", hashlib.sha256(fit.precision_.tobytes()).hexdigest(), flush=True)
""" % SMALL)


def test_sigint_raises_keyboard_interrupt_promptly():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True,
                             env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # well inside the fit, which takes far longer
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        assert line[0] == "interrupted", line
        assert float(line[1]) - sent < 1.0
        after = child.stdout.readline().split()
        assert child.wait(timeout=60) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    # The session goes on: the next fit there equals one in this process.
    small = eval("[" + SMALL + "]")
    fit = vorn.JointGraphicalLasso(0.1, 0.05, tau=0.02).fit(small)
    assert after == ["after", hashlib.sha256(fit.precision_.tobytes()).hexdigest()]


def test_other_python_threads_run_during_a_fit():
    rng = np.random.default_rng(3)
    xs = [rng.standard_normal((100, 80)) for _ in range(2)]
    done = threading.Event()
    took = []

    def run():
        t0 = time.monotonic()
        vorn.JointGraphicalLasso(0.05, 0.02, tol=1e-8, split=False, threads=1).fit(xs)
        took.append(time.monotonic() - t0)
        done.set()

    worker = threading.Thread(target=run)
    last = time.monotonic()
    longest = 0.0
    ticks = 0
    worker.start()
    while not done.is_set():
        now = time.monotonic()
        longest = max(longest, now - last)
        last = now
        ticks += 1
    worker.join()
    assert took[0] > 0.3, "the fit is too short to show anything"
    # Holding the GIL for the fit would stall this loop for its whole length.
    assert longest < 0.25 * took[0] and ticks > 1000


def test_same_bits_for_any_thread_count():
    # Four blocks of five correlated variables and 80 independent ones: the
    # split fit has components to share out, and p >= 96 gives the unsplit
    # fit's per-graph bookkeeping to threads.
    rng = np.random.default_rng(4)
    xs = []
    for k in range(3):
        blocks = [rng.standard_normal((200, 1)) + 0.7 * rng.standard_normal((200, 5))
                  for _ in range(4)]
        xs.append(np.hstack(blocks + [rng.standard_normal((200, 80))]))
    fits = [vorn.JointGraphicalLasso(0.6, 0.05, tau=0.02, threads=t).fit(xs) for t in (1, 3, 8)]
    assert fits[0].components_ is not None and fits[0].components_.max() >= 4
    for f in fits[1:]:
        assert np.array_equal(f.precision_, fits[0].precision_)
        assert np.array_equal(f.covariance_all_ones_, fits[0].covariance_all_ones_)
    whole = [vorn.JointGraphicalLasso(0.6, 0.05, tau=0.02, split=False, threads=t).fit(xs)
             for t in (1, 4)]
    assert np.array_equal(whole[0].precision_, whole[1].precision_)


@pytest.mark.parametrize("control", ["threadpoolctl", "library"])
def test_selection_scores_on_one_blas_thread_and_restores_the_count(monkeypatch, control):
    # numpy's Cholesky factors in the scores have bits that depend on its
    # BLAS's thread count; selection limits it to one (threadpoolctl's
    # control, or the library's own without threadpoolctl) and gives the
    # caller's count back.
    from vorn import _core
    if _core.blas_threads(0) < 0:
        pytest.skip("the BLAS offers no thread control")
    if control == "library":
        monkeypatch.setitem(sys.modules, "threadpoolctl", None)  # its import fails
    rng = np.random.default_rng(3)
    xs = [rng.standard_normal((40, 8)), rng.standard_normal((36, 8))]
    pa = vorn.path(xs, nlambda1=3, nlambda2=2, tau=0.05, sparse=False)
    seen = []
    loglik = vorn._estimator.gaussian_loglik

    def recorded(*args, **kwargs):
        seen.append(_core.blas_threads(0))
        return loglik(*args, **kwargs)

    monkeypatch.setattr(vorn._estimator, "gaussian_loglik", recorded)
    before = _core.blas_threads(3)
    try:
        for criterion, kw in (("ebic", {}), ("cv", dict(folds=2, n_jobs=2, random_state=1))):
            vorn.select(pa, criterion, **kw)
            assert _core.blas_threads(0) == 3, criterion
    finally:
        _core.blas_threads(max(before, 1))
    assert len(seen) > 6 and set(seen) == {1}
