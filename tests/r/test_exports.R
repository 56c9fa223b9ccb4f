# The real host loads the library and finds every exported name in it.
source(file.path(Sys.getenv("VORN_TEST_DIR", "tests/r"), "helpers.R"))

names_file <- file.path(test_dir, "..", "exported_symbols.txt")
exported <- readLines(names_file)
check(length(exported) == 38L, "symbol list read")
missing <- exported[!vapply(exported, is.loaded, logical(1), PACKAGE = "Vorn")]
check(length(missing) == 0L, paste("every name loaded", paste(missing, collapse = " ")))
check("Vorn" %in% names(getLoadedDLLs()), "registered as Vorn")

