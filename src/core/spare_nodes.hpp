#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace orv::transport {

/// Emptied nodes of an unordered map, kept for the next entries: a map whose
/// entries come and go with the exchanges then stops allocating once it has
/// held its peak. At most the room reserved is kept; beyond it, nodes are
/// freed as usual.
template <typename Map>
class SpareNodes {
 public:
  /// Room for `count` kept nodes; without it, nothing is kept.
  void reserve(std::size_t count) noexcept {
    try {
      nodes_.reserve(count);
    } catch (...) {
      // Erased nodes are then freed.
    }
  }

  /// `map[key] = value`, in a kept node when the key is new.
  void assign(Map& map, const typename Map::key_type& key, typename Map::mapped_type value) {
    if (const auto it = map.find(key); it != map.end()) {
      it->second = std::move(value);
      return;
    }
    if (nodes_.empty()) {
      map.emplace(key, std::move(value));
      return;
    }
    typename Map::node_type node = std::move(nodes_.back());
    nodes_.pop_back();
    node.key() = key;
    node.mapped() = std::move(value);
    map.insert(std::move(node));
  }

  /// `map.erase(it)`, keeping the node, emptied, while there is room.
  void erase(Map& map, typename Map::iterator it) noexcept {
    if (nodes_.size() == nodes_.capacity()) {
      map.erase(it);
      return;
    }
    // Within the reserved room: keeping the node cannot throw.
    nodes_.push_back(map.extract(it));
    nodes_.back().mapped() = typename Map::mapped_type{};  // lets go of what the entry held
  }

 private:
  std::vector<typename Map::node_type> nodes_;
};

}  // namespace orv::transport
