# One BLAS thread for the library's calls. The fits call BLAS on short
# vectors many thousands of times; a multithreaded BLAS (Debian's default
# OpenBLAS among them) then spends most of the time starting and stopping
# its threads. The thread count is read and set through the BLAS that R has
# loaded (OpenBLAS, FlexiBLAS, BLIS or MKL), found at call time; with any
# other BLAS nothing is changed.

# The count is read and set by blas_threads() (R/native.R).

# Evaluates expr with one BLAS thread and restores the previous count on the
# way out, also when expr signals an error or is interrupted. The option
# vorn.one_blas_thread = FALSE leaves the BLAS alone.
with_one_blas_thread <- function(expr) {
  if (isFALSE(getOption("vorn.one_blas_thread", TRUE))) return(expr)
  previous <- blas_threads(1L)
  if (previous > 1L) on.exit(blas_threads(previous), add = TRUE)
  expr
}
