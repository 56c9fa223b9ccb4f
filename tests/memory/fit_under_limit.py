"""One fit under whatever memory limit the caller set: prints "result" or
"error" (a MemoryError), then the seconds it took."""
import sys
import time

import numpy as np

import vorn

p, threads, split = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "split"
rng = np.random.default_rng(1)
xs = [rng.standard_normal((200, p)) for _ in range(3)]
t0 = time.monotonic()
try:
    vorn.JointGraphicalLasso(0.9, 0.1, tau=0.05, split=split, threads=threads).fit(xs)
    r = "result"
except MemoryError as e:
    r = "error: %s" % e
print(r, "%.1f s" % (time.monotonic() - t0))
