// Volume tests: images built from manifests by the volume builder, placed in
// host memory the test controls, plus access to what the foundation made of
// them (block and file-system protocols on handles) and a block device of
// "another driver" with any block map.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Builder.h"
#include "Manifest.h"
#include "Reader.h"
#include "common/TestBoot.h"
#include "foundation/handles/Handles.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "foundation/volumes/SectionStream.h"
#include "foundation/volumes/VolumeBlock.h"
#include "foundation/volumes/VolumeReader.h"
#include "uefi/Guids.h"

namespace voltest {

using fvbuild::Bytes;

inline Bytes Build(const std::string& manifest) {
  fvbuild::Manifest parsed = fvbuild::ParseManifest(manifest, "test.fvm", ".");
  return fvbuild::BuildVolume(parsed.volume);
}

inline EFI_GUID Guid(const char* text) {
  return *fvbuild::ParseGuidText(text);
}

// A copy of an image at `offset` bytes past an `alignment`-aligned address,
// outside the foundation's arena (so outside GCD system memory).
class HostImage {
 public:
  HostImage(const Bytes& bytes, size_t alignment = 0x10000, size_t offset = 0) : Size(bytes.size()) {
    size_t total = (bytes.size() + offset + alignment - 1) / alignment * alignment + alignment;
    Block = static_cast<UINT8*>(std::aligned_alloc(alignment, total));
    Data = Block + offset;
    std::memcpy(Data, bytes.data(), bytes.size());
  }
  ~HostImage() { std::free(Block); }
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;
  UINT8* Data;
  size_t Size;
  EFI_PHYSICAL_ADDRESS Address() const { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Data); }

 private:
  UINT8* Block;
};

// An image that lives until the test program ends: the foundation keeps
// pointing at the volumes it was given (and refuses a second volume with the
// same device path), so images are never freed or reused within a test.
inline HostImage& Place(const Bytes& bytes, size_t alignment = 0x10000, size_t offset = 0) {
  static std::vector<std::unique_ptr<HostImage>> kept;
  kept.push_back(std::make_unique<HostImage>(bytes, alignment, offset));
  return *kept.back();
}

// --- Repairs after a deliberate edit ------------------------------------------
inline void FixVolumeChecksum(UINT8* fv) {
  auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(fv);
  header->Checksum = 0;
  UINT16 sum = 0;
  for (size_t i = 0; i + 1 < header->HeaderLength; i += 2) sum = static_cast<UINT16>(sum + (fv[i] | fv[i + 1] << 8));
  header->Checksum = static_cast<UINT16>(0x10000 - sum);
}

// Header checksum of the file at `file` (State and the file checksum count
// as 0), after its header was edited.
inline void FixFileHeaderChecksum(UINT8* file) {
  size_t headerSize = (file[19] & FFS_ATTRIB_LARGE_FILE) ? 32 : 24;
  file[16] = 0;
  UINT8 sum = 0;
  for (size_t i = 0; i < headerSize; ++i) {
    if (i != 17 && i != 23) sum = static_cast<UINT8>(sum + file[i]);
  }
  file[16] = static_cast<UINT8>(-sum);
}

// Offsets of the files of an image, as the builder's reader sees them.
inline std::vector<fvbuild::FileInfo> FilesOf(const UINT8* image, size_t size) {
  return fvbuild::ReadVolume(image, size).files;
}

// --- The foundation's view --------------------------------------------------------
inline std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& protocol) {
  EFI_GUID guid = protocol;
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  if (EFI_ERROR(LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &buffer))) return {};
  std::vector<EFI_HANDLE> handles(buffer, buffer + count);
  (void)FreePool(buffer);
  return handles;
}

template <typename Interface>
Interface* InterfaceOn(EFI_HANDLE handle, const EFI_GUID& protocol) {
  EFI_GUID guid = protocol;
  VOID* interface = nullptr;
  if (EFI_ERROR(HandleProtocol(handle, &guid, &interface))) return nullptr;
  return static_cast<Interface*>(interface);
}

inline EFI_FIRMWARE_VOLUME2_PROTOCOL* VolumeOn(EFI_HANDLE handle) {
  return InterfaceOn<EFI_FIRMWARE_VOLUME2_PROTOCOL>(handle, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
}
inline EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* BlockOn(EFI_HANDLE handle) {
  return InterfaceOn<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL>(handle, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID);
}

inline size_t ProtocolCount(EFI_HANDLE handle) {
  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(ProtocolsPerHandle(handle, &guids, &count))) return 0;
  (void)FreePool(guids);
  return count;
}

struct ListedFile {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  UINTN Size;
};

// Every file GetNextFile returns for `type`, in order.
inline std::vector<ListedFile> ListFiles(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, EFI_FV_FILETYPE type = 0) {
  std::vector<ListedFile> files;
  UINT64 key = 0;
  for (;;) {
    ListedFile file{};
    file.Type = type;
    if (fv->GetNextFile(fv, &key, &file.Type, &file.Name, &file.Attributes, &file.Size) != EFI_SUCCESS) break;
    files.push_back(file);
  }
  return files;
}

// The single volume made from `image` by ProcessFirmwareVolume; NULL when
// the file system refused it.
inline EFI_FIRMWARE_VOLUME2_PROTOCOL* Process(const HostImage& image, EFI_STATUS* status = nullptr,
                                              EFI_HANDLE* handle = nullptr) {
  EFI_HANDLE made = nullptr;
  EFI_STATUS result = DxeServicesTable.ProcessFirmwareVolume(image.Data, image.Size, &made);
  if (status != nullptr) *status = result;
  if (handle != nullptr) *handle = made;
  return result == EFI_SUCCESS ? VolumeOn(made) : nullptr;
}

// Whole data of a file through ReadFile into a pool buffer.
inline Bytes ReadWholeFile(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name, EFI_STATUS* status = nullptr,
                           UINT32* authentication = nullptr) {
  VOID* buffer = nullptr;
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  EFI_STATUS result = fv->ReadFile(fv, &name, &buffer, &size, &type, &attributes, &auth);
  if (status != nullptr) *status = result;
  if (authentication != nullptr) *authentication = auth;
  if (result != EFI_SUCCESS) return {};
  Bytes data(static_cast<UINT8*>(buffer), static_cast<UINT8*>(buffer) + size);
  (void)FreePool(buffer);
  return data;
}

inline Bytes ReadSectionBytes(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name, EFI_SECTION_TYPE type,
                              UINTN instance, EFI_STATUS* status = nullptr, UINT32* authentication = nullptr) {
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  EFI_STATUS result = fv->ReadSection(fv, &name, type, instance, &buffer, &size, &auth);
  if (status != nullptr) *status = result;
  if (authentication != nullptr) *authentication = auth;
  if (EFI_ERROR(result)) return {};
  Bytes data(static_cast<UINT8*>(buffer), static_cast<UINT8*>(buffer) + size);
  (void)FreePool(buffer);
  return data;
}

inline Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// --- A block device of another driver -------------------------------------------
// Serves an image through any block map, not memory-mapped, and remembers
// how far into the image it was asked to read.
struct ForeignBlockDevice {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Protocol;  // first: the interface is the record
  Bytes Image;
  std::vector<fvbuild::BlockRun> Runs;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  size_t HighestByteRead = 0;
  size_t Reads = 0;

  ForeignBlockDevice(Bytes image, std::vector<fvbuild::BlockRun> runs, EFI_FVB_ATTRIBUTES_2 attributes)
      : Protocol{&GetAttributesOf, &Unsupported, &NoAddress, &BlockSizeOf, &ReadOf, &Unsupported2, nullptr, nullptr},
        Image(std::move(image)),
        Runs(std::move(runs)),
        Attributes(attributes) {}

  static ForeignBlockDevice& Of(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p) {
    return *reinterpret_cast<ForeignBlockDevice*>(const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(p));
  }
  // Offset and length of block `lba`; false past the last block.
  bool Block(EFI_LBA lba, UINT64* base, UINT64* length, UINT64* leftInRun) const {
    UINT64 offset = 0;
    for (const auto& run : Runs) {
      if (lba < run.count) {
        *base = offset + lba * run.length;
        *length = run.length;
        *leftInRun = run.count - lba;
        return true;
      }
      lba -= run.count;
      offset += UINT64{run.count} * run.length;
    }
    return false;
  }
  static EFI_STATUS EFIAPI GetAttributesOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p, EFI_FVB_ATTRIBUTES_2* a) {
    *a = Of(p).Attributes;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Unsupported(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_FVB_ATTRIBUTES_2*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Unsupported2(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_LBA, UINTN, UINTN*, UINT8*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI NoAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_PHYSICAL_ADDRESS*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI BlockSizeOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p, EFI_LBA lba, UINTN* size,
                                       UINTN* count) {
    UINT64 base = 0, length = 0, left = 0;
    if (!Of(p).Block(lba, &base, &length, &left)) return EFI_INVALID_PARAMETER;
    *size = length;
    *count = left;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReadOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p, EFI_LBA lba, UINTN offset, UINTN* bytes,
                                  UINT8* buffer) {
    ForeignBlockDevice& device = Of(p);
    UINT64 base = 0, length = 0, left = 0;
    ++device.Reads;
    if (!device.Block(lba, &base, &length, &left) || offset > length) {
      *bytes = 0;
      return EFI_BAD_BUFFER_SIZE;
    }
    UINTN count = offset + *bytes <= length ? *bytes : length - offset;
    if (base + offset + count > device.Image.size()) return EFI_DEVICE_ERROR;
    std::memcpy(buffer, device.Image.data() + base + offset, count);
    if (count > 0) device.HighestByteRead = std::max<size_t>(device.HighestByteRead, base + offset + count);
    if (count == *bytes) return EFI_SUCCESS;
    *bytes = count;
    return EFI_BAD_BUFFER_SIZE;
  }
};

// Installs the device's block protocol on a new handle (waking the file
// system), returning the handle.
inline EFI_HANDLE InstallForeign(ForeignBlockDevice& device) {
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
  EXPECT_EQ(InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &device.Protocol), EFI_SUCCESS);
  return handle;
}

}  // namespace voltest
