/* The public header compiles as strict C99 and its names link. */
#include "vorn.h"

int main(void) {
    GraphPair pair = {0, 1};
    double x[2] = {3.0, -4.0};
    return (dmat_norm1(2, x) == 7.0 && pair.second == 1 && ione == 1) ? 0 : 1;
}
