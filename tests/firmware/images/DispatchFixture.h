// What the dispatcher's fixture drivers leave behind for the host tests.
// One driver image serves every file of a test volume: it learns its file
// name from its loaded image's file path, and on entry installs a start
// record under kFixtureStartedGuid and under its product GUID (its file
// name with Data4[0] = 'P') on a new handle. The records come back from
// LocateHandleBuffer(kFixtureStartedGuid) in start order. The arch fixture
// also installs every required architectural protocol; its boot device
// selection installs kFixtureBdsReachedGuid when entered. Shared by the
// freestanding images and the host tests: plain fixed-size fields only.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID kFixtureStartedGuid = {
    0x3a61d0b4, 0x58c2, 0x4f1e, {0x9d, 0x27, 0x5f, 0x88, 0x10, 0x2c, 0x6e, 0x01}};
inline constexpr EFI_GUID kFixtureBdsReachedGuid = {
    0x3a61d0b4, 0x58c2, 0x4f1e, {0x9d, 0x27, 0x5f, 0x88, 0x10, 0x2c, 0x6e, 0x02}};

inline constexpr UINT8 kFixtureProductMark = 0x50;  // 'P'

inline constexpr EFI_GUID FixtureProductOf(const EFI_GUID& fileName) {
  EFI_GUID product = fileName;
  product.Data4[0] = kFixtureProductMark;
  return product;
}

inline constexpr UINT64 kFixtureRecordSignature = 0x64726F6365527846ull;  // "FxRecord"

struct FixtureStartRecord {
  UINT64 Signature;
  EFI_GUID FileName;  // all zero when the driver found no file node
  EFI_HANDLE Image;
};
static_assert(offsetof(FixtureStartRecord, FileName) == 8);
static_assert(offsetof(FixtureStartRecord, Image) == 24);
