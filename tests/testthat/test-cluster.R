# Paths, cross-validation and StARS (on dense and sparse paths) as futures
# on backends beyond this session: batchtools' local jobs (each future a job
# of a batchtools registry, as on a Slurm cluster) and a socket cluster.
# Every result is the same bits as the sequential plan's.

# The seed is set before each selection: a backend may draw from the
# session's random numbers when it makes its futures (batchtools seeds each
# registry so), which moves the stream but none of the results.
grids_as_futures <- function(x) {
  pth <- vorn_path(x, nlambda1 = 4, nlambda2 = 2, tau = 0.05, parallel = TRUE)
  set.seed(3)
  cv <- suppressWarnings(vorn_select(pth, "cv", folds = 3))$selection
  set.seed(4)
  stars <- suppressWarnings(vorn_select(pth, "stars", subsamples = 4))$selection
  # A sparse path of data: its folds and subsamples refitted from the data,
  # the edge counts kept sparse.
  sp <- vorn_path(x, nlambda1 = 4, nlambda2 = 2, tau = 0.05, sparse = TRUE)
  set.seed(5)
  sparse_cv <- suppressWarnings(vorn_select(sp, "cv", folds = 3))$selection
  set.seed(6)
  sparse_stars <- suppressWarnings(vorn_select(sp, "stars", subsamples = 4))$selection
  list(omega = lapply(pth$fits, `[[`, "omega"), cv = cv, stars = stars,
       sparse_cv = sparse_cv, sparse_stars = sparse_stars)
}

test_that("grids on batchtools jobs and a socket cluster equal the sequential ones", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  x <- simulate_groups(n = c(50, 40), p = 5, seed = 21)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  ref <- grids_as_futures(x)
  # Worker processes must find this installation of the package.
  libs <- c(dirname(getNamespaceInfo("Vorn", "path")), .libPaths())
  if (requireNamespace("future.batchtools", quietly = TRUE)) {
    old_libs <- Sys.getenv("R_LIBS", unset = NA)
    Sys.setenv(R_LIBS = paste(libs, collapse = .Platform$path.sep))
    old_cache <- options(future.cache.path = file.path(tempdir(), "vorn-batchtools"))
    on.exit({
      options(old_cache)
      if (is.na(old_libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_libs)
    }, add = TRUE)
    future::plan(future.batchtools::batchtools_local)
    expect_identical(grids_as_futures(x), ref)
  }
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, .libPaths, libs)
  future::plan(future::cluster, workers = cl)
  expect_identical(grids_as_futures(x), ref)
})

test_that("the Slurm template renders a job script from batchtools' values", {
  skip_if_not_installed("brew")
  template <- system.file("batchtools", "slurm.tmpl", package = "Vorn")
  expect_true(nzchar(template))
  render <- function(resources) {
    env <- list2env(list(job.name = "vorn-row", log.file = "/tmp/row.log",
                         uri = "/tmp/jobs/row.rds", resources = resources))
    utils::capture.output(brew::brew(template, envir = env))
  }
  plain <- render(list())
  expect_true(all(c("#SBATCH --cpus-per-task=1", "#SBATCH --mem-per-cpu=2048",
                    "#SBATCH --time=60", "#SBATCH --job-name=vorn-row") %in% plain))
  expect_false(any(grepl("--partition", plain)))
  expect_true(any(grepl("doJobCollection(\"/tmp/jobs/row.rds\")", plain, fixed = TRUE)))
  big <- render(list(ncpus = 8, memory = 4000, walltime = 5400, partition = "long"))
  expect_true(all(c("#SBATCH --cpus-per-task=8", "#SBATCH --mem-per-cpu=4000",
                    "#SBATCH --time=90", "#SBATCH --partition=long") %in% big))
})
