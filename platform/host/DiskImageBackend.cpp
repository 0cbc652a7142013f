/*
 * Backs a block device with an ordinary file. Backend hands out the static callbacks together with
 * `this` as their context, and each callback casts it back to reach the descriptor opened by the
 * constructor. Transfers carry their own offset, so they do not depend on a file position left by
 * an earlier call. Create stands apart and makes a filled file without a DiskImage object.
 */
#include "platform/host/DiskImageBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

DiskImage::DiskImage(const std::string& path) {
  Fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (Fd < 0) Failure = path + ": " + std::strerror(errno);
}

DiskImage::~DiskImage() {
  if (Fd >= 0) close(Fd);
}

BlockBackend DiskImage::Backend() { return {this, Read, Write, Flush, Size}; }

// Short transfers are retried; an error or end of file is a device error.
EFI_STATUS EFIAPI DiskImage::Read(VOID* context, UINT64 offset, UINTN size, VOID* buffer) {
  auto* self = static_cast<DiskImage*>(context);
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = pread(self->Fd, out, size, static_cast<off_t>(offset));
    // A signal interrupted the call before it moved data, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EFI_DEVICE_ERROR;
    out += n;
    offset += static_cast<UINT64>(n);
    size -= static_cast<UINTN>(n);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskImage::Write(VOID* context, UINT64 offset, UINTN size, const VOID* buffer) {
  auto* self = static_cast<DiskImage*>(context);
  const auto* in = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = pwrite(self->Fd, in, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno == ENOSPC ? EFI_VOLUME_FULL : EFI_DEVICE_ERROR;
    in += n;
    offset += static_cast<UINT64>(n);
    size -= static_cast<UINTN>(n);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskImage::Flush(VOID* context) {
  return fsync(static_cast<DiskImage*>(context)->Fd) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

UINT64 EFIAPI DiskImage::Size(VOID* context) {
  struct stat st {};
  // A failed query reads as size 0, the same as an empty file.
  if (fstat(static_cast<DiskImage*>(context)->Fd, &st) != 0) return 0;
  return static_cast<UINT64>(st.st_size);
}

bool DiskImage::Create(const std::string& path, UINT64 bytes, UINT8 fill) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> chunk(1 << 20, static_cast<char>(fill));
  bool ok = true;
  for (UINT64 at = 0; at < bytes && ok;) {
    // Whole chunks of 1 MiB, then the rest: 2.5 MiB is written as 1, 1 and 0.5 MiB.
    size_t n = bytes - at < chunk.size() ? static_cast<size_t>(bytes - at) : chunk.size();
    // Unlike in Write, a short transfer counts as failure and ends the loop; the partly filled
    // file stays on disk.
    ok = pwrite(fd, chunk.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    at += n;
  }
  close(fd);
  return ok;
}
