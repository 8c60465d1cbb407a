// The row kernels built for the avx512 instruction set (flags in CMakeLists.txt); vec.cpp picks them.
#define VEC_NS avx512
#define VEC_TABLE vec_kernels_avx512
#define VEC_NAME "avx512"
#include "vec_kernels.inc"
