// Compiles the precompiled header that every module reuses.
#include <quorvel/support.hpp>
