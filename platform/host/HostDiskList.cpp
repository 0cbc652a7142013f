/*
 * Opens disk image files and offers them to firmware as one protocol that holds an array of drive
 * configurations. Add() checks an image and records its backend, name and features; Install() then
 * points the protocol at the recorded array, so images have to be added first. ParseCapabilities()
 * turns a list of feature words into the bits Add() takes.
 */
#include "platform/host/HostDiskList.h"

#include <utility>

bool HostDiskList::Add(const std::string& path, UINT32 capabilities, const std::string& name, UINT32 blockSize) {
  auto image = std::make_unique<DiskImage>(path);
  if (!image->Ok()) {
    Failure = image->Error();
    return false;
  }
  BlockBackend backend = image->Backend();
  if (backend.Size(backend.Context) < blockSize) {
    Failure = path + ": smaller than one " + std::to_string(blockSize) + "-byte block";
    return false;
  }
  std::string shown = name.empty() ? path.substr(path.find_last_of('/') + 1) : name;
  // Each name is its own heap string, so the pointer kept in its config stays valid when Names
  // grows.
  auto wide = std::make_unique<std::u16string>(shown.begin(), shown.end());
  StorageDriveConfig config{};
  config.Name = wide->c_str();
  config.Backend = backend;
  config.BlockSize = blockSize;
  config.Capabilities = capabilities;
  Images.push_back(std::move(image));
  Names.push_back(std::move(wide));
  Configs.push_back(config);
  return true;
}

EFI_STATUS HostDiskList::Install(EFI_BOOT_SERVICES* bootServices) {
  // The protocol borrows the storage of Configs, which a later Add() may reallocate.
  Protocol = {Configs.size(), Configs.data()};
  EFI_GUID guid = StorageBackendListProtocolGuid;
  return bootServices->InstallProtocolInterface(&Handle, &guid, EFI_NATIVE_INTERFACE, &Protocol);
}

bool HostDiskList::ParseCapabilities(const std::string& text, UINT32* capabilities) {
  static const std::pair<const char*, UINT32> kWords[] = {
      {"sanitize-crypto", kDriveSanitizeCrypto}, {"sanitize-block", kDriveSanitizeBlock},
      {"sanitize-overwrite", kDriveSanitizeOverwrite}, {"secure-erase", kDriveSecureErase},
      {"format", kDriveFormat}, {"format-crypto", kDriveFormat | kDriveFormatCrypto}, {"opal", kDriveOpal},
  };
  *capabilities = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string word = text.substr(start, comma - start);
    // Steps past the comma, which also ends the loop after the last word. Empty words are skipped,
    // so "format,,opal" gives the same bits as "format,opal".
    start = comma + 1;
    if (word.empty()) continue;
    bool known = false;
    for (const auto& [name, bits] : kWords) {
      if (word == name) {
        *capabilities |= bits;
        known = true;
      }
    }
    if (!known) {
      Failure = "unknown drive feature '" + word +
                "' (known: sanitize-crypto, sanitize-block, sanitize-overwrite, secure-erase, format, format-crypto, opal)";
      return false;
    }
  }
  return true;
}
