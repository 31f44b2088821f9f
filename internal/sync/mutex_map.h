// RWMutexMap: a map from string keys to values of one type, safe to use from
// many threads at once. Reads (Get, Visit) share the lock; changes (Set, Del)
// take it alone. A default-constructed map is ready (it allocates nothing
// until the first entry). Nodes of removed entries are kept, a few, for the
// next entries: a map whose entries come and go (a registry of running
// jobs) then costs no allocation per entry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/spare_nodes.h"

namespace tarnwick::sync {

template <typename V>
class RWMutexMap {
 public:
  // The value under `key` and true, or the empty value and false.
  std::pair<V, bool> Get(const std::string& key) {
    std::shared_lock<std::shared_mutex> lock(mu);
    auto it = mp.find(key);
    if (it == mp.end()) return {V{}, false};
    return {it->second, true};
  }

  // Stores `value`, replacing any earlier one.
  void Set(const std::string& key, V value) {
    std::unique_lock<std::shared_mutex> lock(mu);
    mp[key] = std::move(value);
  }

  // Removes `key`; a missing key is no change.
  void Del(const std::string& key) {
    std::unique_lock<std::shared_mutex> lock(mu);
    auto it = mp.find(key);
    if (it != mp.end()) spare.Erase(mp, it);
  }

  // Runs f(slot) with the lock held alone, `slot` being the value under
  // `key` (an empty value when there is none); f may change it. An entry
  // that f leaves empty (equal to V{}) is removed. For a change that
  // depends on what is there, made in one step. f must not use this map.
  template <typename F>
  void Update(const std::string& key, F&& f) {
    std::unique_lock<std::shared_mutex> lock(mu);
    auto it = mp.find(key);
    V slot = it != mp.end() ? it->second : V{};
    f(slot);
    if (slot == V{}) {
      if (it != mp.end()) spare.Erase(mp, it);
    } else if (it != mp.end()) {
      it->second = std::move(slot);
    } else {
      spare.Insert(mp, key, std::move(slot));
    }
  }

  // Removes `key` only while it still holds `expected`; returns whether it
  // did. Lets an owner remove its own entry without taking away one that a
  // later owner put under the same key.
  bool DelIf(const std::string& key, const V& expected) {
    std::unique_lock<std::shared_mutex> lock(mu);
    auto it = mp.find(key);
    if (it == mp.end() || !(it->second == expected)) return false;
    spare.Erase(mp, it);
    return true;
  }

  // Calls f(key, value) for each entry, in no fixed order, under the shared
  // lock: f must not change this map.
  template <typename F>
  void Visit(F&& f) {
    std::shared_lock<std::shared_mutex> lock(mu);
    for (const auto& [k, v] : mp) f(k, v);
  }

 private:
  using Map = std::map<std::string, V>;

  std::shared_mutex mu;
  Map mp;                     // guarded by mu
  SpareNodes<Map, 64> spare;  // guarded by mu
};

}  // namespace tarnwick::sync
