// Host backend of the stand-in block devices: a disk-image file read and
// written with pread/pwrite, flushed with fsync. The file keeps its size.
#pragma once

#include <string>

#include "platform/storage/BlockBackend.h"

class DiskImage {
 public:
  // Opens an existing file for reading and writing; Ok() says whether it did.
  explicit DiskImage(const std::string& path);
  ~DiskImage();
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  bool Ok() const { return Fd >= 0; }
  const std::string& Error() const { return Failure; }
  // The backend the block device calls; valid while this object lives.
  BlockBackend Backend();

  // Creates (or truncates) `path` with `bytes` bytes of `fill`.
  static bool Create(const std::string& path, UINT64 bytes, UINT8 fill);

 private:
  static EFI_STATUS EFIAPI Read(VOID* context, UINT64 offset, UINTN size, VOID* buffer);
  static EFI_STATUS EFIAPI Write(VOID* context, UINT64 offset, UINTN size, const VOID* buffer);
  static EFI_STATUS EFIAPI Flush(VOID* context);
  static UINT64 EFIAPI Size(VOID* context);
  int Fd = -1;
  std::string Failure;
};
