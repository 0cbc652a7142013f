// Circular doubly-linked lists with a head record. A record sits on several
// lists through separate ListEntry fields; RecordOf() finds the record from
// one of its links.
#pragma once

#include <stddef.h>

#include "uefi/Base.h"

struct ListEntry {
  ListEntry* Forward;
  ListEntry* Back;
};

// An empty list: the head points to itself.
inline void InitializeList(ListEntry* head) { head->Forward = head->Back = head; }
inline bool IsListEmpty(const ListEntry* head) { return head->Forward == head; }
// A link whose forward pointer is NULL is on no list (records use this as
// the "not linked" mark where the owning subsystem says so).
inline bool IsLinked(const ListEntry* entry) { return entry->Forward != nullptr; }

inline void InsertTailList(ListEntry* head, ListEntry* entry) {
  entry->Forward = head;
  entry->Back = head->Back;
  head->Back->Forward = entry;
  head->Back = entry;
}

inline void InsertHeadList(ListEntry* head, ListEntry* entry) {
  entry->Forward = head->Forward;
  entry->Back = head;
  head->Forward->Back = entry;
  head->Forward = entry;
}

// Unlinks `entry`; its own pointers are left as they were unless `clear`.
inline void RemoveEntryList(ListEntry* entry, bool clear = false) {
  entry->Back->Forward = entry->Forward;
  entry->Forward->Back = entry->Back;
  if (clear) entry->Forward = entry->Back = nullptr;
}

// Pointer to the record of type T whose field at `offset` is `link`.
template <typename T>
inline T* RecordOf(ListEntry* link, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<UINT8*>(link) - offset);
}
#define LIST_RECORD(link, Type, Field) RecordOf<Type>((link), offsetof(Type, Field))

// for (ListEntry* link : ListRange(&head)) — do not unlink the current link
// while iterating; use the safe form for that.
struct ListIterator {
  ListEntry* Current;
  ListEntry* operator*() const { return Current; }
  ListIterator& operator++() {
    Current = Current->Forward;
    return *this;
  }
  bool operator!=(const ListIterator& other) const { return Current != other.Current; }
};
struct ListRange {
  ListEntry* Head;
  ListIterator begin() const { return {Head->Forward}; }
  ListIterator end() const { return {Head}; }
};

// Visits every link, taking the next pointer before the visit, so the visitor
// may unlink (and free) the current record.
template <typename Visitor>
inline void ForEachLinkSafe(ListEntry* head, Visitor&& visit) {
  for (ListEntry *link = head->Forward, *next = link->Forward; link != head; link = next, next = link->Forward) {
    visit(link);
  }
}
