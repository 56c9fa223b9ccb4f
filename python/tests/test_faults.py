"""Reproductions of faults a hostile-input trial found, one table each: data
scale, tiny and huge variances, memory limits. Each row runs the
reproduction and checks what the user must get."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorn

rng = np.random.default_rng(1)
UNIT = [rng.standard_normal((200, 5)) for _ in range(2)]


def scaled(c, xs=UNIT):
    return [x * c for x in xs]


def relative(a, b):
    return np.max(np.abs(a - b)) / np.max(np.abs(b))


def fit_at(c, split):
    return vorn.JointGraphicalLasso(0.2 * c**2, 0.1 * c**2, tau=0.05 / c**2,
                                    split=split).fit(scaled(c))


@pytest.mark.parametrize("split", [True, False])
def test_data_times_c_at_levels_times_c2_is_the_unit_fit_scaled(split):
    ref = fit_at(1.0, split)
    for c in (2.0**-450, 0.5, 2.0**300):  # powers of two: the same bits
        f = fit_at(c, split)
        np.testing.assert_array_equal(f.precision_ * c**2, ref.precision_)
        np.testing.assert_array_equal(f.covariance_all_ones_ / c**2, ref.covariance_all_ones_)
        assert f.n_iter_ == ref.n_iter_
    # Any other c whose square is a normal number: another sequence of
    # iterates, the same fit to its tolerance.
    for c in (1e-150, 1e-5, 3.0, 1e6, 1e150):
        f = fit_at(c, split)
        assert relative(f.precision_ * c**2, ref.precision_) < 1e-4
        assert relative(f.covariance_ / c**2, ref.covariance_) < 1e-4


def test_the_reported_large_scale_fit_converges_to_the_optimum():
    f = vorn.JointGraphicalLasso(0.2, 0.1).fit(scaled(1e6))
    assert np.min(np.linalg.eigvalsh(f.precision_[0])) > 0
    for k in range(2):
        assert np.max(np.abs(f.precision_[k] @ f.covariance_[k] - np.eye(5))) < 1e-10
    ref = vorn.JointGraphicalLasso(0.2e-12, 0.1e-12).fit(UNIT)
    assert relative(f.precision_ * 1e12, ref.precision_) < 1e-6


@pytest.mark.parametrize("split", [True, False])
def test_a_default_path_of_data_times_c_is_the_unit_path_scaled(split):
    base = vorn.path(UNIT, nlambda1=4, nlambda2=2, tau=0.05, split=split)
    for c in (2.0**-300, 1e-150, 1e4, 1e8, 1e150):
        pth = vorn.path(scaled(c), nlambda1=4, nlambda2=2, tau=0.05 / c**2, split=split)
        np.testing.assert_allclose(pth.lambda1 / c**2, base.lambda1, rtol=1e-14)
        worst = relative(pth.precision_ * c**2, base.precision_)
        if np.log2(c) == round(np.log2(c)):
            assert worst == 0
        else:
            assert worst < 1e-3


def one_column(c):
    xs = [x.copy() for x in UNIT]
    xs[1][:, 2] *= c
    return xs


def v3_variance(v):
    s = [np.cov(x, rowvar=False) for x in UNIT]
    s[0][3, :] = s[0][:, 3] = 0.0
    s[0][3, 3] = v
    return s


JGL = vorn.JointGraphicalLasso
TINY_AND_HUGE = [
    ("all data x 1e-160, split", lambda: JGL(0.2, 0.1).fit(scaled(1e-160)), "variable 'V0' .*small"),
    ("all data x 1e-160, unsplit", lambda: JGL(0.2, 0.1, split=False).fit(scaled(1e-160)),
     "variable 'V0' .*small"),
    ("one column x 1e-160", lambda: JGL(0.2, 0.1).fit(one_column(1e-160)),
     "variable 'V2' of group 1 .*small"),
    ("one column x 1e-160, path", lambda: vorn.path(one_column(1e-160)),
     "variable 'V2' of group 1"),
    ("a subnormal variance", lambda: JGL(0.2, 0.1).fit(v3_variance(1e-315), covariance=True),
     "variable 'V3' of group 0 .*small"),
    ("a variance of 6e307", lambda: JGL(0.2, 0.1).fit(v3_variance(6e307), covariance=True),
     "variable 'V3' of group 0 .*large"),
]


@pytest.mark.parametrize("what, call, words", TINY_AND_HUGE, ids=[r[0] for r in TINY_AND_HUGE])
def test_tiny_or_huge_variances_stop_naming_the_variable(what, call, words):
    with pytest.raises(ValueError, match=words):
        call()


@pytest.mark.parametrize("split", [True, False])
def test_variances_of_1e_300_and_1_fit_correctly(split):
    xs = one_column(1e-150)
    f = JGL(0.2, 0.1, tau=0.05, split=split).fit(xs)
    v = np.var(xs[1][:, 2])
    assert abs(f.precision_[1][2, 2] * v - 1) < 0.1
    assert np.max(np.abs(f.precision_[1] @ f.covariance_[1] - np.eye(5))) < 1e-8


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ulimit -v and timeout")
def test_a_fit_under_a_memory_limit_ends_with_a_result_or_a_clean_error():
    # 700 MB: enough for the data, too little for the unsplit fit's stacks.
    script = textwrap.dedent("""
        import numpy as np, vorn
        rng = np.random.default_rng(1)
        xs = [rng.standard_normal((200, 2000)) for _ in range(3)]
        try:
            vorn.JointGraphicalLasso(0.9, 0.1, tau=0.05, split=False, threads=4).fit(xs)
            print("result")
        except MemoryError:
            print("error")
    """)
    path = os.pathsep.join(sys.path)
    run = subprocess.run(
        ["sh", "-c", 'ulimit -v 700000; OPENBLAS_NUM_THREADS=1 PYTHONPATH="$1" '
         'timeout 60 "$2" -c "$3"', "sh", path, sys.executable, script],
        capture_output=True, text=True)
    assert run.returncode != 124, "the fit hung"
    assert run.stdout.strip() in ("result", "error"), run.stdout + run.stderr


def test_the_skeptic_of_few_observations_is_a_covariance_the_fit_accepts():
    rng3 = np.random.default_rng(3)
    xs = [rng3.standard_normal((15, 30)) for _ in range(2)]
    raw = vorn._core.rank_correlation(np.asfortranarray(xs[0]), "kendall", True, 1)
    assert np.linalg.eigvalsh(raw).min() < -0.1  # the fault's input
    r = vorn.skeptic(xs[0])
    # The projection onto the positive semi-definite cone: r PSD, r - raw
    # PSD and r (r - raw) = 0.
    assert np.linalg.eigvalsh(r).min() > -1e-12
    assert np.linalg.eigvalsh(r - raw).min() > -1e-12
    assert np.max(np.abs(r @ (r - raw))) < 1e-12
    f = vorn.JointGraphicalLasso(0.2, 0.05, tau=0.05).fit([vorn.skeptic(x) for x in xs],
                                                        covariance=True)
    assert np.max(np.abs(f.precision_[0] @ f.covariance_[0] - np.eye(30))) < 1e-8
    y = rng3.standard_normal((200, 5))
    np.testing.assert_array_equal(
        vorn.skeptic(y), vorn._core.rank_correlation(np.asfortranarray(y), "kendall", True, 1))
