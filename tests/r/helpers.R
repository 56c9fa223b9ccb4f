# Shared by the R host tests: load the library and fail loudly.
vorn_lib <- Sys.getenv("VORN_LIB", "build/Vorn.so")
if (!is.loaded("matrix_grouping", PACKAGE = "Vorn")) dyn.load(vorn_lib)

check <- function(ok, what) {
  if (!isTRUE(ok)) stop("FAILED: ", what, call. = FALSE)
  cat("ok -", what, "\n")
}

test_dir <- Sys.getenv("VORN_TEST_DIR", "tests/r")
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
