// MapIndex: the memory map's entries as an AVL tree by Start, each node
// also knowing the largest free entry below it, so that finding the entry
// of an address and the highest free range that fits cost O(log n).
//
// The tree mirrors RangeList exactly: every linked entry is a node. It is
// trusted only while the map keeps the rules every map operation keeps
// (entries never overlap, and neighbours of equal type and attribute are
// always merged); under those rules each address has one entry and the
// list's first match is the tree's only match. An insertion that breaks
// them switches the index off for the boot and the list walks answer.
#include "foundation/memory/PageMap.h"

// All of these: PageLock.
bool MapIndexValid = false;
bool MapIndexBroken = false;
MemoryMapEntry* MapIndexRoot = nullptr;
UINTN MapEntryCount = 0;
// Below about a hundred entries a walk of the list costs less than the
// tree's upkeep; the gap between the two keeps a map near the edge from
// building and dropping the index on every change.
UINTN MapIndexBuildAbove = 128;
UINTN MapIndexDropBelow = 64;

namespace {

// PageLock. The entry the last lookup found: map changes come in runs at
// one address (FreePages looks the entry up, then RetypePages does), and
// entries never overlap while the index is valid, so containment in it is
// the answer.
MemoryMapEntry* LastFound = nullptr;

UINT8 HeightOf(const MemoryMapEntry* node) {
  return node == nullptr ? 0 : node->IndexHeight;
}
UINT64 MaxFreeOf(const MemoryMapEntry* node) {
  return node == nullptr ? 0 : node->IndexMaxFreePages;
}
UINT64 OwnFreePages(const MemoryMapEntry* node) {
  return node->Type == EfiConventionalMemory ? ((node->End - node->Start) >> EFI_PAGE_SHIFT) + 1 : 0;
}
UINT64 Larger(UINT64 a, UINT64 b) {
  return a > b ? a : b;
}

void Update(MemoryMapEntry* node) {
  UINT8 left = HeightOf(node->IndexLeft), right = HeightOf(node->IndexRight);
  node->IndexHeight = static_cast<UINT8>(1 + (left > right ? left : right));
  node->IndexMaxFreePages =
      Larger(OwnFreePages(node), Larger(MaxFreeOf(node->IndexLeft), MaxFreeOf(node->IndexRight)));
}

MemoryMapEntry* RotateRight(MemoryMapEntry* node) {
  MemoryMapEntry* left = node->IndexLeft;
  node->IndexLeft = left->IndexRight;
  left->IndexRight = node;
  Update(node);
  Update(left);
  return left;
}

MemoryMapEntry* RotateLeft(MemoryMapEntry* node) {
  MemoryMapEntry* right = node->IndexRight;
  node->IndexRight = right->IndexLeft;
  right->IndexLeft = node;
  Update(node);
  Update(right);
  return right;
}

MemoryMapEntry* Balance(MemoryMapEntry* node) {
  Update(node);
  const int skew = HeightOf(node->IndexLeft) - HeightOf(node->IndexRight);
  if (skew > 1) {
    if (HeightOf(node->IndexLeft->IndexLeft) < HeightOf(node->IndexLeft->IndexRight)) {
      node->IndexLeft = RotateLeft(node->IndexLeft);
    }
    return RotateRight(node);
  }
  if (skew < -1) {
    if (HeightOf(node->IndexRight->IndexRight) < HeightOf(node->IndexRight->IndexLeft)) {
      node->IndexRight = RotateRight(node->IndexRight);
    }
    return RotateLeft(node);
  }
  return node;
}

MemoryMapEntry* RemoveLowest(MemoryMapEntry* node, MemoryMapEntry** lowest) {
  if (node->IndexLeft == nullptr) {
    *lowest = node;
    return node->IndexRight;
  }
  node->IndexLeft = RemoveLowest(node->IndexLeft, lowest);
  return Balance(node);
}

// `found` turns false when the entry is not in the tree (the index is then
// no longer the list's mirror).
MemoryMapEntry* Remove(MemoryMapEntry* node, MemoryMapEntry* entry, bool* found) {
  if (node == nullptr) {
    *found = false;
    return nullptr;
  }
  if (entry->Start < node->Start) {
    node->IndexLeft = Remove(node->IndexLeft, entry, found);
  } else if (entry->Start > node->Start) {
    node->IndexRight = Remove(node->IndexRight, entry, found);
  } else if (node != entry) {
    *found = false;
    return node;
  } else {
    MemoryMapEntry* left = node->IndexLeft;
    MemoryMapEntry* right = node->IndexRight;
    node->IndexLeft = node->IndexRight = nullptr;
    node->IndexHeight = 0;
    if (left == nullptr) return right;
    if (right == nullptr) return left;
    MemoryMapEntry* successor = nullptr;
    right = RemoveLowest(right, &successor);
    successor->IndexLeft = left;
    successor->IndexRight = right;
    return Balance(successor);
  }
  return Balance(node);
}

// After the entry's own free size changed: the largest free sizes on the
// way up to the root, as far as they change.
void Refresh(MemoryMapEntry* entry) {
  constexpr int kMaxDepth = 64;
  MemoryMapEntry* path[kMaxDepth];
  int depth = 0;
  for (MemoryMapEntry* node = MapIndexRoot; node != entry; node = entry->Start < node->Start ? node->IndexLeft : node->IndexRight) {
    if (node == nullptr || depth == kMaxDepth) {
      MapIndexSwitchOff();
      return;
    }
    path[depth++] = node;
  }
  UINT64 before = entry->IndexMaxFreePages;
  Update(entry);
  if (entry->IndexMaxFreePages == before) return;
  while (depth-- > 0) {
    before = path[depth]->IndexMaxFreePages;
    Update(path[depth]);
    if (path[depth]->IndexMaxFreePages == before) return;
  }
}

// Highest-starting node at or below `address`.
MemoryMapEntry* AtOrBelow(UINT64 address) {
  MemoryMapEntry* best = nullptr;
  for (MemoryMapEntry* node = MapIndexRoot; node != nullptr;) {
    if (node->Start <= address) {
      best = node;
      node = node->IndexRight;
    } else {
      node = node->IndexLeft;
    }
  }
  return best;
}

// Lowest-starting node above `address`.
MemoryMapEntry* Above(UINT64 address) {
  MemoryMapEntry* best = nullptr;
  for (MemoryMapEntry* node = MapIndexRoot; node != nullptr;) {
    if (node->Start > address) {
      best = node;
      node = node->IndexLeft;
    } else {
      node = node->IndexRight;
    }
  }
  return best;
}

bool SameKind(const MemoryMapEntry* a, const MemoryMapEntry* b) {
  return a->Type == b->Type && a->Attribute == b->Attribute;
}

void SwitchOff() {
  MapIndexSwitchOff();
}

MemoryMapEntry* HighestFree(MemoryMapEntry* node, UINT64 bound, UINT64 pages) {
  if (node == nullptr || node->IndexMaxFreePages < pages) return nullptr;
  if (node->Start < bound) {
    if (MemoryMapEntry* right = HighestFree(node->IndexRight, bound, pages)) return right;
    if (OwnFreePages(node) >= pages) return node;
  }
  return HighestFree(node->IndexLeft, bound, pages);
}

}  // namespace

void MapIndexSwitchOff() {
  LastFound = nullptr;
  MapIndexValid = false;
  MapIndexBroken = true;
  MapIndexRoot = nullptr;
}

void MapIndexInsert(MemoryMapEntry* entry) {
  if (!MapIndexValid) return;
  // Down to the leaf, noting the path and the neighbours by address.
  constexpr int kMaxDepth = 64;  // an AVL tree of 2^32 nodes is at most 46 high
  MemoryMapEntry** path[kMaxDepth];
  int depth = 0;
  MemoryMapEntry* below = nullptr;
  MemoryMapEntry* above = nullptr;
  MemoryMapEntry** link = &MapIndexRoot;
  while (*link != nullptr) {
    if (depth == kMaxDepth) {
      SwitchOff();
      return;
    }
    path[depth++] = link;
    MemoryMapEntry* node = *link;
    if (entry->Start < node->Start) {
      above = node;
      link = &node->IndexLeft;
    } else {
      below = node;
      link = &node->IndexRight;
    }
  }
  // The neighbours must neither overlap the entry nor continue it with the
  // same type and attribute; otherwise the list's first match could differ
  // from the tree's, so the index stops answering.
  if (below != nullptr && (below->End >= entry->Start || (below->End + 1 == entry->Start && SameKind(below, entry)))) {
    SwitchOff();
    return;
  }
  if (above != nullptr && (above->Start <= entry->End || (entry->End + 1 == above->Start && SameKind(entry, above)))) {
    SwitchOff();
    return;
  }
  entry->IndexLeft = entry->IndexRight = nullptr;
  Update(entry);
  *link = entry;
  // Back up: rebalance while heights change; above that only the largest
  // free size can still grow, and only up to the new entry's.
  const UINT64 free = entry->IndexMaxFreePages;
  bool heightsSettled = false;
  while (depth-- > 0) {
    MemoryMapEntry* node = *path[depth];
    if (heightsSettled) {
      if (node->IndexMaxFreePages >= free) return;
      node->IndexMaxFreePages = free;
      continue;
    }
    const UINT8 height = node->IndexHeight;
    *path[depth] = Balance(node);
    heightsSettled = (*path[depth])->IndexHeight == height;
  }
}

void MapIndexRemove(MemoryMapEntry* entry) {
  if (!MapIndexValid) return;
  if (LastFound == entry) LastFound = nullptr;
  bool found = true;
  MapIndexRoot = Remove(MapIndexRoot, entry, &found);
  if (!found) SwitchOff();
}

void MapIndexFollowSize() {
  if (MapIndexValid && MapEntryCount < MapIndexDropBelow) {
    LastFound = nullptr;
    MapIndexValid = false;
    MapIndexRoot = nullptr;
    return;
  }
  if (MapIndexValid || MapIndexBroken || MapEntryCount <= MapIndexBuildAbove) return;
  LastFound = nullptr;
  MapIndexRoot = nullptr;
  MapIndexValid = true;
  for (ListEntry* link : ListRange{&RangeList}) {
    MapIndexInsert(EntryOf(link));
    if (!MapIndexValid) return;
  }
}

void MapIndexResized(MemoryMapEntry* entry) {
  // Only a free entry's size counts in the tree.
  if (MapIndexValid && entry->Type == EfiConventionalMemory) Refresh(entry);
}

MemoryMapEntry* MapIndexReplace(MemoryMapEntry* old, MemoryMapEntry* fresh) {
  if (!MapIndexValid) return nullptr;
  if (LastFound == old) LastFound = fresh;
  MemoryMapEntry** link = &MapIndexRoot;
  MemoryMapEntry* next = nullptr;  // lowest node above `old` on the way down
  while (*link != nullptr && *link != old) {
    if (old->Start < (*link)->Start) {
      next = *link;
      link = &(*link)->IndexLeft;
    } else {
      link = &(*link)->IndexRight;
    }
  }
  if (*link == nullptr) {
    SwitchOff();
    return nullptr;
  }
  for (MemoryMapEntry* right = old->IndexRight; right != nullptr; right = right->IndexLeft) next = right;
  fresh->IndexLeft = old->IndexLeft;
  fresh->IndexRight = old->IndexRight;
  fresh->IndexHeight = old->IndexHeight;
  fresh->IndexMaxFreePages = old->IndexMaxFreePages;
  old->IndexLeft = old->IndexRight = nullptr;
  old->IndexHeight = 0;
  *link = fresh;
  return next;
}

MemoryMapEntry* MapIndexContaining(UINT64 address) {
  if (LastFound != nullptr && LastFound->Start <= address && address <= LastFound->End) return LastFound;
  MemoryMapEntry* entry = AtOrBelow(address);
  if (entry == nullptr || address > entry->End) return nullptr;
  LastFound = entry;
  return entry;
}

void MapIndexNeighbours(UINT64 start, MemoryMapEntry** below, MemoryMapEntry** above) {
  *below = *above = nullptr;
  for (MemoryMapEntry* node = MapIndexRoot; node != nullptr;) {
    if (node->Start <= start) {
      *below = node;
      node = node->IndexRight;
    } else {
      *above = node;
      node = node->IndexLeft;
    }
  }
}

MemoryMapEntry* MapIndexNextFromPages(UINT64 start, MemoryMapEntry* next) {
  // Stack slots (at most kEntryStackSlots) are stepped over.
  MemoryMapEntry* entry = next != nullptr ? next : Above(start);
  while (entry != nullptr && !entry->FromPages) entry = Above(entry->Start);
  return entry;
}

MemoryMapEntry* MapIndexHighestFree(UINT64 bound, UINT64 pages) {
  return HighestFree(MapIndexRoot, bound, pages);
}

namespace {

// In-order walk checking order, heights and free sizes; `cursor` steps
// along RangeList's entries sorted by Start (see CheckMapIndex).
const char* CheckSubtree(const MemoryMapEntry* node, const MemoryMapEntry* const* sorted, UINTN count, UINTN* at) {
  if (node == nullptr) return nullptr;
  if (const char* fault = CheckSubtree(node->IndexLeft, sorted, count, at)) return fault;
  if (*at >= count || sorted[*at] != node) return "memory map index: nodes differ from the map entries";
  ++*at;
  UINT8 left = HeightOf(node->IndexLeft), right = HeightOf(node->IndexRight);
  if (node->IndexHeight != 1 + (left > right ? left : right)) return "memory map index: wrong height";
  if (left > right + 1 || right > left + 1) return "memory map index: unbalanced";
  UINT64 most = Larger(OwnFreePages(node), Larger(MaxFreeOf(node->IndexLeft), MaxFreeOf(node->IndexRight)));
  if (node->IndexMaxFreePages != most) return "memory map index: wrong largest free size";
  return CheckSubtree(node->IndexRight, sorted, count, at);
}

}  // namespace

const char* CheckMapIndexAgainst(const MemoryMapEntry* const* sorted, UINTN count) {
  if (!MapIndexValid) return MapIndexRoot == nullptr ? nullptr : "memory map index: switched off but not empty";
  UINTN at = 0;
  if (const char* fault = CheckSubtree(MapIndexRoot, sorted, count, &at)) return fault;
  return at == count ? nullptr : "memory map index: map entries missing from it";
}
