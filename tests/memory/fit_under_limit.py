"""One fit under whatever memory limit the caller set: prints "result" or
"error" (a MemoryError), then the seconds it took."""
import sys
import time

import numpy as np

import vorn
import vorn._core

p, threads, split = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "split"
from_data = sys.argv[3] == "data"  # the fit from data (no p x p matrix)
rng = np.random.default_rng(1)
xs = [rng.standard_normal((200, p)) for _ in range(3)]
t0 = time.monotonic()
try:
    if from_data:
        pairs = np.array([[0, 1], [0, 2], [1, 2]], dtype=np.int32)
        vorn._core.fit_data(xs, 0.9, 0.1, 0.05, pairs, np.ones(3), 1e-5, threads)
    else:
        vorn.JointGraphicalLasso(0.9, 0.1, tau=0.05, split=split, threads=threads).fit(xs)
    r = "result"
except MemoryError as e:
    r = "error: %s" % e
print(r, "%.1f s" % (time.monotonic() - t0))
