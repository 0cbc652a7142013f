// OpenNestedVolume: each firmware-volume-image section of a file becomes a
// volume of its own, in memory aligned as its header asks.
#include "foundation/events/ArchProtocols.h"
#include "foundation/memory/Memory.h"
#include "foundation/volumes/Dispatcher.h"
#include "foundation/volumes/VolumeBlock.h"
#include "pi/FirmwareSection.h"
#include "pi/FirmwareVolume.h"
#include "pi/SecurityArch.h"
#include "support/MemoryOps.h"

namespace {

constexpr UINT64 kMinimumAlignment = 8;

// UsedSize of the extended header's used-size entry, or FvLength when
// there is none. Entries run from after the 20-byte extended header to
// ExtHeaderOffset + ExtHeaderSize; the walk never leaves the image, and an
// entry too short to advance ends it.
UINT64 UsedSizeOf(const UINT8* image, UINT64 imageSize) {
  EFI_FIRMWARE_VOLUME_HEADER header;
  CopyMemory(&header, image, sizeof(header));
  if (header.ExtHeaderOffset == 0) return header.FvLength;
  UINT64 extStart = header.ExtHeaderOffset;
  if (extStart + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > imageSize) return header.FvLength;
  EFI_FIRMWARE_VOLUME_EXT_HEADER ext;
  CopyMemory(&ext, image + extStart, sizeof(ext));
  UINT64 end = extStart + ext.ExtHeaderSize;
  if (end > imageSize) end = imageSize;
  for (UINT64 at = extStart + sizeof(ext); at + sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) <= end;) {
    EFI_FIRMWARE_VOLUME_EXT_ENTRY entry;
    CopyMemory(&entry, image + at, sizeof(entry));
    if (entry.ExtEntrySize < sizeof(entry)) break;
    if (entry.ExtEntryType == EFI_FV_EXT_TYPE_USED_SIZE_TYPE && entry.ExtEntrySize >= sizeof(entry) + 4 &&
        at + sizeof(entry) + 4 <= end) {
      UINT32 used = 0;
      CopyMemory(&used, image + at + sizeof(entry), sizeof(used));
      return used < header.FvLength ? used : header.FvLength;
    }
    at += entry.ExtEntrySize;
  }
  return header.FvLength;
}

// The image at an address its alignment allows: the section buffer itself,
// or a page copy (the section buffer is then released). NULL on failure,
// with *status set and the section buffer released.
UINT8* AlignedImage(UINT8* section, UINT64 fvLength, EFI_STATUS* status) {
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  CopyMemory(&attributes, section + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes), sizeof(attributes));
  UINT64 alignment = 1ull << EfiFvb2AlignmentLog2(attributes);
  if (alignment < kMinimumAlignment) alignment = kMinimumAlignment;
  if ((attributes & EFI_FVB2_WEAK_ALIGNMENT) != 0 || (reinterpret_cast<UINT64>(section) & (alignment - 1)) == 0) {
    return section;
  }
  UINTN pages = EfiSizeToPages(fvLength);
  EFI_PHYSICAL_ADDRESS address = 0;
  UINTN pageAlignment = alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : static_cast<UINTN>(alignment);
  *status = AllocatePagesAligned(pageAlignment, EfiBootServicesData, pages, &address);
  if (EFI_ERROR(*status)) {
    (void)FreePool(section);
    *status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  auto* image = reinterpret_cast<UINT8*>(address);
  UINT64 used = UsedSizeOf(section, fvLength);
  CopyMemory(image, section, static_cast<UINTN>(used));
  if (used < fvLength) {
    bool polarity = (attributes & EFI_FVB2_ERASE_POLARITY) != 0;
    FillMemory8(image + used, static_cast<UINTN>(fvLength - used), polarity ? 0xFF : 0x00);
  }
  (void)FreePool(section);
  return image;
}

void ReleaseImage(UINT8* image, UINT8* section, UINT64 fvLength) {
  if (image == section) {
    (void)FreePool(image);
  } else {
    (void)FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image), EfiSizeToPages(fvLength));
  }
}

// One instance; EFI_SUCCESS when it became a volume.
EFI_STATUS OpenInstance(EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, EFI_HANDLE handle, const EFI_GUID& name,
                        UINTN instance) {
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EFI_STATUS status =
      volume->ReadSection(volume, &name, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, instance, &buffer, &size, &authentication);
  if (EFI_ERROR(status)) {
    if (buffer != nullptr) (void)FreePool(buffer);
    return status;
  }
  auto* section = static_cast<UINT8*>(buffer);

  if (EFI_SECURITY_ARCH_PROTOCOL* security = SecurityArch) {
    EFI_DEVICE_PATH_PROTOCOL* path = BuildFileDevicePath(handle, name);
    status = security->FileAuthenticationState(security, authentication, path);
    if (path != nullptr) (void)FreePool(path);
    if (status != EFI_SUCCESS) {
      (void)FreePool(section);
      return status;
    }
  }

  // The section is outside input: the volume it holds may not claim more
  // than the section gave, or every later read would leave the buffer.
  UINT64 fvLength = 0;
  if (size >= kFvHeaderFixedSize) {
    CopyMemory(&fvLength, section + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), sizeof(fvLength));
  }
  if (size < kFvHeaderFixedSize || fvLength < kFvHeaderFixedSize || fvLength > size) {
    (void)FreePool(section);
    return EFI_VOLUME_CORRUPTED;
  }

  UINT8* image = AlignedImage(section, fvLength, &status);
  if (image == nullptr) return status;
  status = CreateFvbOnBuffer(image, handle, authentication, nullptr);
  if (EFI_ERROR(status)) {
    ReleaseImage(image, section, fvLength);
    return status;
  }
  return EFI_SUCCESS;  // the image lives as long as the volume
}

}  // namespace

EFI_STATUS OpenNestedVolume(EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, EFI_HANDLE handle, const EFI_GUID& name) {
  bool opened = false;
  for (UINTN instance = 0;; ++instance) {
    EFI_STATUS status = OpenInstance(volume, handle, name, instance);
    if (EFI_ERROR(status)) return opened ? EFI_SUCCESS : status;
    opened = true;
  }
}
