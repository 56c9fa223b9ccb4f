import signal

# A test run started from a background job inherits SIGINT ignored, and
# Python then installs no handler of its own; the Ctrl-C tests need the one
# a terminal session has.
if signal.getsignal(signal.SIGINT) in (signal.SIG_IGN, None):
    signal.signal(signal.SIGINT, signal.default_int_handler)
