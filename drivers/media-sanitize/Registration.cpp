// Registration of the package list the image loader published from the
// image's "HII" resource, and of the configuration-access instance with its
// device path.
#include "drivers/media-sanitize/Driver.h"
#include "support/DevicePathLib.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/protocol/HiiPackageList.h"
#include "uefi/protocol/LoadedImage.h"

namespace sanitize {
namespace {

// Hands the image's HII package list to the HII database, together with the handle that answers
// for its settings. RegisterPackageList fetches the list, FindFormSet locates the formset opcode,
// and the GUID in it names the device path that InstallConfigAccess puts on a new handle beside
// the access protocol. The database then gets the list with that handle, and the HII handle it
// returns is kept in FormsetTable and, with the rest, in a node of Driver.ConfigAccessList.
constexpr UINTN kFormSetGuidOffset = 2;
// Two bytes of opcode header and the 16-byte GUID, 18 in all; the GUID starts right after the
// header.
constexpr UINTN kFormSetMinLength = 2 + sizeof(EFI_GUID);

// Used as a whole for a formset that is not in FormsetTable; the same functions also fill gaps in
// the table's own instance.
EFI_HII_CONFIG_ACCESS_PROTOCOL DefaultConfigAccess = {GenericExtractConfig, GenericRouteConfig, UnsupportedCallback};

// The first opcode of the first forms package, which is the formset; NULL
// when the list holds none.
const UINT8* FindFormSet(const EFI_HII_PACKAGE_LIST_HEADER* list) {
  const auto* bytes = reinterpret_cast<const UINT8*>(list);
  UINTN size = list->PackageLength;
  UINTN offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (offset + sizeof(EFI_HII_PACKAGE_HEADER) <= size) {
    const UINT8* package = bytes + offset;
    UINTN length = HiiPackageLength(package);
    // A length below the header size, such as 0, would keep the loop from advancing, and one above
    // the rest of the list would lead past its end. The loop condition holds offset at or below
    // size, so the subtraction cannot wrap.
    if (length < sizeof(EFI_HII_PACKAGE_HEADER) || length > size - offset) return nullptr;
    if (HiiPackageType(package) == EFI_HII_PACKAGE_END) return nullptr;
    if (HiiPackageType(package) == EFI_HII_PACKAGE_FORMS) {
      const UINT8* op = package + sizeof(EFI_HII_PACKAGE_HEADER);
      bool fits = length >= sizeof(EFI_HII_PACKAGE_HEADER) + kFormSetMinLength;
      // `fits` is tested first, so the opcode is read only when it lies inside the package. The
      // low seven bits of the second byte are the opcode length and the top bit marks a scope:
      // 0x98 means 24 bytes, enough for the GUID.
      return fits && op[0] == EFI_IFR_FORM_SET_OP && (op[1] & 0x7F) >= kFormSetMinLength ? op : nullptr;
    }
    offset += length;
  }
  return nullptr;
}

// Device path of the handle: the image's device, its file path, then a
// vendor media node named by the formset GUID.
EFI_DEVICE_PATH_PROTOCOL* BuildConfigAccessPath(const EFI_LOADED_IMAGE_PROTOCOL* image, const EFI_GUID& formset) {
  // Packed because a device path is read as one run of bytes: the 4-byte end node has to follow
  // the 20-byte vendor node without a gap.
  struct {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } __attribute__((packed)) tail = {};
  tail.Vendor.Header.Type = MEDIA_DEVICE_PATH;
  tail.Vendor.Header.SubType = MEDIA_VENDOR_DP;
  SetDevicePathNodeLength(&tail.Vendor.Header, sizeof(VENDOR_DEVICE_PATH));
  tail.Vendor.Guid = formset;
  tail.End.Type = END_DEVICE_PATH_TYPE;
  tail.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(&tail.End, sizeof(EFI_DEVICE_PATH_PROTOCOL));

  EFI_DEVICE_PATH_PROTOCOL* device = image->DeviceHandle ? GetDevicePath(image->DeviceHandle) : nullptr;
  EFI_DEVICE_PATH_PROTOCOL* withFile = AppendDevicePath(device, image->FilePath);
  if (withFile == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL* path = AppendDevicePath(withFile, &tail.Vendor.Header);
  // Only an intermediate result; the second append made a path of its own.
  FreeLibPool(withFile);
  return path;
}

// Installs the configuration access of the formset on a new handle.
EFI_STATUS InstallConfigAccess(const EFI_LOADED_IMAGE_PROTOCOL* image, const EFI_GUID& formset, EFI_HANDLE* handle,
                               UINTN* entry) {
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = &DefaultConfigAccess;
  *entry = 0;
  if (GuidEqual(formset, *FormsetTable[0].FormsetGuid)) {
    if (FormsetTable[0].ConfigAccess != nullptr) access = FormsetTable[0].ConfigAccess;
    // Missing functions are filled in on the table's own object, as a published protocol must not
    // hold null pointers that a caller would jump to.
    if (access->ExtractConfig == nullptr) access->ExtractConfig = GenericExtractConfig;
    if (access->RouteConfig == nullptr) access->RouteConfig = GenericRouteConfig;
    if (access->Callback == nullptr) access->Callback = UnsupportedCallback;
  }
  EFI_DEVICE_PATH_PROTOCOL* path = BuildConfigAccessPath(image, formset);
  if (path == nullptr) return EFI_OUT_OF_RESOURCES;
  *handle = nullptr;
  EFI_STATUS status = Driver.BootServices->InstallMultipleProtocolInterfaces(
      handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, path, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, access, nullptr);
  // Once installed, the path belongs to the handle and must stay allocated; only a failed install
  // leaves it to be freed here.
  if (EFI_ERROR(status)) FreeLibPool(path);
  return status;
}

}  // namespace

EFI_STATUS RegisterPackageList() {
  EFI_BOOT_SERVICES* bs = Driver.BootServices;
  EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  EFI_STATUS status = bs->HandleProtocol(Driver.ImageHandle, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                         reinterpret_cast<VOID**>(&image));
  if (EFI_ERROR(status)) return status;
  EFI_HII_PACKAGE_LIST_HEADER* list = nullptr;
  status = bs->OpenProtocol(Driver.ImageHandle, const_cast<EFI_GUID*>(&EFI_HII_PACKAGE_LIST_PROTOCOL_GUID),
                            reinterpret_cast<VOID**>(&list), Driver.ImageHandle, nullptr,
                            EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return status;
  EFI_HII_DATABASE_PROTOCOL* database = nullptr;
  status = bs->LocateProtocol(const_cast<EFI_GUID*>(&EFI_HII_DATABASE_PROTOCOL_GUID), nullptr,
                              reinterpret_cast<VOID**>(&database));
  if (EFI_ERROR(status)) return status;
  // FindFormSet reads PackageLength and starts behind the list header, so the list must exist and
  // be at least that long.
  if (list == nullptr || list->PackageLength < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_NOT_FOUND;

  const UINT8* formSet = FindFormSet(list);
  if (formSet == nullptr) return EFI_NOT_FOUND;
  EFI_GUID formsetGuid;
  // Copied bytewise because the GUID sits two bytes into the opcode and may not be aligned for an
  // EFI_GUID.
  CopyMemory(&formsetGuid, formSet + kFormSetGuidOffset, sizeof(formsetGuid));

  EFI_HANDLE driverHandle = nullptr;
  UINTN entry = 0;
  // Without the configuration access the driver stays loaded with no pages.
  if (EFI_ERROR(InstallConfigAccess(image, formsetGuid, &driverHandle, &entry))) return EFI_SUCCESS;
  Driver.DriverHandle = driverHandle;

  // Initialized once only; doing it again would drop the nodes already linked.
  if (!Driver.ConfigAccessListReady) {
    InitializeList(&Driver.ConfigAccessList);
    Driver.ConfigAccessListReady = true;
  }
  EFI_HII_HANDLE hiiHandle = nullptr;
  // The list is tied to driverHandle, which is why the configuration access was installed on it
  // first.
  status = database->NewPackageList(database, list, driverHandle, &hiiHandle);
  if (EFI_ERROR(status)) return status;

  auto* node = static_cast<ConfigAccessNode*>(AllocateZeroedPool(EfiBootServicesData, sizeof(ConfigAccessNode)));
  // The node is only bookkeeping: if it cannot be allocated, the registration still succeeds
  // without it.
  if (node != nullptr) {
    // Read back from the handle, since InstallConfigAccess chooses between the table's instance
    // and the default one and does not say which.
    EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
    (void)bs->HandleProtocol(driverHandle, const_cast<EFI_GUID*>(&EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID),
                             reinterpret_cast<VOID**>(&access));
    node->ConfigAccess = access;
    node->DriverHandle = driverHandle;
    node->HiiHandle = hiiHandle;
    node->FormsetGuid = formsetGuid;
    InsertTailList(&Driver.ConfigAccessList, &node->Link);
  }
  FormsetTable[entry].HiiHandle = hiiHandle;
  return EFI_SUCCESS;
}

}  // namespace sanitize
