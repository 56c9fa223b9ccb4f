library(testthat)
library(Vorn)

test_check("Vorn")
