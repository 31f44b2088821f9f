// RWMutexMap: a map from string keys to values of one type, safe to use from
// many threads at once. Reads (Get, Visit) share the lock; changes (Set, Del)
// take it alone. A default-constructed map is ready; its storage is made on
// first use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace tarnwick::sync {

template <typename V>
class RWMutexMap {
 public:
  // The value under `key` and true, or the empty value and false.
  std::pair<V, bool> Get(const std::string& key) {
    ensure();
    std::shared_lock<std::shared_mutex> lock(mu);
    auto it = mp->find(key);
    if (it == mp->end()) return {V{}, false};
    return {it->second, true};
  }

  // Stores `value`, replacing any earlier one.
  void Set(const std::string& key, V value) {
    ensure();
    std::unique_lock<std::shared_mutex> lock(mu);
    (*mp)[key] = std::move(value);
  }

  // Removes `key`; a missing key is no change.
  void Del(const std::string& key) {
    ensure();
    std::unique_lock<std::shared_mutex> lock(mu);
    mp->erase(key);
  }

  // Runs f(slot) with the lock held alone, `slot` being the value under
  // `key` (an empty value when there is none); f may change it. An entry
  // that f leaves empty (equal to V{}) is removed. For a change that
  // depends on what is there, made in one step. f must not use this map.
  template <typename F>
  void Update(const std::string& key, F&& f) {
    ensure();
    std::unique_lock<std::shared_mutex> lock(mu);
    auto it = mp->find(key);
    V slot = it != mp->end() ? it->second : V{};
    f(slot);
    if (slot == V{}) {
      if (it != mp->end()) mp->erase(it);
    } else if (it != mp->end()) {
      it->second = std::move(slot);
    } else {
      mp->emplace(key, std::move(slot));
    }
  }

  // Removes `key` only while it still holds `expected`; returns whether it
  // did. Lets an owner remove its own entry without taking away one that a
  // later owner put under the same key.
  bool DelIf(const std::string& key, const V& expected) {
    ensure();
    std::unique_lock<std::shared_mutex> lock(mu);
    auto it = mp->find(key);
    if (it == mp->end() || !(it->second == expected)) return false;
    mp->erase(it);
    return true;
  }

  // Calls f(key, value) for each entry, in no fixed order, under the shared
  // lock: f must not change this map.
  template <typename F>
  void Visit(F&& f) {
    ensure();
    std::shared_lock<std::shared_mutex> lock(mu);
    for (const auto& [k, v] : *mp) f(k, v);
  }

 private:
  void ensure() {
    std::unique_lock<std::shared_mutex> lock(mu);
    if (!mp) mp = std::make_unique<std::map<std::string, V>>();
  }

  std::shared_mutex mu;
  std::unique_ptr<std::map<std::string, V>> mp;  // guarded by mu
};

}  // namespace tarnwick::sync
