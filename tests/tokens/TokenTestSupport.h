// Token database tests: databases and name tables built by fvbuild from
// descriptions, the hand-off blocks of the previous boot phase that carry
// the old ones, and volumes that carry the flash copies.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Builder.h"
#include "Tokens.h"
#include "common/TestBoot.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Hob.h"
#include "pi/FirmwareFile.h"
#include "pi/FirmwareSection.h"
#include "token/TokenDatabase.h"
#include "uefi/Guids.h"

namespace tokentest {

using fvbuild::Bytes;

inline fvbuild::BuiltTokens Tokens(const std::string& description) {
  return fvbuild::BuildTokens(fvbuild::ParseTokenDescription(description, "test.tokens"));
}

// The database as it lives in memory: stored part plus its zero part.
inline Bytes InMemory(const fvbuild::BuiltTokens& built) {
  Bytes db = built.database;
  db.resize(db.size() + built.zeroLength, 0);
  return db;
}

struct FlashFiles {
  bool Named = true;            // the volume carries TokenVolumeName
  const fvbuild::BuiltTokens* Database = nullptr;
  bool NameTable = true;        // with the name table file
};

inline fvbuild::SectionSpec Leaf(uint8_t type, Bytes body) {
  fvbuild::SectionSpec section;
  section.type = type;
  section.body = std::move(body);
  return section;
}

inline Bytes FlashVolume(const FlashFiles& files, uint32_t otherFile = 0) {
  fvbuild::VolumeSpec volume;
  if (files.Named) volume.name = TokenVolumeName;
  if (otherFile != 0) {
    fvbuild::FileSpec other;
    other.name = {otherFile, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
    other.type = EFI_FV_FILETYPE_FREEFORM;
    other.sections.push_back(Leaf(EFI_SECTION_RAW, Bytes{1, 2, 3}));
    volume.files.push_back(other);
  }
  if (files.Database != nullptr) {
    fvbuild::FileSpec db;
    db.name = TokenDatabaseFileGuid;
    db.type = EFI_FV_FILETYPE_FREEFORM;
    db.sections.push_back(Leaf(EFI_SECTION_RAW, files.Database->database));
    volume.files.push_back(db);
    if (files.NameTable) {
      fvbuild::FileSpec names;
      names.name = TokenNameTableGuid;
      names.type = EFI_FV_FILETYPE_FREEFORM;
      names.sections.push_back(Leaf(EFI_SECTION_FREEFORM_SUBTYPE_GUID, files.Database->nameTable));
      volume.files.push_back(names);
    }
  }
  return fvbuild::BuildVolume(volume);
}

// What the previous boot phase hands over: the old database in its block,
// and the old name table as a section somewhere in memory whose body's
// address a block carries.
class OldTokens {
 public:
  explicit OldTokens(const fvbuild::BuiltTokens& built, bool withNames = true) : Database(InMemory(built)) {
    if (!withNames) return;
    const UINT32 size = static_cast<UINT32>(built.nameTable.size() + sizeof(EFI_COMMON_SECTION_HEADER));
    Section.resize(size);
    const UINT32 header = size | (static_cast<UINT32>(EFI_SECTION_FREEFORM_SUBTYPE_GUID) << 24);
    std::memcpy(Section.data(), &header, sizeof(header));
    std::memcpy(Section.data() + 4, built.nameTable.data(), built.nameTable.size());
  }
  void AddHobs(HobBuilder& hobs) const {
    ASSERT_NE(hobs.AddGuid(TokenDatabaseHobGuid, Database.data(), Database.size()), nullptr);
    if (Section.empty()) return;
    UINT64 body = reinterpret_cast<UINT64>(Section.data() + sizeof(EFI_COMMON_SECTION_HEADER));
    ASSERT_NE(hobs.AddGuid(TokenNameTableGuid, &body, sizeof(body)), nullptr);
  }
  Bytes Database;

 private:
  Bytes Section;
};

// Every block named `guid` in the list in force, by type (GUID or unused).
inline std::vector<const EFI_HOB_GUID_TYPE*> BlocksNamed(const EFI_GUID& guid, UINT16 type) {
  std::vector<const EFI_HOB_GUID_TYPE*> found;
  for (const VOID* hob = HobList; hob != nullptr && !IsEndHob(hob); hob = NextHob(hob)) {
    auto* block = static_cast<const EFI_HOB_GUID_TYPE*>(hob);
    if (block->Header.HobType == type && GuidEqual(block->Name, guid)) found.push_back(block);
  }
  return found;
}

inline VOID* HobListTable() {
  for (UINTN i = 0; i < SystemTableCopy->NumberOfTableEntries; ++i) {
    if (GuidEqual(SystemTableCopy->ConfigurationTable[i].VendorGuid, EFI_HOB_LIST_GUID)) {
      return SystemTableCopy->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

// The one database block's data (the test fails when there is not exactly one).
inline Bytes CurrentDatabase() {
  auto blocks = BlocksNamed(TokenDatabaseHobGuid, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(blocks.size(), 1u);
  if (blocks.size() != 1) return {};
  auto* data = static_cast<const UINT8*>(GuidHobData(blocks[0]));
  return Bytes(data, data + GuidHobDataSize(blocks[0]));
}

// The values of a database, one "token N TYPE...: VALUE" line each, as
// fvbuild dumps them without the addresses.
inline std::vector<std::string> Values(const Bytes& db) {
  bool ok = false;
  std::string dump = fvbuild::DumpTokenDatabase(db.data(), db.size(), &ok);
  EXPECT_TRUE(ok) << dump;
  std::vector<std::string> lines;
  size_t start = dump.find('\n') + 1;  // after the summary line
  while (start < dump.size()) {
    size_t end = dump.find('\n', start);
    std::string line = dump.substr(start + 2, end - start - 2);
    if (size_t at = line.find(" @"); at != std::string::npos) line.erase(at, line.find(':', at) - at);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

inline UINT64 Selector(const Bytes& db) {
  UINT64 value = 0;
  if (db.size() >= kTokenHeaderSize) std::memcpy(&value, db.data() + kTokenSelectorOffset, sizeof(value));
  return value;
}

}  // namespace tokentest
