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

// The link that points at `old` (in its parent, or the root) now points at
// `fresh`.
void SetChild(MemoryMapEntry* parent, const MemoryMapEntry* old, MemoryMapEntry* fresh) {
  if (parent == nullptr) {
    MapIndexRoot = fresh;
  } else if (parent->IndexLeft == old) {
    parent->IndexLeft = fresh;
  } else {
    parent->IndexRight = fresh;
  }
}

MemoryMapEntry* RotateRight(MemoryMapEntry* node) {
  MemoryMapEntry* left = node->IndexLeft;
  MemoryMapEntry* parent = node->IndexParent;
  node->IndexLeft = left->IndexRight;
  if (node->IndexLeft != nullptr) node->IndexLeft->IndexParent = node;
  left->IndexRight = node;
  node->IndexParent = left;
  left->IndexParent = parent;
  SetChild(parent, node, left);
  Update(node);
  Update(left);
  return left;
}

MemoryMapEntry* RotateLeft(MemoryMapEntry* node) {
  MemoryMapEntry* right = node->IndexRight;
  MemoryMapEntry* parent = node->IndexParent;
  node->IndexRight = right->IndexLeft;
  if (node->IndexRight != nullptr) node->IndexRight->IndexParent = node;
  right->IndexLeft = node;
  node->IndexParent = right;
  right->IndexParent = parent;
  SetChild(parent, node, right);
  Update(node);
  Update(right);
  return right;
}

// Recomputes `node` and rotates it back into balance; its parent's link
// follows. Returns the subtree's root.
MemoryMapEntry* Balance(MemoryMapEntry* node) {
  Update(node);
  const int skew = HeightOf(node->IndexLeft) - HeightOf(node->IndexRight);
  if (skew > 1) {
    if (HeightOf(node->IndexLeft->IndexLeft) < HeightOf(node->IndexLeft->IndexRight)) RotateLeft(node->IndexLeft);
    return RotateRight(node);
  }
  if (skew < -1) {
    if (HeightOf(node->IndexRight->IndexRight) < HeightOf(node->IndexRight->IndexLeft)) RotateRight(node->IndexRight);
    return RotateLeft(node);
  }
  return node;
}

// From `node` up to the root after a change below or in it: balance,
// heights and largest free sizes, until a subtree comes out as high and
// with as large a free size as it had (nothing above it can then change).
// Not before `through` has been passed, when given: a node that took the
// place of another still holds that one's figures.
void FixUpwards(MemoryMapEntry* node, const MemoryMapEntry* through = nullptr) {
  while (node != nullptr) {
    const UINT8 height = node->IndexHeight;
    const UINT64 most = node->IndexMaxFreePages;
    if (node == through) through = nullptr;
    MemoryMapEntry* top = Balance(node);
    if (through == nullptr && top->IndexHeight == height && top->IndexMaxFreePages == most) return;
    node = top->IndexParent;
  }
}

// True when `entry` is a node of the tree (its parent, or the root, points
// at it).
bool InTree(const MemoryMapEntry* entry) {
  if (entry->IndexHeight == 0) return false;
  const MemoryMapEntry* parent = entry->IndexParent;
  if (parent == nullptr) return MapIndexRoot == entry;
  return parent->IndexLeft == entry || parent->IndexRight == entry;
}

// Hangs `entry` at the empty link of `parent` on the given side (the root
// when `parent` is NULL).
void Attach(MemoryMapEntry* entry, MemoryMapEntry* parent, bool left) {
  entry->IndexLeft = entry->IndexRight = nullptr;
  entry->IndexParent = parent;
  Update(entry);
  if (parent == nullptr) {
    MapIndexRoot = entry;
  } else if (left) {
    parent->IndexLeft = entry;
  } else {
    parent->IndexRight = entry;
  }
  FixUpwards(parent);
}

// Takes a node out of the tree; its successor by Start takes its place
// when it has two children.
void Detach(MemoryMapEntry* entry) {
  MemoryMapEntry* parent = entry->IndexParent;
  MemoryMapEntry* left = entry->IndexLeft;
  MemoryMapEntry* right = entry->IndexRight;
  MemoryMapEntry* fixFrom = parent;
  MemoryMapEntry* successor = nullptr;
  if (left == nullptr || right == nullptr) {
    MemoryMapEntry* child = left != nullptr ? left : right;
    if (child != nullptr) child->IndexParent = parent;
    SetChild(parent, entry, child);
  } else {
    successor = right;
    while (successor->IndexLeft != nullptr) successor = successor->IndexLeft;
    if (successor == right) {
      fixFrom = successor;
    } else {
      fixFrom = successor->IndexParent;
      fixFrom->IndexLeft = successor->IndexRight;
      if (successor->IndexRight != nullptr) successor->IndexRight->IndexParent = fixFrom;
      successor->IndexRight = right;
      right->IndexParent = successor;
    }
    successor->IndexLeft = left;
    left->IndexParent = successor;
    successor->IndexParent = parent;
    successor->IndexHeight = entry->IndexHeight;
    successor->IndexMaxFreePages = entry->IndexMaxFreePages;
    SetChild(parent, entry, successor);
  }
  entry->IndexLeft = entry->IndexRight = entry->IndexParent = nullptr;
  entry->IndexHeight = 0;
  FixUpwards(fixFrom, successor);
}

// `fresh` takes the node of `old` as it is (figures included).
void TakePlace(MemoryMapEntry* old, MemoryMapEntry* fresh) {
  fresh->IndexLeft = old->IndexLeft;
  fresh->IndexRight = old->IndexRight;
  fresh->IndexParent = old->IndexParent;
  fresh->IndexHeight = old->IndexHeight;
  fresh->IndexMaxFreePages = old->IndexMaxFreePages;
  if (fresh->IndexLeft != nullptr) fresh->IndexLeft->IndexParent = fresh;
  if (fresh->IndexRight != nullptr) fresh->IndexRight->IndexParent = fresh;
  SetChild(old->IndexParent, old, fresh);
  old->IndexLeft = old->IndexRight = old->IndexParent = nullptr;
  old->IndexHeight = 0;
  if (LastFound == old) LastFound = fresh;
}

// The node starting next above `node`, or NULL.
MemoryMapEntry* Successor(MemoryMapEntry* node) {
  if (node->IndexRight != nullptr) {
    node = node->IndexRight;
    while (node->IndexLeft != nullptr) node = node->IndexLeft;
    return node;
  }
  MemoryMapEntry* parent = node->IndexParent;
  while (parent != nullptr && node == parent->IndexRight) {
    node = parent;
    parent = parent->IndexParent;
  }
  return parent;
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
  // Down to the leaf, noting the neighbours by address.
  constexpr int kMaxDepth = 64;  // an AVL tree of 2^32 nodes is at most 46 high
  int depth = 0;
  MemoryMapEntry* below = nullptr;
  MemoryMapEntry* above = nullptr;
  MemoryMapEntry* parent = nullptr;
  bool left = false;
  for (MemoryMapEntry* node = MapIndexRoot; node != nullptr;) {
    if (++depth > kMaxDepth) {
      SwitchOff();
      return;
    }
    parent = node;
    left = entry->Start < node->Start;
    if (left) {
      above = node;
      node = node->IndexLeft;
    } else {
      below = node;
      node = node->IndexRight;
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
  Attach(entry, parent, left);
}

void MapIndexInsertBetween(MemoryMapEntry* entry, MemoryMapEntry* below, MemoryMapEntry* above) {
  if (!MapIndexValid) return;
  // The in-order neighbours of an empty link: either the lower one has no
  // right child, or the upper one (the lowest node of that right subtree)
  // has no left child.
  if (below != nullptr && below->IndexRight == nullptr) {
    Attach(entry, below, false);
  } else if (above != nullptr && above->IndexLeft == nullptr) {
    Attach(entry, above, true);
  } else if (below == nullptr && above == nullptr && MapIndexRoot == nullptr) {
    Attach(entry, nullptr, false);
  } else {
    SwitchOff();
    return;
  }
  LastFound = entry;
}

void MapIndexTakeOver(MemoryMapEntry* old, MemoryMapEntry* fresh) {
  if (!MapIndexValid) return;
  if (!InTree(old)) {
    SwitchOff();
    return;
  }
  TakePlace(old, fresh);
  FixUpwards(fresh);
  LastFound = fresh;
}

void MapIndexRemove(MemoryMapEntry* entry) {
  if (!MapIndexValid) return;
  if (LastFound == entry) LastFound = nullptr;
  if (!InTree(entry)) {
    SwitchOff();
    return;
  }
  Detach(entry);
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
  if (!MapIndexValid || entry->Type != EfiConventionalMemory) return;
  if (!InTree(entry)) {
    SwitchOff();
    return;
  }
  FixUpwards(entry);
}

MemoryMapEntry* MapIndexReplace(MemoryMapEntry* old, MemoryMapEntry* fresh) {
  if (!MapIndexValid) return nullptr;
  if (!InTree(old)) {
    SwitchOff();
    return nullptr;
  }
  TakePlace(old, fresh);
  return Successor(fresh);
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
  MemoryMapEntry* found = HighestFree(MapIndexRoot, bound, pages);
  // The allocation that follows converts a piece of it.
  if (found != nullptr) LastFound = found;
  return found;
}

namespace {

// In-order walk checking order, heights and free sizes; `cursor` steps
// along RangeList's entries sorted by Start (see CheckMapIndex).
const char* CheckSubtree(const MemoryMapEntry* node, const MemoryMapEntry* const* sorted, UINTN count, UINTN* at) {
  if (node == nullptr) return nullptr;
  if (const char* fault = CheckSubtree(node->IndexLeft, sorted, count, at)) return fault;
  if (*at >= count || sorted[*at] != node) return "memory map index: nodes differ from the map entries";
  if (node->IndexLeft != nullptr && node->IndexLeft->IndexParent != node) return "memory map index: wrong parent link";
  if (node->IndexRight != nullptr && node->IndexRight->IndexParent != node) return "memory map index: wrong parent link";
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
  if (MapIndexRoot != nullptr && MapIndexRoot->IndexParent != nullptr) return "memory map index: the root has a parent";
  if (const char* fault = CheckSubtree(MapIndexRoot, sorted, count, &at)) return fault;
  return at == count ? nullptr : "memory map index: map entries missing from it";
}
