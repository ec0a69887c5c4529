// A list whose copies share one store: the size of a shared_ptr, and a
// copy costs a reference count, not the items. For a list kept once per record
// for a whole run that thousands of records hold alike (the onDrift entries
// of assets naming the same conditions and sync). Reads see the items as a
// std::vector; a change to a list that shares its store first takes a copy
// of its own, so no other holder ever sees it. The store itself is never
// changed while shared, and so may be read from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vesk {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  SharedList() = default;
  SharedList(std::vector<T> items) { assign(std::move(items)); }
  SharedList(std::initializer_list<T> items) { assign(std::vector<T>(items)); }

  // The items, read-only; an empty list has no store.
  const std::vector<T>& items() const { return items_ ? *items_ : empty_items(); }
  operator const std::vector<T>&() const { return items(); }

  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return (*items_)[i]; }
  const T& at(std::size_t i) const { return items().at(i); }
  const T& front() const { return items_->front(); }
  const T& back() const { return items_->back(); }

  // Changes, each on a store of this list's own: these copy the items when
  // the store is shared, and the readers above never do.
  std::vector<T>& edit() { return own(); }
  void push_back(T item) { own().push_back(std::move(item)); }

  // Whether the two hold one store (not merely equal items).
  bool shares_with(const SharedList& other) const { return items_ && items_ == other.items_; }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.items_ == b.items_ || a.items() == b.items();
  }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.items() == b; }

 private:
  void assign(std::vector<T> items) {
    if (items.empty()) items_.reset();
    else items_ = std::make_shared<std::vector<T>>(std::move(items));
  }
  std::vector<T>& own() {
    if (!items_) items_ = std::make_shared<std::vector<T>>();
    else if (items_.use_count() > 1) items_ = std::make_shared<std::vector<T>>(*items_);
    return *items_;
  }
  static const std::vector<T>& empty_items() {
    static const std::vector<T> none;
    return none;
  }

  std::shared_ptr<std::vector<T>> items_;
};

// Hands out one store for every list of equal items it is given, so that
// lists read apart (one per record) end up sharing. `Key` is a cheap
// digest of a list (its names, say); lists under one key are compared item
// by item, so two lists share only when they are equal. Safe to use from
// several threads at once. Keeps every store it has handed out until it
// goes itself.
template <class T, class Key>
class ListSharing {
 public:
  SharedList<T> share(SharedList<T> list, Key key) {
    if (list.empty()) return list;
    std::lock_guard lock(mu_);
    auto& known = by_key_[std::move(key)];
    for (const SharedList<T>& one : known)
      if (one == list) return one;
    known.push_back(list);
    return list;
  }

 private:
  std::mutex mu_;
  std::map<Key, std::vector<SharedList<T>>> by_key_;
};

}  // namespace vesk
