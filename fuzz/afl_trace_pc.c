/*
 * Coverage for the fuzzing engine from GCC's own instrumentation.
 *
 * The targets of `make fuzz` are compiled by g++ with
 * -fsanitize-coverage=trace-pc, which calls __sanitizer_cov_trace_pc at the
 * start of every basic block. This turns each call into an edge of the
 * engine's shared coverage map, as its own compiler passes would: the block
 * is named by its return address (relative to the executable, so it is the
 * same in every forked child) and the edge by the block before it. The map,
 * the fork server and the persistent loop come from the engine's runtime
 * object linked beside this file. GCC's comparison hooks for floating-point
 * operands have no counterpart there and do nothing.
 *
 * Compiled without the coverage flag, so it does not trace itself.
 */
#include <stdint.h>

/* The engine's default map size; its runtime keeps it when no compiler pass
 * announces another. */
#define MAP_BYTES 65536u

extern uint8_t* __afl_area_ptr;
extern char __executable_start;

static __thread uintptr_t previousBlock;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t block = (uintptr_t)__builtin_return_address(0) - (uintptr_t)&__executable_start;
  block = (block ^ (block >> 15)) * 0x9E3779B1u;
  block = (block ^ (block >> 13)) & (uintptr_t)(MAP_BYTES - 1u);
  __afl_area_ptr[block ^ previousBlock]++;
  previousBlock = block >> 1;
}

void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}

void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
