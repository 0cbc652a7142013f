// The "HII" resource of a loaded PE image: the package list a driver
// carries for the HII database. Only the first level is searched by name;
// below it the first entry of each directory is taken.
#include "foundation/image/PeInternal.h"
#include "support/MemoryOps.h"

namespace {

constexpr UINT32 kOffsetMask = 0x7FFFFFFFu;
constexpr UINT32 kDescentLevels = 2;

// The resource directory as loaded; every read below stays inside it.
struct ResourceView {
  const UINT8* Base;
  UINT32 Size;

  bool Fits(UINT64 offset, UINT64 length) const { return offset <= Size && length <= Size - offset; }
  template <typename T>
  T Read(UINT64 offset) const {
    T value;
    CopyMemory(&value, Base + offset, sizeof(T));
    return value;
  }
};

// The directory header at `offset` with its entry table inside the view.
bool ReadDirectory(const ResourceView& view, UINT64 offset, EFI_IMAGE_RESOURCE_DIRECTORY& directory) {
  if (!view.Fits(offset, sizeof(directory))) return false;
  directory = view.Read<EFI_IMAGE_RESOURCE_DIRECTORY>(offset);
  UINT64 entries = static_cast<UINT64>(directory.NumberOfNamedEntries) + directory.NumberOfIdEntries;
  return view.Fits(offset + sizeof(directory), entries * sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY));
}

bool NameIsHii(const ResourceView& view, UINT32 nameOffset) {
  constexpr CHAR16 kName[] = {u'H', u'I', u'I'};
  if (!view.Fits(nameOffset, sizeof(UINT16) + sizeof(kName))) return false;
  if (view.Read<UINT16>(nameOffset) != 3) return false;
  for (UINT32 i = 0; i < 3; ++i) {
    if (view.Read<CHAR16>(nameOffset + sizeof(UINT16) + i * sizeof(CHAR16)) != kName[i]) return false;
  }
  return true;
}

}  // namespace

EFI_STATUS FindHiiResource(PeImageContext& context, const PeHeaders& headers) {
  context.HiiResourceAddress = 0;
  if (headers.IsTe) return EFI_SUCCESS;
  const EFI_IMAGE_DATA_DIRECTORY* resources = DirectoryOf(headers, EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE);
  if (resources == nullptr || resources->Size == 0) return EFI_SUCCESS;
  // Outside the image: no resource, and the load goes on.
  auto* base = reinterpret_cast<const UINT8*>(
      RvaToAddress(context, headers, resources->VirtualAddress, resources->Size));
  if (base == nullptr) return EFI_SUCCESS;
  const ResourceView view{base, resources->Size};

  EFI_IMAGE_RESOURCE_DIRECTORY root;
  if (!ReadDirectory(view, 0, root)) return Fail(context, kLoaderErrorUnsupported, EFI_UNSUPPORTED);
  for (UINT32 index = 0; index < root.NumberOfNamedEntries; ++index) {
    auto entry = view.Read<EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY>(sizeof(root) + index * sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY));
    if ((entry.Name & EFI_IMAGE_RESOURCE_NAME_IS_STRING) == 0) continue;
    UINT32 nameOffset = entry.Name & kOffsetMask;
    if (nameOffset >= view.Size || (entry.OffsetToData & kOffsetMask) >= view.Size) {
      return Fail(context, kLoaderErrorUnsupported, EFI_UNSUPPORTED);
    }
    if (!NameIsHii(view, nameOffset)) continue;

    UINT32 data = entry.OffsetToData;
    for (UINT32 level = 0; level < kDescentLevels && (data & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0; ++level) {
      EFI_IMAGE_RESOURCE_DIRECTORY sub;
      UINT64 subOffset = data & kOffsetMask;
      if (!ReadDirectory(view, subOffset, sub) || sub.NumberOfNamedEntries + sub.NumberOfIdEntries == 0) {
        return Fail(context, kLoaderErrorUnsupported, EFI_UNSUPPORTED);
      }
      data = view.Read<EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY>(subOffset + sizeof(sub)).OffsetToData;
    }
    // Still a directory after two levels, or a data entry outside the
    // directory: not a resource this loader understands.
    if ((data & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0 || !view.Fits(data, sizeof(EFI_IMAGE_RESOURCE_DATA_ENTRY))) {
      return Fail(context, kLoaderErrorUnsupported, EFI_UNSUPPORTED);
    }
    auto dataEntry = view.Read<EFI_IMAGE_RESOURCE_DATA_ENTRY>(data);
    EFI_PHYSICAL_ADDRESS address = RvaToAddress(context, headers, dataEntry.OffsetToData, dataEntry.Size);
    if (address != 0) context.HiiResourceAddress = address;
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}
