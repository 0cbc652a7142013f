// Volumes handed in by a driver: ProcessFirmwareVolume on the bytes, then
// everything a dispatcher would read from the volume it made.
#include <cstring>

#include "FoundationHost.h"
#include "FuzzInputs.h"
#include "foundation/handles/Handles.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "foundation/volumes/SectionStream.h"
#include "foundation/volumes/VolumeReader.h"
#include "pi/FirmwareVolume.h"
#include "uefi/Guids.h"

namespace fuzzinputs {
namespace {

// Files or sections no volume of the largest fuzzed size can hold: more
// means a walk that does not advance.
constexpr unsigned kWalkLimit = 1u << 20;

constexpr EFI_SECTION_TYPE kSectionTypes[] = {
    EFI_SECTION_ALL,     EFI_SECTION_COMPRESSION,      EFI_SECTION_GUID_DEFINED,
    EFI_SECTION_DISPOSABLE, EFI_SECTION_PE32,          EFI_SECTION_PIC,
    EFI_SECTION_TE,      EFI_SECTION_DXE_DEPEX,        EFI_SECTION_VERSION,
    EFI_SECTION_USER_INTERFACE, EFI_SECTION_COMPATIBILITY16, EFI_SECTION_FIRMWARE_VOLUME_IMAGE,
    EFI_SECTION_FREEFORM_SUBTYPE_GUID, EFI_SECTION_RAW, EFI_SECTION_PEI_DEPEX,
    EFI_SECTION_MM_DEPEX,
};

void ReadSections(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name) {
  for (EFI_SECTION_TYPE type : kSectionTypes) {
    // EFI_SECTION_ALL asks for the whole file, whatever the instance.
    const UINTN instances = type == EFI_SECTION_ALL ? 1 : kWalkLimit;
    for (UINTN instance = 0; instance < instances; ++instance) {
      Expect(instance + 1 < kWalkLimit, "the instances of a section type run out");
      VOID* buffer = nullptr;
      UINTN size = 0;
      UINT32 authentication = 0;
      EFI_STATUS status = fv->ReadSection(fv, &name, type, instance, &buffer, &size, &authentication);
      if (EFI_ERROR(status)) break;
      Expect(buffer != nullptr, "ReadSection success gives a buffer");
      // Touch every byte so a buffer shorter than its reported size shows.
      volatile UINT8 sum = 0;
      for (UINTN i = 0; i < size; ++i) sum = static_cast<UINT8>(sum + static_cast<UINT8*>(buffer)[i]);
      (void)FreePool(buffer);
      // A small caller buffer must be cut, not overrun.
      UINT8 small[8];
      VOID* into = small;
      UINTN smallSize = sizeof(small);
      (void)fv->ReadSection(fv, &name, type, instance, &into, &smallSize, &authentication);
      Expect(smallSize == size, "ReadSection reports the full size into a small buffer");
    }
  }
}

int ReadEverything(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv) {
  VolumeReader* reader = VolumeReaderOf(fv);
  Expect(reader != nullptr, "an installed FV2 protocol belongs to a VolumeReader");
  const char* fault = CheckVolumeReader(*reader);
  if (fault != nullptr) Expect(false, fault);
  UINT64 key[4] = {};  // at least KeySize bytes
  Expect(fv->KeySize <= sizeof(key), "the file key fits in 32 bytes");
  int listed = 0;
  for (;; ++listed) {
    Expect(listed < static_cast<int>(kWalkLimit), "GetNextFile ends");
    EFI_FV_FILETYPE type = 0;
    EFI_GUID name{};
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    UINTN listedSize = 0;
    if (fv->GetNextFile(fv, key, &type, &name, &attributes, &listedSize) != EFI_SUCCESS) break;
    VOID* buffer = nullptr;
    UINTN size = 0;
    EFI_FV_FILETYPE foundType = 0;
    UINT32 authentication = 0;
    EFI_STATUS status = fv->ReadFile(fv, &name, &buffer, &size, &foundType, &attributes, &authentication);
    if (status == EFI_SUCCESS) {
      Expect(size == listedSize, "ReadFile gives the size GetNextFile listed");
      volatile UINT8 sum = 0;
      for (UINTN i = 0; i < size; ++i) sum = static_cast<UINT8>(sum + static_cast<UINT8*>(buffer)[i]);
      (void)FreePool(buffer);
    }
    ReadSections(fv, name);
  }
  fault = CheckVolumeReader(*reader);
  if (fault != nullptr) Expect(false, fault);
  fault = CheckSectionStreams();
  if (fault != nullptr) Expect(false, fault);
  return listed;
}

}  // namespace

int RunVolumeInput(const uint8_t* data, size_t size) {
  // The first byte picks where the volume lies: bit 7 set, in the arena's
  // pages (system memory, where a misaligned volume is acceptable); clear,
  // in host heap memory that the sanitizer watches past the volume's end.
  // The low four bits move it by that many 8-byte steps off a 64 KiB
  // boundary. (Addresses that are not multiples of 8 are accepted too but
  // break the file-header alignment; fuzz/regressions/README.md.)
  if (size < 1 + sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return -1;
  const bool inArena = (data[0] & 0x80) != 0;
  const size_t misalign = (data[0] & 0x0F) * 8u;
  ++data;
  --size;
  EFI_FIRMWARE_VOLUME_HEADER header;
  std::memcpy(&header, data, sizeof(header));
  // ProcessFirmwareVolume does not use its Size argument: a volume is as long
  // as its FvLength says (see fuzz/regressions/README.md). The image handed
  // in is exactly FvLength bytes (never less than the fixed header, which is
  // read to learn FvLength), so any read past the volume is reported.
  if (header.FvLength > size) return -1;
  size_t length = header.FvLength < sizeof(header) ? sizeof(header) : static_cast<size_t>(header.FvLength);

  EnsureFoundation();
  uint8_t* image = nullptr;
  if (inArena) {
    EFI_PHYSICAL_ADDRESS pages = 0;
    // 64 KiB boundary plus the offset, in the arena's pages.
    if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiBootServicesData, EfiSizeToPages(length + misalign + 0x10000),
                                &pages))) {
      InputDone();
      return -1;
    }
    image = reinterpret_cast<uint8_t*>((pages + 0xFFFF) & ~EFI_PHYSICAL_ADDRESS{0xFFFF}) + misalign;
    std::memcpy(image, data, length);
  } else if (misalign == 0) {
    image = PlaceImage(data, length, 0x10000);
  } else {
    Bytes shifted(misalign, 0);
    shifted.insert(shifted.end(), data, data + length);
    image = PlaceImage(shifted.data(), shifted.size(), 0x10000) + misalign;
  }
  int listed = -1;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = DxeServicesTable.ProcessFirmwareVolume(image, length, &handle);
  if (status == EFI_SUCCESS) {
    EFI_GUID guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
    VOID* interface = nullptr;
    Expect(!EFI_ERROR(HandleProtocol(handle, &guid, &interface)) && interface != nullptr,
           "an accepted volume has an FV2 protocol");
    listed = ReadEverything(static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(interface));
  }
  const char* fault = CheckPoolInvariants();
  if (fault != nullptr) Expect(false, fault);
  InputDone();
  return listed;
}

}  // namespace fuzzinputs
