/* Preloaded into a module built with -fsanitize-coverage=func,trace-pc-guard:
 * records each function of the module the first time it runs, and at exit
 * writes them, in that order, as "offset object" lines (offset from the
 * object's load address, in hex) to $FIRST_CALLS_OUT.<pid>. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { CAPACITY = 1 << 20 };
static uintptr_t calls[CAPACITY];
static atomic_size_t count;

void __sanitizer_cov_trace_pc_guard_init(uint32_t* start, uint32_t* stop) {
  for (uint32_t* guard = start; guard < stop; ++guard) *guard = 1;
}

/* The guard is cleared on the first call, so each function is written once
 * (two threads may both record a function; the reader keeps the first). */
void __sanitizer_cov_trace_pc_guard(uint32_t* guard) {
  if (!*guard) return;
  *guard = 0;
  size_t slot = atomic_fetch_add(&count, 1);
  if (slot < CAPACITY) calls[slot] = (uintptr_t)__builtin_return_address(0);
}

static void write_calls(void) {
  const char* prefix = getenv("FIRST_CALLS_OUT");
  if (!prefix) return;
  char path[4096];
  snprintf(path, sizeof path, "%s.%d", prefix, (int)getpid());
  FILE* out = fopen(path, "w");
  if (!out) return;
  size_t n = atomic_load(&count);
  if (n > CAPACITY) n = CAPACITY;
  for (size_t i = 0; i < n; ++i) {
    Dl_info info;
    if (dladdr((void*)calls[i], &info) && info.dli_fname)
      fprintf(out, "%lx %s\n", (unsigned long)(calls[i] - (uintptr_t)info.dli_fbase), info.dli_fname);
  }
  fclose(out);
}

__attribute__((constructor)) static void start(void) { atexit(write_calls); }
