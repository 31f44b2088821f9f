// RWMutexMap: a map from string keys to values of one type, safe to use from
// many threads at once. Reads (Get, Visit) share the lock; changes (Set, Del)
// take it alone. A default-constructed map is ready (it allocates nothing
// until the first entry). Nodes of removed entries are kept, a few, for the
// next entries: a map whose entries come and go (a registry of running
// jobs) then costs no allocation per entry. Hashed, not ordered: with some
// hundreds of entries a lookup touches a bucket and a node or two, where a
// tree walks a dozen nodes and their keys, scattered over the heap.
//
// Thread-safety: every member may be called from any thread; the map owns
// its entries, and a callback given to Update or Visit runs under its lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/spare_nodes.h"
#include "internal/sync/mutex.h"
#include "internal/thread_annotations.h"

namespace tarnwick::sync {

template <typename V>
class RWMutexMap {
 public:
  // The value under `key` and true, or the empty value and false.
  std::pair<V, bool> Get(const std::string& key) {
    ReaderLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return {V{}, false};
    return {it->second, true};
  }

  // Stores `value`, replacing any earlier one.
  void Set(const std::string& key, V value) {
    WriterLock lock(mu_);
    map_[key] = std::move(value);
  }

  // Removes `key`; a missing key is no change.
  void Del(const std::string& key) {
    WriterLock lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) spare_.Erase(map_, it);
  }

  // Runs f(slot) with the lock held alone, `slot` being the value under
  // `key` (an empty value when there is none); f may change it. An entry
  // that f leaves empty (equal to V{}) is removed. For a change that
  // depends on what is there, made in one step. f must not use this map.
  template <typename F>
  void Update(const std::string& key, F&& f) {
    WriterLock lock(mu_);
    auto it = map_.find(key);
    V slot = it != map_.end() ? it->second : V{};
    f(slot);
    if (slot == V{}) {
      if (it != map_.end()) spare_.Erase(map_, it);
    } else if (it != map_.end()) {
      it->second = std::move(slot);
    } else {
      spare_.Insert(map_, key, std::move(slot));
    }
  }

  // Removes `key` only while it still holds `expected`; returns whether it
  // did. Lets an owner remove its own entry without taking away one that a
  // later owner put under the same key.
  bool DelIf(const std::string& key, const V& expected) {
    WriterLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || !(it->second == expected)) return false;
    spare_.Erase(map_, it);
    return true;
  }

  // Calls f(key, value) for each entry, in no fixed order, under the shared
  // lock: f must not change this map.
  template <typename F>
  void Visit(F&& f) {
    ReaderLock lock(mu_);
    for (const auto& [k, v] : map_) f(k, v);
  }

 private:
  using Map = std::unordered_map<std::string, V>;

  SharedMutex mu_;
  Map map_ GUARDED_BY(mu_);
  SpareNodes<Map, 64> spare_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::sync
