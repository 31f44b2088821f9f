// SpareNodes: the nodes of entries taken out of a node-based map (std::map,
// std::unordered_map), kept up to a bound for the entries put in later, so
// that a map whose entries come and go (calls in progress, running jobs)
// costs no allocation per entry. Not synchronised: whatever guards the map
// guards this too.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick {

template <typename Map, size_t kMaxKept>
class SpareNodes {
 public:
  // Removes the entry at `it`, keeping its node while fewer than kMaxKept are.
  void Erase(Map& map, typename Map::iterator it) {
    if (spare_.size() >= kMaxKept || HoldsLargeKey(*it)) {
      map.erase(it);
      return;
    }
    typename Map::node_type node = map.extract(it);
    node.mapped() = typename Map::mapped_type{};  // holds nothing of the entry's value
    spare_.push_back(std::move(node));
  }

  // Puts in an entry whose key is not there, in a kept node when there is one
  // (a string key then reuses the kept key's buffer when it fits).
  template <typename K, typename V>
  void Insert(Map& map, K&& key, V&& value) {
    if (spare_.empty()) {
      map.emplace(std::forward<K>(key), std::forward<V>(value));
      return;
    }
    typename Map::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = std::forward<K>(key);
    node.mapped() = std::forward<V>(value);
    map.insert(std::move(node));
  }

  // Frees the kept nodes.
  void Clear() { std::vector<typename Map::node_type>().swap(spare_); }

 private:
  // A kept node keeps its key's buffer for the next key: one that a caller
  // made large (an id of megabytes) would hold that memory after its entry
  // went, for good.
  static constexpr size_t kLargestKeptKey = 256;
  template <typename Entry>
  static bool HoldsLargeKey(const Entry& entry) {
    if constexpr (std::is_same_v<std::decay_t<decltype(entry.first)>, std::string>) {
      return entry.first.capacity() > kLargestKeptKey;
    } else {
      return false;
    }
  }

  std::vector<typename Map::node_type> spare_;
};

}  // namespace tarnwick
