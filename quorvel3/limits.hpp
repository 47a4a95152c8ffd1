// Limits shared by the configuration records and the modules that enforce them.
#pragma once

namespace quorvel::limits {

// The most quantiles profiled per continuous column: the edges of every such column are held, and
// searched per row, in the training stream. More would only spend memory on edges that repeat.
inline constexpr long long kMaxQuantiles = 10000;

}  // namespace quorvel::limits
