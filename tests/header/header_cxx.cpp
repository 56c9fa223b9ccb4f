// The public header compiles as C++17 and its names link unmangled.
#include "vorn.h"

int main() {
    const GraphPair pair{0, 1};
    const double x[2] = {3.0, -4.0};
    return (dmat_norm1(2, x) == 7.0 && pair.second == 1 && done == 1.0) ? 0 : 1;
}
