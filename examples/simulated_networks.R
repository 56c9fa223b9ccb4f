# Placeholder until the fit lands: load the library and list its interface.
lib <- file.path("build", "Vorn.so")
dyn.load(lib)
syms <- readLines(file.path("tests", "exported_symbols.txt"))
cat("Vorn loaded from", lib, "\n")
cat("exported:", paste(syms[vapply(syms, is.loaded, logical(1), PACKAGE = "Vorn")],
                       collapse = " "), "\n")
