# The project's examples and the vignette's code, each run as a user runs
# it, in its own R process with this installation of the package: it must
# finish, and print no error and no warning.
repo_file <- function(...) {
  f <- file.path("..", "..", ...)
  if (file.exists(f)) normalizePath(f) else NA_character_
}

run_script <- function(script, args = character(0)) {
  lib <- dirname(getNamespaceInfo("Vorn", "path"))
  libs <- paste(unique(c(lib, .libPaths())), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script), args),
    stdout = TRUE, stderr = TRUE,
    env = c(paste0("VORN_R_LIBRARY=", shQuote(lib)), paste0("R_LIBS=", shQuote(libs)))))
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else status, output = out)
}

expect_clean_run <- function(run, name) {
  expect_identical(run$status, 0L, label = paste(name, "exit status"))
  bad <- grep("error|warning", run$output, ignore.case = TRUE, value = TRUE)
  expect_identical(bad, character(0), label = paste(name, "errors and warnings"))
}

test_that("the examples run without errors or warnings", {
  skip_on_cran()
  simulated <- repo_file("examples", "simulated_networks.R")
  skip_if(is.na(simulated), "the examples are not in this tree")
  run <- run_script(simulated)
  expect_clean_run(run, "simulated_networks.R")
  expect_match(run$output, "^EBIC chooses lambda1 = ", all = FALSE)
  skip_if_not_installed("huge")
  png <- tempfile(fileext = ".png")
  on.exit(unlink(png), add = TRUE)
  run <- run_script(repo_file("examples", "stock_networks.R"), png)
  expect_clean_run(run, "stock_networks.R")
  expect_match(run$output, "^chosen by EBIC \\(gamma = 1\\): lambda1 = ", all = FALSE)
  expect_gt(file.size(png), 10000)
})

test_that("the vignette's code runs without errors or warnings", {
  skip_on_cran()
  skip_if_not_installed("knitr")
  rmd <- repo_file("vignettes", "vorn.Rmd")
  skip_if(is.na(rmd), "the vignette is not in this tree")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  # The chunks' eval options call has(), which the setup chunk defines.
  env <- new.env()
  env$has <- function(pkg) requireNamespace(pkg, quietly = TRUE)
  knitr::purl(rmd, output = script, quiet = TRUE, envir = env)
  # Figures go to a PDF file in the session's directory, not Rplots.pdf here.
  code <- c(sprintf("pdf(%s)", deparse(tempfile(fileext = ".pdf"))), readLines(script))
  writeLines(code, script)
  expect_clean_run(run_script(script), "vignettes/vorn.Rmd")
})
