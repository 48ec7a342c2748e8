// A circular doubly linked list whose nodes come from the owner's allocator record: a
// sentinel node made at the first insertion, an element count, nodes of {previous, next,
// value}. Values are copied into their nodes (a counted pointer takes a reference) and
// released with them. Iteration runs in insertion order.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "qzext/qz_platform.h"

namespace tej::qz {

// The list's allocator parameter: the nodes come from the allocator record given to the
// list, not from an allocator type.
struct NullAllocator {};

template <typename T, typename Alloc = NullAllocator>
class List {
 public:
  struct Link {
    Link* prev;
    Link* next;
  };
  struct Node : Link {
    explicit Node(const T& v) : Link{nullptr, nullptr}, value(v) {}
    T value;
  };

  class iterator {
   public:
    explicit iterator(Link* link = nullptr) : m_link(link) {}
    T& operator*() const { return static_cast<Node*>(m_link)->value; }
    T* operator->() const { return &static_cast<Node*>(m_link)->value; }
    iterator& operator++() {
      m_link = m_link->next;
      return *this;
    }
    bool operator==(const iterator& other) const { return m_link == other.m_link; }
    bool operator!=(const iterator& other) const { return m_link != other.m_link; }
    Link* link() const { return m_link; }

   private:
    Link* m_link;
  };

  explicit List(TejQzAllocator* allocator) : m_allocator(allocator) {}
  ~List() {
    clear();
    if (m_sentinel != nullptr) m_allocator->free(m_sentinel, m_allocator->user);
  }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // A node holding a copy of value, not linked yet; null when the allocator has no memory.
  Node* create_node(const T& value) {
    void* block = m_allocator->malloc(sizeof(Node), m_allocator->user);
    if (block == nullptr) return nullptr;
    return new (block) Node(value);
  }

  // Appends a copy of value: its node, or null when the allocator has no memory.
  Node* push_back(const T& value) {
    if (!makeSentinel()) return nullptr;
    Node* node = create_node(value);
    if (node == nullptr) return nullptr;
    node->prev = m_sentinel->prev;
    node->next = m_sentinel;
    m_sentinel->prev->next = node;
    m_sentinel->prev = node;
    ++m_count;
    return node;
  }

  // Unlinks and releases the element at position (never end()); the position after it.
  iterator erase(iterator position) {
    Link* link = position.link();
    Link* next = link->next;
    link->prev->next = next;
    next->prev = link->prev;
    --m_count;
    Node* node = static_cast<Node*>(link);
    node->~Node();
    m_allocator->free(node, m_allocator->user);
    return iterator(next);
  }

  void clear() {
    if (m_sentinel == nullptr) return;
    while (m_sentinel->next != m_sentinel) erase(begin());
  }

  iterator begin() const { return iterator(m_sentinel != nullptr ? m_sentinel->next : nullptr); }
  iterator end() const { return iterator(m_sentinel); }
  size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }

 private:
  bool makeSentinel() {
    if (m_sentinel != nullptr) return true;
    void* block = m_allocator->malloc(sizeof(Link), m_allocator->user);
    if (block == nullptr) return false;
    m_sentinel = new (block) Link{nullptr, nullptr};
    m_sentinel->prev = m_sentinel;
    m_sentinel->next = m_sentinel;
    return true;
  }

  TejQzAllocator* m_allocator;
  Link* m_sentinel = nullptr;
  size_t m_count = 0;
};

}  // namespace tej::qz
