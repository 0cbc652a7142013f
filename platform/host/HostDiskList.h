// Machine glue for the storage stand-in: disk-image files offered to the
// storage driver image as StorageBackendListProtocol, with the erase
// features each simulated drive has. The emulator's --disk options and the
// tests build one of these before the storage driver starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/host/DiskImageBackend.h"
#include "platform/storage/BlockBackend.h"
#include "uefi/SystemTable.h"

class HostDiskList {
 public:
  // Adds an existing image file; false (with Error()) when it cannot be
  // opened or holds less than one block. `name` defaults to the file name.
  bool Add(const std::string& path, UINT32 capabilities = 0, const std::string& name = "", UINT32 blockSize = 512);
  // Installs the protocol on a new handle; the list must outlive the
  // storage driver's use of it.
  [[nodiscard]] EFI_STATUS Install(EFI_BOOT_SERVICES* bootServices);
  const std::string& Error() const { return Failure; }
  size_t Count() const { return Configs.size(); }

  // "sanitize-block,format" style feature lists for command lines; false
  // for an unknown word (named in Error()).
  bool ParseCapabilities(const std::string& text, UINT32* capabilities);

 private:
  std::vector<std::unique_ptr<DiskImage>> Images;
  std::vector<std::unique_ptr<std::u16string>> Names;
  std::vector<StorageDriveConfig> Configs;
  StorageBackendListProtocol Protocol{};
  EFI_HANDLE Handle = nullptr;
  std::string Failure;
};
