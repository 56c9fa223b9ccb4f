# The BLAS thread count is set to one for every native call and restored
# afterwards. Only BLAS libraries with a thread control (OpenBLAS and
# others) can be tested; with the reference BLAS the control reports -1.
x <- simulate_groups(n = c(30, 30), p = 4, seed = 8)

test_that("the BLAS thread count is one during a call and restored after it", {
  before <- Vorn:::blas_threads()
  skip_if(before < 1L, "this BLAS offers no thread control")
  on.exit(Vorn:::blas_threads(before), add = TRUE)
  Vorn:::blas_threads(2L)
  expect_identical(Vorn:::blas_threads(), 2L)
  inside <- NA_integer_
  Vorn:::with_one_blas_thread(inside <- Vorn:::blas_threads())
  expect_identical(inside, 1L)
  vorn_fit(x, 0.2, 0.05, tau = 0.05)
  vorn_path(x, lambda1 = c(0.3, 0.2), lambda2 = 0.05, tau = 0.05)
  vorn_screen(x, 0.2, 0.05)
  expect_identical(Vorn:::blas_threads(), 2L)
  # A native call that fails (wrong number of arguments) and an error
  # raised inside the wrapper both leave the count restored.
  expect_error(Vorn:::call_native(Vorn:::C_vorn_fit, 1), "arguments")
  expect_identical(Vorn:::blas_threads(), 2L)
  expect_error(Vorn:::with_one_blas_thread(stop("interrupted fit")), "interrupted fit")
  expect_identical(Vorn:::blas_threads(), 2L)
  # The option leaves the BLAS alone.
  withr_opt <- options(vorn.one_blas_thread = FALSE)
  Vorn:::with_one_blas_thread(inside <- Vorn:::blas_threads())
  options(withr_opt)
  expect_identical(inside, 2L)
})
