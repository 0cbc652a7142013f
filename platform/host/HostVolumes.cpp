/*
 * Loads firmware-volume images from files and works out the addresses at which a set of them goes
 * in an arena. Reading turns one file into an image in memory; placement only computes addresses
 * and copies no bytes. Both report failure as message text, and the empty string means success, so
 * the result has to be tested before the output is used. Placement also takes images that did not
 * come from a file, so it checks for a header itself. Nothing is kept between calls.
 */
#include "platform/host/HostVolumes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pi/FirmwareVolume.h"

namespace {

// Has to stay a power of two, because the rounding below works by masking.
constexpr UINT64 kPage = 0x1000;

UINT64 PageAlignUp(UINT64 value) {
  // 0x1001 becomes 0x2000, while 0x1000 and 0 stay as they are.
  return (value + kPage - 1) & ~(kPage - 1);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1023 characters and still terminated.
  char text[1024];
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// The result points into `bytes`, so it lasts only as long as that storage. The size test comes
// first so that the signature is not read past the end.
const EFI_FIRMWARE_VOLUME_HEADER* HeaderOf(const std::vector<UINT8>& bytes) {
  if (bytes.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return nullptr;
  auto* header = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(bytes.data());
  return header->Signature == EFI_FVH_SIGNATURE ? header : nullptr;
}

// What the volume asks for, at least a page; a weakly aligned volume asks
// for nothing. A test's image without a valid header gets a page.
UINT64 PlacementAlignment(const HostVolumeImage& volume) {
  const EFI_FIRMWARE_VOLUME_HEADER* header = HeaderOf(volume.Bytes);
  if (header == nullptr || (header->Attributes & EFI_FVB2_WEAK_ALIGNMENT) != 0) return kPage;
  // An exponent of 16 gives 64 KiB; an exponent of 3 gives 8 bytes, which is raised to a page.
  const UINT64 asked = 1ull << EfiFvb2AlignmentLog2(header->Attributes);
  return asked > kPage ? asked : kPage;
}

// An arena size that certainly holds everything: each volume can lose at
// most its alignment less a page to padding.
UINT64 ArenaMibNeeded(const VolumeLayoutRequest& layout, const std::vector<HostVolumeImage>& volumes) {
  UINT64 bytes = layout.HobBytes + kVolumeMinimumFreeBytes + layout.ImageBytes;
  // A volume aligned to 64 KiB adds 0xF000 for padding, a page-aligned one adds none.
  for (const auto& volume : volumes) bytes += PageAlignUp(volume.Bytes.size()) + PlacementAlignment(volume) - kPage;
  return (bytes + (1ull << 20) - 1) >> 20;
}

// Whole mebibytes print as MiB, the rest as KiB rounded down: 0x180000 gives "1536 KiB".
std::string Kib(UINT64 bytes) {
  return bytes >= (1ull << 20) && bytes % (1ull << 20) == 0 ? Format("%llu MiB", (unsigned long long)(bytes >> 20))
                                                            : Format("%llu KiB", (unsigned long long)(bytes >> 10));
}

}  // namespace

std::string ReadVolumeImageFile(const std::string& path, HostVolumeImage* image) {
  const char* name = path.c_str();
  struct stat info {};
  if (stat(name, &info) != 0) {
    return Format("cannot read firmware volume %s: %s; check the path (fvbuild build MANIFEST -o FILE builds a volume)",
                  name, std::strerror(errno));
  }
  // Tested before opening, since opening a FIFO would block until a writer appears.
  if (!S_ISREG(info.st_mode)) {
    return Format("firmware volume %s is not a regular file; give the file of a volume image", name);
  }
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) {
    return Format("cannot read firmware volume %s: %s; check its permissions", name, std::strerror(errno));
  }
  std::vector<UINT8> bytes(static_cast<size_t>(info.st_size));
  const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
  // The error flag has to be read before the stream is closed.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || got != bytes.size()) {
    return Format("reading firmware volume %s failed after %zu of %zu bytes; check the file and try again", name, got,
                  bytes.size());
  }
  // HeaderOf rejects short input too; testing here gives that case its own message.
  if (bytes.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return Format(
        "firmware volume %s is %zu bytes, too short for a volume header (%zu bytes); give a volume image "
        "(fvbuild build MANIFEST -o FILE builds one)",
        name, bytes.size(), sizeof(EFI_FIRMWARE_VOLUME_HEADER));
  }
  const EFI_FIRMWARE_VOLUME_HEADER* header = HeaderOf(bytes);
  if (header == nullptr) {
    return Format(
        "%s is not a firmware volume: no _FVH signature at offset 40; give a volume image "
        "(fvbuild build MANIFEST -o FILE builds one, fvbuild dump FILE shows what a file holds)",
        name);
  }
  // The hand-off block names one volume of FvLength bytes; a file that is
  // longer or shorter than its header says is not that.
  if (header->FvLength != bytes.size()) {
    return Format(
        "firmware volume %s: its header gives a length of 0x%llx bytes but the file has 0x%zx; the file is "
        "%s: rebuild it, or give each volume of a larger image as its own file",
        name, (unsigned long long)header->FvLength, bytes.size(),
        header->FvLength > bytes.size() ? "truncated" : "longer than the volume");
  }
  // The output is written only after every check, so a failure leaves the caller's image
  // untouched.
  image->Origin = path;
  image->Bytes = std::move(bytes);
  return "";
}

std::string PlaceVolumes(const VolumeLayoutRequest& layout, const std::vector<HostVolumeImage>& volumes,
                         std::vector<PlacedVolume>* placed) {
  // After a failure the list still holds the volumes placed before the one that failed.
  placed->clear();
  const EFI_PHYSICAL_ADDRESS floor = layout.ArenaBase + layout.HobBytes + kVolumeMinimumFreeBytes;
  EFI_PHYSICAL_ADDRESS cursor = layout.ArenaBase + layout.ArenaBytes - layout.ImageBytes;
  for (const auto& volume : volumes) {
    // Zero bytes would pass the fit test below and yield a placement without pages.
    if (volume.Bytes.empty()) {
      return Format("firmware volume %s is empty; give a volume image", volume.Origin.c_str());
    }
    const UINT64 allocated = PageAlignUp(volume.Bytes.size());
    const UINT64 alignment = PlacementAlignment(volume);
    // The first comparison keeps the unsigned subtraction from wrapping.
    bool fits = cursor >= floor && cursor - floor >= allocated;
    // Rounds the address itself down, not its offset in the arena. With the cursor at 0x7F3000,
    // 0x20000 bytes and 64 KiB alignment, 0x7D3000 becomes 0x7D0000, leaving 0x3000 unused above
    // the volume.
    EFI_PHYSICAL_ADDRESS base = fits ? (cursor - allocated) & ~(alignment - 1) : 0;
    // Rounding down can cross the floor even when the size fitted.
    fits = fits && base >= floor;
    if (!fits) {
      const UINT64 mib = ArenaMibNeeded(layout, volumes);
      return Format(
          "firmware volume %s (%zu bytes) does not fit in the %s arena: the hand-off list (%s), the "
          "foundation image (%s), %s of free memory for the foundation and the volumes need an arena of "
          "%llu MiB; use a larger arena (foundation-boot --arena-mib %llu)",
          volume.Origin.c_str(), volume.Bytes.size(), Kib(layout.ArenaBytes).c_str(), Kib(layout.HobBytes).c_str(),
          Kib(layout.ImageBytes).c_str(), Kib(kVolumeMinimumFreeBytes).c_str(), (unsigned long long)mib,
          (unsigned long long)mib);
    }
    placed->push_back(PlacedVolume{base, volume.Bytes.size(), allocated});
    // The next volume ends at or below this base, so padding is not reused and the order of the
    // volumes affects the layout.
    cursor = base;
  }
  return "";
}
