# How the network of daily stock returns changes over time.
#
# huge::stockdata holds the closing prices of 452 S&P 500 stocks over 1258
# trading days. The log-returns of all of them are split into three
# consecutive periods, one group each, fused along the chain period 1 -
# period 2 - period 3, and fitted on correlations over three lasso levels,
# one of which the extended BIC chooses; the script prints how the network
# changes and saves the networks as a PNG.
#
#   Rscript examples/stock_networks.R [output.png]
#   VORN_R_LIBRARY=build/Rlib Rscript examples/stock_networks.R [output.png]
#
# Without an argument the PNG goes to the session's temporary directory.
# VORN_R_LIBRARY names the library the package is installed in, such as
# build/Rlib after scripts/run-example.sh; otherwise R's own libraries.
lib <- Sys.getenv("VORN_R_LIBRARY")
suppressPackageStartupMessages(library(Vorn, lib.loc = if (nzchar(lib)) lib else NULL))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else file.path(tempdir(), "stock_networks.png")
started <- proc.time()[["elapsed"]]

data(stockdata, package = "huge")
returns <- diff(log(stockdata$data))
colnames(returns) <- stockdata$info[, 1]
sector <- stockdata$info[, 2]
# The prices are not adjusted for stock splits: a 2-for-1 split shows as a
# daily log-return of -log(2), over thirty standard deviations from a typical
# day, which would dominate its stock's variance in that period and, on a
# day when two stocks split, their correlation. Log-returns beyond 0.25 in
# magnitude (253 of 568,000, in 187 stocks: mostly 2-for-1, 3-for-2 and
# 4-for-3 splits, a few reverse splits and a few jumps of a single stock)
# are set to 0.
jumps <- abs(returns) > 0.25
returns[jumps] <- 0
cat(sprintf("%d daily log-returns beyond 0.25 (splits) set to 0, in %d stocks\n",
            sum(jumps), sum(colSums(jumps) > 0)))

# Three consecutive periods of about 419 trading days.
period <- cut(seq_len(nrow(returns)), 3, labels = paste0("period", 1:3))
x <- lapply(split(seq_len(nrow(returns)), period), function(rows) returns[rows, ])
n <- vapply(x, nrow, 1L)
p <- ncol(returns)
cat(sprintf("%d stocks from %d sectors, %s trading days per period\n", p,
            length(unique(sector)), paste(n, collapse = " / ")))

# Three lasso levels on correlations (standardize = TRUE), chosen by the
# extended BIC with gamma = 1. Foygel and Drton (2010) show it consistent
# for gamma > 1 - 1/(4 kappa) when p grows like n^kappa; here there are
# about as many stocks as days per period (kappa near 1), so gamma must
# exceed 3/4. With gamma = 1 the criterion has its minimum inside the grid,
# near lambda1 = 0.9, and rises steeply on both sides. BIC and EBIC with
# gamma = 0.5 do not settle: on these returns they fall at every level
# tried, down to lambda1 = 0.36 (about 4,700 edges per period), so they
# would choose the densest end of any grid. The printed table shows the
# three criteria over the grid. The fusion level 0.05 ties the periods'
# entries together where they differ little; tau = 0.1 releases the entries
# and period-to-period changes larger than 0.1 from their penalties, so
# that the strong ones are not shrunk.
path <- vorn_path(x, lambda1 = c(1.2, 0.9, 0.7), lambda2 = 0.05, tau = 0.1,
                  pairs = "chain", standardize = TRUE)
fit <- vorn_select(path, "ebic", gamma = 1)
sel <- fit$selection
# The criteria from the log-likelihood and degrees of freedom of every grid
# point, as ?vorn_select defines them (gamma = 0 is the BIC).
criterion <- function(gamma) -2 * sel$loglik[, 1] + sel$df[, 1] * (log(sum(n)) + 4 * gamma * log(p))
stopifnot(isTRUE(all.equal(criterion(1), sel$values[, 1], check.attributes = FALSE)))
cat(sprintf("chosen by EBIC (gamma = 1): lambda1 = %.3g, lambda2 = %.3g, tau = 0.1\n",
            fit$lambda1, fit$lambda2))
print(data.frame(lambda1 = path$lambda1, edges_per_period = round(path$edges[, 1] / length(x)),
                 EBIC_gamma_1 = round(criterion(1)), EBIC_gamma_0.5 = round(criterion(0.5)),
                 BIC = round(criterion(0))), row.names = FALSE)

# Edge sets as "A-B" strings.
edge_names <- function(e, vars) paste(vars[e[, 1]], vars[e[, 2]], sep = "-")
vars <- fit$vars
edges <- lapply(fit$edges, edge_names, vars = vars)
same_sector <- lapply(fit$edges, function(e) mean(sector[e[, 1]] == sector[e[, 2]]))
# Of all pairs of stocks, the share in one sector: what edges placed at
# random would give.
by_chance <- sum(choose(table(sector), 2)) / choose(p, 2)
cat(sprintf("\nEdges per period (share joining two stocks of the same sector; %.0f%% of all pairs are):\n",
            100 * by_chance))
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

# The partial correlations that change most between the first and the last
# period.
pcor <- vorn_partial_cor(fit)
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
