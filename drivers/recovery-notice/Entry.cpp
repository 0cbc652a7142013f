// Recovery notice driver entry: finds the UI services and the HII database,
// registers the string packages of the image's "HII" resource, prepares the
// layout tables (image handles, one QR code of the support link per
// language) and installs the help-page and notice protocols.
#include "drivers/recovery-notice/NoticeGlobals.h"
#include "drivers/recovery-notice/QrImage.h"
#include "drivers/recovery-notice/SupportLink.h"
#include "drivers/recovery-notice/WidgetTrees.h"
#include "support/Library.h"
#include "support/MemoryLib.h"
#include "uefi/protocol/HiiPackageList.h"

// Brings the notice driver up in a fixed order around the shared Notice record. The services come
// first because string registration needs the HII database, and a failure in either step ends the
// load before a protocol is installed. The layout tables are then patched in place with the image
// handle and the QR pixels, and the help-page descriptors receive pointers into those same tables.
// The current layout class selects the descriptor to install, while the notice protocol is
// installed even when that class has none.
EFI_STATUS EFIAPI ShowProgress(UINT8 Action, UINTN, UINTN, UINTN, UINTN Percent);
EFI_STATUS EFIAPI ShowMessage(UINTN, const CHAR16* Message);
EFI_STATUS EFIAPI DialogKeyHandler(WidgetNode*, UINTN);
EFI_STATUS EFIAPI OkButtonHandler(WidgetNode*, UINTN);
extern HELP_PAGE_ADD_MARKERS HelpAddMarkers;
extern HELP_PAGE_SET_ENTRY_OBJECTS HelpSetEntryObjects;
extern HELP_PAGE_SET_HII_HANDLES HelpSetHiiHandles;

NoticeGlobals Notice = {};
RECOVERY_NOTICE_PROTOCOL NoticeProtocol = {ShowProgress, ShowMessage};
LayoutDescriptor HelpPageDescriptors[kLayoutClasses] = {};

namespace {

inline constexpr UINTN kQrSearchLimit = 2520;

EFI_STATUS Locate(const EFI_GUID& guid, VOID** interface) {
  // LocateProtocol takes a pointer to a non-const GUID, so the constant is copied first.
  EFI_GUID copy = guid;
  return Notice.BootServices->LocateProtocol(&copy, nullptr, interface);
}

EFI_STATUS LocateServices() {
  VOID* p = nullptr;
  EFI_STATUS status = Locate(UI_ENGINE_PROTOCOL_GUID, &p);
  if (EFI_ERROR(status)) return status;
  Notice.UiEngine = static_cast<UI_ENGINE_PROTOCOL*>(p);
  status = Locate(DISPLAY_REFRESH_PROTOCOL_GUID, &p);
  if (EFI_ERROR(status)) return status;
  Notice.DisplayRefresh = static_cast<DISPLAY_REFRESH_PROTOCOL*>(p);
  // A protocol of an older revision is treated as if it were absent.
  if (Notice.DisplayRefresh->Revision < kDisplayRefreshRevision) return EFI_NOT_FOUND;
  status = Locate(LAYOUT_CLASS_PROTOCOL_GUID, &p);
  if (EFI_ERROR(status)) return status;
  Notice.LayoutClass = static_cast<LAYOUT_CLASS_PROTOCOL*>(p);
  status = Locate(EFI_HII_DATABASE_PROTOCOL_GUID, &p);
  if (EFI_ERROR(status)) return status;
  Notice.HiiDatabase = static_cast<EFI_HII_DATABASE_PROTOCOL*>(p);
  return EFI_SUCCESS;
}

EFI_STATUS RegisterStrings() {
  EFI_GUID listGuid = EFI_HII_PACKAGE_LIST_PROTOCOL_GUID;
  VOID* list = nullptr;
  // The firmware's image loader puts this protocol on the image handle when the image carries an
  // "HII" resource; without it the entry point fails here.
  EFI_STATUS status = Notice.BootServices->HandleProtocol(Notice.ImageHandle, &listGuid, &list);
  if (EFI_ERROR(status)) return status;
  // SetHiiHandles later writes the handle stored here into the front end's nodes.
  status = Notice.HiiDatabase->NewPackageList(Notice.HiiDatabase, static_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list),
                                              Notice.ImageHandle, &Notice.HiiHandle);
  if (EFI_ERROR(status)) return status;
  VOID* p = nullptr;
  status = Locate(EFI_HII_STRING_PROTOCOL_GUID, &p);
  if (EFI_ERROR(status)) return status;
  Notice.HiiString = static_cast<EFI_HII_STRING_PROTOCOL*>(p);
  return EFI_SUCCESS;
}

bool IsImageProperty(UINT32 property) {
  for (UINT32 id : kImageProperties) {
    if (id == property) return true;
  }
  return false;
}

// Image ids are resolved by the engine against this image.
void AttachImageHandle() {
  for (UINTN group = 0; group < kLayoutGroups; ++group) {
    for (UINTN c = 0; c < kLayoutClasses; ++c) {
      // Both ids must be zero to end the table: a record with an object id but property 0 only
      // closes that object.
      for (PropertyRecord* r = LayoutTable(static_cast<LayoutGroup>(group), c); r->ObjectId != 0 || r->PropertyId != 0;
           ++r) {
        if (!IsImageProperty(r->PropertyId)) continue;
        // The image id written when the table was built stays; only the source kind and handle are
        // added.
        r->Value.Image.SourceKind = kImageSourceImageHandle;
        r->Value.Image.Handle = reinterpret_cast<UINT64>(Notice.ImageHandle);
      }
    }
  }
}

void PlaceQrImage(UINTN index, const QrImage& image) {
  for (UINTN c = 0; c < kLayoutClasses; ++c) {
    PropertyRecord* table = LayoutTable(GroupHelpQr, c);
    for (UINTN i = 0; i < kQrSearchLimit && (table[i].ObjectId != 0 || table[i].PropertyId != 0); ++i) {
      if (table[i].ObjectId != kObjQrFirst + index || table[i].PropertyId != kPropQrPixels) continue;
      // The four records follow each other as QrObjects wrote them: pixels at i, byte count at i +
      // 1, width at i + 2, height at i + 3. The code is square, so Side serves twice. The table
      // keeps only the pointer, so the pixels must stay allocated.
      table[i].Value.Pointer = reinterpret_cast<UINT64>(image.Pixels);
      table[i + 1].Value.Integer = static_cast<UINT32>(image.Bytes);
      table[i + 2].Value.Integer = image.Side;
      table[i + 3].Value.Integer = image.Side;
      break;
    }
  }
}

void BuildQrImages() {
  for (UINTN code = 0; code < kLanguageCount; ++code) {
    const CHAR8* locale = kLocaleCodes[code];
    // The QR object is chosen by LanguageIndex, not by the position in kLocaleCodes.
    const UINTN index = LanguageIndex(locale);
    const UINTN size = SupportLinkSize(locale);
    auto* link = static_cast<CHAR8*>(AllocateBootData(size));
    if (link == nullptr) continue;
    const UINTN length = WriteSupportLink(locale, link, size);
    QrImage image = {};
    // A language whose code cannot be made keeps the zeros from the table's build, and the others
    // go on.
    if (!EFI_ERROR(EncodeQrImage(link, length, &image))) PlaceQrImage(index, image);
    FreeLibPool(link);
  }
}

void FillDescriptors() {
  // Position i here becomes Tables[i] of the descriptor, so the order is part of the interface.
  // GroupHelp6000b is left out because it goes into PageTable.
  const LayoutGroup order[kHelpPageTables] = {GroupHelpMain, GroupHelp782a, GroupHelp1000a, GroupHelp2000,
                                              GroupHelpB881, GroupHelp5000, GroupHelp4001, GroupHelpQr,
                                              GroupHelp6000a, GroupHelp1000b, GroupHelp1000c};
  for (UINTN c = 0; c < kLayoutClasses; ++c) {
    LayoutDescriptor& d = HelpPageDescriptors[c];
    d.Tree = kHelpTree;
    d.TemplateCount = kHelpTemplates;
    for (UINTN i = 0; i < kHelpPageTables; ++i) d.Tables[i] = LayoutTable(order[i], c);
    d.AddMarkers = HelpAddMarkers;
    d.SetEntryObjects = HelpSetEntryObjects;
    d.SetHiiHandles = HelpSetHiiHandles;
    d.PageTable = LayoutTable(GroupHelp6000b, c);
    d.Reserved = nullptr;
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI RecoveryNoticeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  LibrarySetGlobals(ImageHandle, SystemTable);
  Notice = {};
  Notice.ImageHandle = ImageHandle;
  Notice.SystemTable = SystemTable;
  Notice.BootServices = SystemTable->BootServices;

  EFI_STATUS status = LocateServices();
  if (EFI_ERROR(status)) return status;
  status = RegisterStrings();
  if (EFI_ERROR(status)) return status;

  SetDialogHandlers(DialogKeyHandler, OkButtonHandler);
  AttachImageHandle();
  BuildQrImages();
  FillDescriptors();

  UINT16 layoutClass = 0;
  // A failed query falls back to class 0. A class beyond the tables is still recorded in
  // Notice.CurrentClass but gets no help page.
  if (EFI_ERROR(Notice.LayoutClass->GetLayoutClass(&layoutClass))) layoutClass = 0;
  Notice.CurrentClass = layoutClass;
  if (layoutClass < kLayoutClasses) {
    // A null handle makes the firmware create a new one. The result of this install is ignored, so
    // only the notice protocol's status decides whether the load succeeds.
    EFI_HANDLE helpHandle = nullptr;
    EFI_GUID helpGuid = HELP_PAGE_LAYOUT_PROTOCOL_GUID;
    (void)Notice.BootServices->InstallProtocolInterface(&helpHandle, &helpGuid, EFI_NATIVE_INTERFACE,
                                                        &HelpPageDescriptors[layoutClass]);
  }
  EFI_HANDLE noticeHandle = nullptr;
  EFI_GUID noticeGuid = RECOVERY_NOTICE_PROTOCOL_GUID;
  return Notice.BootServices->InstallProtocolInterface(&noticeHandle, &noticeGuid, EFI_NATIVE_INTERFACE, &NoticeProtocol);
}
