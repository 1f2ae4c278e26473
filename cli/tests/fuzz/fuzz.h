// What the fuzz targets share: a check that stops the run with the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

// Like assert, but also in optimised builds: a broken property is a finding.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
