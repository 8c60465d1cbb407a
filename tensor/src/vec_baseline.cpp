// The row kernels built for the baseline instruction set (flags in CMakeLists.txt); vec.cpp picks them.
#define VEC_NS baseline
#define VEC_TABLE vec_kernels_baseline
#define VEC_NAME "baseline"
#include "vec_kernels.inc"
