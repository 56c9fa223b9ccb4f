"""The Python user's guide runs: its code blocks, in order, in one
namespace (a block that opens with "# needs: R with the package huge" only
where R has huge)."""
import os
import re
import shutil
import subprocess
import warnings

import pytest

GUIDE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "python.md")


def r_has_huge():
    if shutil.which("Rscript") is None:
        return False
    run = subprocess.run(["Rscript", "-e", "quit(status = !requireNamespace('huge', quietly = TRUE))"],
                         capture_output=True)
    return run.returncode == 0


@pytest.mark.skipif(not os.path.exists(GUIDE), reason="the guide is not beside these tests")
def test_the_python_guide_runs(tmp_path, monkeypatch):
    with open(GUIDE) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), flags=re.S)
    assert blocks
    monkeypatch.chdir(tmp_path)
    huge = r_has_huge()
    namespace = {"__name__": "guide"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the guide's grid-end and limit warnings
        for k, code in enumerate(blocks):
            if code.startswith("# needs: R with the package huge") and not huge:
                continue
            exec(compile(code, "%s, block %d" % (GUIDE, k + 1), "exec"), namespace)
