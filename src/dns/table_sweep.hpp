#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace orv::transport {

/// Fewest entries at which a name table is swept at all.
inline constexpr std::size_t min_sweep_size = 64;

/// Once `table` has reached `sweep_at` entries, erases every entry for which
/// `release(entry)` returns true, then sets `sweep_at` to twice what is left
/// (at least `min_sweep_size`). A pass visits each entry once and comes only
/// after the table has doubled, so each insertion pays a constant share, no
/// lookup pays anything, and the table never holds more than twice what the
/// last pass had to keep.
template <typename Table, typename Release>
void sweep_when_grown(Table& table, std::size_t& sweep_at, Release release) {
  if (table.size() < sweep_at) return;
  for (auto it = table.begin(); it != table.end();) {
    it = release(*it) ? table.erase(it) : std::next(it);
  }
  sweep_at = std::max(min_sweep_size, 2 * table.size());
}

}  // namespace orv::transport
