#pragma once
// A set and a map that keep insertion order, as the state's node sets and
// maps do: "the oldest probe still running" is the first one left. The
// collections hold a handful to a few hundred entries, so a vector with
// linear look-up is both the simplest and the fastest choice.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace velt {

template <typename T>
class OrderedSet {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  // Appends `value` unless present; returns whether it was added.
  bool insert(T value) {
    if (contains(value)) return false;
    _items.push_back(std::move(value));
    return true;
  }
  // Returns whether `value` was present.
  bool erase(const T& value) {
    auto it = std::find(_items.begin(), _items.end(), value);
    if (it == _items.end()) return false;
    _items.erase(it);
    return true;
  }
  bool contains(const T& value) const { return std::find(_items.begin(), _items.end(), value) != _items.end(); }
  void clear() { _items.clear(); }
  bool empty() const noexcept { return _items.empty(); }
  std::size_t size() const noexcept { return _items.size(); }
  const_iterator begin() const noexcept { return _items.begin(); }
  const_iterator end() const noexcept { return _items.end(); }
  friend bool operator==(const OrderedSet&, const OrderedSet&) = default;

 private:
  std::vector<T> _items;
};

template <typename K, typename V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  // Sets the value of `key`; an existing key keeps its position.
  void set(K key, V value) {
    if (auto* existing = find(key)) {
      *existing = std::move(value);
    } else {
      _entries.emplace_back(std::move(key), std::move(value));
    }
  }
  V* find(const K& key) {
    auto it = position(key);
    return it == _entries.end() ? nullptr : &it->second;
  }
  const V* find(const K& key) const {
    auto it = std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == key; });
    return it == _entries.end() ? nullptr : &it->second;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }
  bool erase(const K& key) {
    auto it = position(key);
    if (it == _entries.end()) return false;
    _entries.erase(it);
    return true;
  }
  void clear() { _entries.clear(); }
  bool empty() const noexcept { return _entries.empty(); }
  std::size_t size() const noexcept { return _entries.size(); }
  const_iterator begin() const noexcept { return _entries.begin(); }
  const_iterator end() const noexcept { return _entries.end(); }

 private:
  typename std::vector<Entry>::iterator position(const K& key) {
    return std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == key; });
  }
  std::vector<Entry> _entries;
};

}  // namespace velt
