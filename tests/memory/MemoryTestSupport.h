// Helpers shared by the memory tests: a fresh foundation per test and a
// readable view of GetMemoryMap.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "common/TestBoot.h"
#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"
#include "foundation/memory/Pool.h"

// Offers two views of the memory map to the tests. ReadMemoryMap goes through the public call, a
// size query first and the copy second, while MapEntries and EntryAt read the internal list. The
// vectors are copies and outlive later map changes, but EntryAt hands out a pointer to the live
// entry, to be read before the next change.
struct MapView {
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  std::vector<EFI_MEMORY_DESCRIPTOR> Descriptors;
};

// GetMemoryMap with a buffer of the size it asks for.
inline MapView ReadMemoryMap() {
  MapView view;
  UINTN size = 0;
  EFI_STATUS status = GetMemoryMap(&size, nullptr, &view.MapKey, &view.DescriptorSize, &view.Version);
  EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
  // The extra 192 bytes leave room for the map to grow between the size query and the second call.
  std::vector<UINT8> buffer(size + 4 * 48);
  size = buffer.size();
  view.Status = GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &view.MapKey,
                             &view.DescriptorSize, &view.Version);
  // A descriptor size of zero would keep the loop below from advancing.
  if (view.Status != EFI_SUCCESS || view.DescriptorSize == 0) return view;
  // Steps by the reported size, which UEFI allows to be larger than the C struct.
  for (UINTN at = 0; at < size; at += view.DescriptorSize) {
    view.Descriptors.push_back(*reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data() + at));
  }
  return view;
}

// The map entries (internal view), each as {type, start, end}.
struct RangeView {
  UINT32 Type;
  UINT64 Start;
  UINT64 End;
  UINT64 Attribute;
};
inline std::vector<RangeView> MapEntries() {
  std::vector<RangeView> out;
  for (ListEntry* link : ListRange{&RangeList}) {
    const MemoryMapEntry* entry = EntryOf(link);
    out.push_back({entry->Type, entry->Start, entry->End, entry->Attribute});
  }
  return out;
}
inline const MemoryMapEntry* EntryAt(UINT64 address) {
  return FindEntryContaining(address);
}

// Being a macro, it makes a failure report the line of the calling test; each check returns null
// or a text naming the broken rule.
#define EXPECT_MEMORY_CONSISTENT()                                       \
  do {                                                                   \
    const char* mapFailure = CheckMemoryMapInvariants();                 \
    EXPECT_EQ(mapFailure, nullptr) << (mapFailure ? mapFailure : "");    \
    const char* poolFailure = CheckPoolInvariants();                     \
    EXPECT_EQ(poolFailure, nullptr) << (poolFailure ? poolFailure : ""); \
  } while (0)
