/*
 * Walks a firmware volume file by file to the first valid DXE core, then that file's sections to
 * the first PE32 one. Each element's size is checked against the bytes left before it serves as
 * the step to the next. The result points into the volume itself, so the volume must stay mapped
 * while the caller uses the image.
 */
#include "platform/qemu/predxe/FlashVolume.h"

#include "pi/FirmwareFile.h"
#include "pi/FirmwareSection.h"
#include "pi/FirmwareVolume.h"

namespace {

// Little-endian: the bytes 34 12 00 give 0x1234.
UINT32 Size24(const UINT8 size[3]) { return size[0] | (size[1] << 8) | (static_cast<UINT32>(size[2]) << 16); }

UINTN AlignUp8(UINTN value) { return (value + 7) & ~static_cast<UINTN>(7); }

// The first section of `type` in a file's data (leaf sections only: the
// foundation's file is built unencapsulated).
bool FindSection(const UINT8* data, UINTN length, EFI_SECTION_TYPE type, const UINT8** body, UINTN* bodySize) {
  UINTN offset = 0;
  while (offset + sizeof(EFI_COMMON_SECTION_HEADER) <= length) {
    auto* header = reinterpret_cast<const EFI_COMMON_SECTION_HEADER*>(data + offset);
    UINTN size = Size24(header->Size);
    UINTN headerSize = sizeof(EFI_COMMON_SECTION_HEADER);
    // The marker value means the real size sits in a longer header, which must itself fit before
    // it is read.
    if (size == kSectionSizeExtended) {
      if (offset + sizeof(EFI_COMMON_SECTION_HEADER2) > length) return false;
      size = reinterpret_cast<const EFI_COMMON_SECTION_HEADER2*>(header)->ExtendedSize;
      headerSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    // A size below its header would wrap the subtraction below, and a size of zero would never
    // advance the loop.
    if (size < headerSize || size > length - offset) return false;
    if (header->Type == type) {
      *body = data + offset + headerSize;
      *bodySize = size - headerSize;
      return true;
    }
    // Padding counts from the start of the file's data, not from the memory address.
    offset = (offset + size + kSectionAlignment - 1) & ~static_cast<UINTN>(kSectionAlignment - 1);
  }
  return false;
}

}  // namespace

bool FindDxeCore(const VOID* volume, UINTN available, DxeCoreImage* found) {
  auto* fv = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(volume);
  if (available < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || fv->Signature != EFI_FVH_SIGNATURE) return false;
  if (fv->FvLength > available || fv->HeaderLength > fv->FvLength) return false;
  const auto* base = static_cast<const UINT8*>(volume);
  const UINTN length = fv->FvLength;
  const bool erasedIsOne = (fv->Attributes & EFI_FVB2_ERASE_POLARITY) != 0;

  UINTN offset = fv->HeaderLength;
  if (fv->ExtHeaderOffset != 0) {
    if (fv->ExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > length) return false;
    auto* ext = reinterpret_cast<const EFI_FIRMWARE_VOLUME_EXT_HEADER*>(base + fv->ExtHeaderOffset);
    if (ext->ExtHeaderSize > length - fv->ExtHeaderOffset) return false;
    offset = fv->ExtHeaderOffset + ext->ExtHeaderSize;
  }
  offset = AlignUp8(offset);

  while (offset + sizeof(EFI_FFS_FILE_HEADER) <= length) {
    auto* file = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(base + offset);
    // Where erased flash reads as ones, a state bit is set by clearing it; inverting makes 1 mean
    // set under either polarity.
    const UINT8 state = erasedIsOne ? static_cast<UINT8>(~file->State) : file->State;
    UINTN size = Size24(file->Size);
    UINTN headerSize = sizeof(EFI_FFS_FILE_HEADER);
    if (file->Attributes & FFS_ATTRIB_LARGE_FILE) {
      if (offset + sizeof(EFI_FFS_FILE_HEADER2) > length) return false;
      size = reinterpret_cast<const EFI_FFS_FILE_HEADER2*>(file)->ExtendedSize;
      headerSize = sizeof(EFI_FFS_FILE_HEADER2);
    }
    // Free space (an erased header) ends the file list.
    if (size == 0xFFFFFF || size < headerSize || size > length - offset) return false;
    // A deleted or invalid file is passed over, but its size still leads to the next header.
    const bool valid = (state & EFI_FILE_DATA_VALID) != 0 && (state & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)) == 0;
    if (valid && file->Type == EFI_FV_FILETYPE_DXE_CORE) {
      const UINT8* body = nullptr;
      UINTN bodySize = 0;
      // A DXE core without a PE32 section ends the search; later files are not tried.
      if (!FindSection(base + offset + headerSize, size - headerSize, EFI_SECTION_PE32, &body, &bodySize)) return false;
      found->FileName = file->Name;
      found->Image = body;
      found->ImageSize = bodySize;
      return true;
    }
    offset = AlignUp8(offset + size);
  }
  return false;
}
