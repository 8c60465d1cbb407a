// The row kernels built for the avx2 instruction set (flags in CMakeLists.txt); vec.cpp picks them.
#define VEC_NS avx2
#define VEC_TABLE vec_kernels_avx2
#define VEC_NAME "avx2"
#include "vec_kernels.inc"
