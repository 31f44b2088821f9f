// RWMutexMap: a map from string keys to values of one type, safe to use from
// many threads at once. Reads (Get, Visit) share the lock; changes (Set, Del)
// take it alone. A default-constructed map is ready (it allocates nothing
// until the first entry). Nodes of removed entries are kept, a few, for the
// next entries: a map whose entries come and go (a registry of running
// jobs) then costs no allocation per entry. Hashed, not ordered: with some
// hundreds of entries a lookup touches a bucket and a node or two, where a
// tree walks a dozen nodes and their keys, scattered over the heap.
//
// Keys are copied into the map, unless KeyOf is given: then an entry is kept
// under the text its value names, KeyOf()(value), a std::string_view that the
// value's owner keeps alive while the entry holds the value. A registry of
// jobs keyed so holds no copy of an id (an id may be megabytes), and an
// entry whose value changes (Update) is kept under the new value's text.
// Only Update puts entries into such a map.
//
// Thread-safety: every member may be called from any thread; the map owns
// its entries, and a callback given to Update or Visit runs under its lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "internal/spare_nodes.h"
#include "internal/sync/mutex.h"
#include "internal/thread_annotations.h"

namespace tarnwick::sync {

template <typename V, typename KeyOf = void>
class RWMutexMap {
  static constexpr bool kKeysInValues = !std::is_void_v<KeyOf>;
  using Key = std::conditional_t<kKeysInValues, std::string_view, std::string>;

 public:
  // The value under `key` and true, or the empty value and false.
  std::pair<V, bool> Get(std::string_view key) {
    ReaderLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return {V{}, false};
    return {it->second, true};
  }

  // Stores `value`, replacing any earlier one.
  void Set(const std::string& key, V value) requires(!kKeysInValues) {
    WriterLock lock(mu_);
    map_[key] = std::move(value);
  }

  // Removes `key`; a missing key is no change.
  void Del(std::string_view key) {
    WriterLock lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) spare_.Erase(map_, it);
  }

  // Runs f(slot) with the lock held alone, `slot` being the value under
  // `key` (an empty value when there is none); f may change it. An entry
  // that f leaves empty (equal to V{}) is removed. For a change that
  // depends on what is there, made in one step. f must not use this map.
  template <typename F>
  void Update(std::string_view key, F&& f) {
    WriterLock lock(mu_);
    auto it = map_.find(key);
    V slot = it != map_.end() ? it->second : V{};
    f(slot);
    if (slot == V{}) {
      if (it != map_.end()) spare_.Erase(map_, it);
      return;
    }
    if constexpr (kKeysInValues) {
      // Kept under the text of the value it holds now: the value that
      // named the key before may be going.
      const std::string_view text = KeyOf()(slot);
      if (it != map_.end() && it->first.data() != text.data()) {
        spare_.Erase(map_, it);
        it = map_.end();
      }
      if (it == map_.end()) {
        spare_.Insert(map_, text, std::move(slot));
        return;
      }
      it->second = std::move(slot);
    } else if (it != map_.end()) {
      it->second = std::move(slot);
    } else {
      spare_.Insert(map_, std::string(key), std::move(slot));
    }
  }

  // Removes `key` only while it still holds `expected`; returns whether it
  // did. Lets an owner remove its own entry without taking away one that a
  // later owner put under the same key.
  bool DelIf(std::string_view key, const V& expected) {
    WriterLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || !(it->second == expected)) return false;
    spare_.Erase(map_, it);
    return true;
  }

  // Calls f(value) for the entry under `key`, if there is one, under the
  // shared lock: f must not change this map.
  template <typename F>
  void Read(std::string_view key, F&& f) {
    ReaderLock lock(mu_);
    const auto it = map_.find(key);
    if (it != map_.end()) f(it->second);
  }

  // Calls f(key, value) for each entry, in no fixed order, under the shared
  // lock: f must not change this map.
  template <typename F>
  void Visit(F&& f) {
    ReaderLock lock(mu_);
    for (const auto& [k, v] : map_) f(k, v);
  }

 private:
  // Looked up by any text without a key made for it.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Map = std::unordered_map<Key, V, Hash, std::equal_to<>>;

  SharedMutex mu_;
  Map map_ GUARDED_BY(mu_);
  SpareNodes<Map, 64> spare_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::sync
