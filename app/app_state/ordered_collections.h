#pragma once
// A set and a map that keep insertion order, as the state's node sets and
// maps do: "the oldest probe still running" is the first one left. The
// screens look nodes up in them once per catalog entry on every sync, so
// look-up goes through a hash index; removal is linear, and rare.

#include <cstddef>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velt {

template <typename K, typename V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  // Sets the value of `key`; an existing key keeps its position.
  void set(K key, V value) {
    if (auto* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    _index.emplace(key, _entries.size());
    _entries.emplace_back(std::move(key), std::move(value));
  }
  V* find(const K& key) {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &_entries[it->second].second;
  }
  const V* find(const K& key) const {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &_entries[it->second].second;
  }
  bool contains(const K& key) const { return _index.contains(key); }
  bool erase(const K& key) {
    auto it = _index.find(key);
    if (it == _index.end()) return false;
    const std::size_t position = it->second;
    _index.erase(it);
    _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(position));
    for (std::size_t i = position; i < _entries.size(); ++i) _index[_entries[i].first] = i;
    return true;
  }
  void clear() {
    _entries.clear();
    _index.clear();
  }
  bool empty() const noexcept { return _entries.empty(); }
  std::size_t size() const noexcept { return _entries.size(); }
  const_iterator begin() const noexcept { return _entries.begin(); }
  const_iterator end() const noexcept { return _entries.end(); }
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a._entries == b._entries; }

 private:
  std::vector<Entry> _entries;
  std::unordered_map<K, std::size_t> _index;
};

template <typename T>
class OrderedSet {
 public:
  struct Nothing {
    friend bool operator==(Nothing, Nothing) { return true; }
  };
  // Iterates the values, not the map's entries.
  class const_iterator {
   public:
    using Inner = typename OrderedMap<T, Nothing>::const_iterator;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using pointer = const T*;
    using iterator_category = std::forward_iterator_tag;
    const_iterator() = default;
    explicit const_iterator(Inner inner) : _inner(inner) {}
    const T& operator*() const { return _inner->first; }
    const T* operator->() const { return &_inner->first; }
    const_iterator& operator++() {
      ++_inner;
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++_inner;
      return copy;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    Inner _inner;
  };

  // Appends `value` unless present; returns whether it was added.
  bool insert(T value) {
    if (contains(value)) return false;
    _map.set(std::move(value), Nothing{});
    return true;
  }
  // Returns whether `value` was present.
  bool erase(const T& value) { return _map.erase(value); }
  bool contains(const T& value) const { return _map.contains(value); }
  void clear() { _map.clear(); }
  bool empty() const noexcept { return _map.empty(); }
  std::size_t size() const noexcept { return _map.size(); }
  const_iterator begin() const noexcept { return const_iterator(_map.begin()); }
  const_iterator end() const noexcept { return const_iterator(_map.end()); }
  friend bool operator==(const OrderedSet&, const OrderedSet&) = default;

 private:
  OrderedMap<T, Nothing> _map;
};

}  // namespace velt
