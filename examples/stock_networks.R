# How the network of daily stock returns changes over time.
#
# huge::stockdata holds the closing prices of 452 S&P 500 stocks over 1258
# trading days. The log-returns of 100 of them (ten per sector) are split
# into three consecutive periods, one group each, fused along the chain
# period 1 - period 2 - period 3. A small path is fitted and a grid point is
# chosen by the extended BIC; the script prints how the network changes
# and saves the networks as a PNG.
#
#   Rscript examples/stock_networks.R [output.png]
#
# Without an argument the PNG goes to the session's temporary directory.
suppressPackageStartupMessages(library(Vorn))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else file.path(tempdir(), "stock_networks.png")
started <- proc.time()[["elapsed"]]

data(stockdata, package = "huge")
prices <- stockdata$data
info <- stockdata$info
colnames(prices) <- info[, 1]
sector <- info[, 2]

# Ten stocks from each sector, in the data's order.
keep <- unlist(lapply(split(seq_along(sector), sector), head, 10))
keep <- sort(keep)
returns <- diff(log(prices[, keep]))
sector <- sector[keep]

# Three consecutive periods of about 419 trading days, each column scaled
# to unit variance within its period so that the levels act on correlations.
period <- cut(seq_len(nrow(returns)), 3, labels = paste0("period", 1:3))
x <- lapply(split(seq_len(nrow(returns)), period),
            function(rows) scale(returns[rows, ]))
cat(sprintf("%d stocks from %d sectors, %s trading days per period\n",
            ncol(returns), length(unique(sector)),
            paste(vapply(x, nrow, 1L), collapse = " / ")))

# A 3 x 3 grid around the extended BIC's choice (with about 420 days per
# period it prefers fairly dense networks), so that the choice lies inside
# the grid.
path <- vorn_path(x, lambda1 = c(0.32, 0.25, 0.2), lambda2 = c(0.6, 0.3, 0.1),
                  tau = 0.1, pairs = "chain")
fit <- vorn_select(path, "ebic", gamma = 0.5)
idx <- fit$selection$index
cat(sprintf("chosen by EBIC: lambda1 = %.3g, lambda2 = %.3g (grid point %d, %d)\n",
            fit$lambda1, fit$lambda2, idx[["i"]], idx[["j"]]))

# Edge sets as "A-B" strings.
edge_names <- function(e, vars) paste(vars[e[, 1]], vars[e[, 2]], sep = "-")
vars <- fit$vars
edges <- lapply(fit$edges, edge_names, vars = vars)
same_sector <- lapply(fit$edges, function(e) mean(sector[e[, 1]] == sector[e[, 2]]))
cat("\nEdges per period (share joining two stocks of the same sector):\n")
for (k in seq_along(edges)) {
  cat(sprintf("  %s: %4d edges, %3.0f%% within a sector\n", names(edges)[k],
              length(edges[[k]]), 100 * same_sector[[k]]))
}
shared <- Reduce(intersect, edges)
cat(sprintf("  present in all three periods: %d\n", length(shared)))
for (k in 2:3) {
  cat(sprintf("  %s -> %s: %d edges appear, %d disappear\n", names(edges)[k - 1],
              names(edges)[k], length(setdiff(edges[[k]], edges[[k - 1]])),
              length(setdiff(edges[[k - 1]], edges[[k]]))))
}

cat("\nMost connected stocks:\n")
for (k in seq_along(edges)) {
  deg <- tabulate(c(fit$edges[[k]]), length(vars))
  top <- order(deg, decreasing = TRUE)[1:5]
  cat(sprintf("  %s: %s\n", names(edges)[k],
              paste0(vars[top], " (", deg[top], ")", collapse = ", ")))
}

# The strongest partial correlations that change most between the first
# and the last period.
pcor <- lapply(fit$omega, function(m) -cov2cor(m))
d <- pcor[[3]] - pcor[[1]]
d[lower.tri(d, diag = TRUE)] <- 0
top <- order(abs(d), decreasing = TRUE)[1:5]
ij <- arrayInd(top, dim(d))
cat("\nLargest changes of partial correlation, period 1 -> period 3:\n")
for (r in seq_len(nrow(ij))) {
  a <- ij[r, 1]
  b <- ij[r, 2]
  cat(sprintf("  %-5s %-5s %+.2f -> %+.2f\n", vars[a], vars[b],
              pcor[[1]][a, b], pcor[[3]][a, b]))
}

grDevices::png(out, width = 1500, height = 520)
if (requireNamespace("igraph", quietly = TRUE)) {
  set.seed(1)
  plot(fit)
} else {
  plot(fit, type = "heatmap")
}
invisible(grDevices::dev.off())
cat(sprintf("\nnetworks saved to %s (%.1f s in all)\n", out,
            proc.time()[["elapsed"]] - started))
