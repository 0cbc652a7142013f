// recovery-demo.efi: a UEFI application that plays a network recovery on the
// screen through the recovery notice driver — the download screen from 0 to
// 100 % in 5 % steps, the confirmation dialog, the network-error dialog and
// the hot-key help page with its QR code — in one language or in each of
// the eleven, one after the other.
//
// Load options: "all", or a language code ("de-DE", ...); none is "en-US".
// Per language the screen is pushed (DisplayRefreshProtocol.Flush) once for
// the download screen, once per step (0, 5, ..., 100 %), once after each
// dialog and once for the help page: 25 frames, in that order. The dialogs
// wait for the user's Enter (or the OK button) on the console.
#include "drivers/recovery-notice/HelpPageLayoutProtocol.h"
#include "drivers/recovery-notice/RecoveryNoticeProtocol.h"
#include "platform/DisplayRefresh.h"
#include "platform/UiEngine.h"
#include "support/Library.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/protocol/GraphicsOutput.h"
#include "uefi/protocol/LoadedImage.h"
#include "uefi/protocol/SimpleTextIn.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace {

// The notice driver's languages in its language-index order: the index is
// also the help page's QR object (0x100 + index) of the language's link.
constexpr const CHAR8* kLanguages[] = {"en-US", "es-ES", "de-DE", "fr-FR", "zh-chs", "zh-cht",
                                       "ru-RU", "ko-KR", "uk-UA", "ja-JP", "pt-PT"};
constexpr UINTN kLanguageCount = sizeof(kLanguages) / sizeof(kLanguages[0]);
constexpr UINT32 kQrObjectFirst = 0x100;
constexpr UINT32 kQrRegionObject = 0xb873;
constexpr UINTN kQrTableIndex = 7;  // the descriptor's table of the QR region
// The help page's text nodes as the front end builds them: kind data with
// the driver's HII handle at byte 40, which SetHiiHandles fills in.
constexpr UINT32 kFrontEndTextKind = 0x10013;
constexpr UINTN kFrontEndKindBytes = 64;
constexpr UINTN kFrontEndHiiHandleOffset = 40;

constexpr CHAR16 kConfirmMessage[] = u"Press to continue.\n";
constexpr CHAR16 kNetworkErrorMessage[] = u"Network unreachable.\n";
// What the screen shows before each screen: the setup page's blue.
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kPageColour = {0xc0, 0x80, 0x30, 0};

struct Demo {
  RECOVERY_NOTICE_PROTOCOL* Notice;
  UI_ENGINE_PROTOCOL* Engine;
  DISPLAY_REFRESH_PROTOCOL* Refresh;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop;
  LayoutDescriptor* Help;  // NULL when the screen's class has no help page
  EFI_HII_HANDLE NoticeHii;
  // The help page's two trees, built once and reused for every language.
  WidgetNode* HelpNodes;
  WidgetNode QrNodes[2];
  WidgetData QrData[2];
};

bool AsciiEqual(const CHAR8* a, const CHAR8* b) {
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

void Print(const CHAR16* text) {
  if (LibSystemTable->ConOut != nullptr) (void)LibSystemTable->ConOut->OutputString(LibSystemTable->ConOut, const_cast<CHAR16*>(text));
}

void PrintAscii(const CHAR8* text) {
  CHAR16 wide[32];
  UINTN n = 0;
  for (; text[n] != 0 && n + 1 < 32; ++n) wide[n] = static_cast<CHAR16>(text[n]);
  wide[n] = 0;
  Print(wide);
}

EFI_STATUS Locate(EFI_GUID guid, VOID** interface) { return LibBootServices->LocateProtocol(&guid, nullptr, interface); }

// The load options as ASCII, trimmed of blanks: "" when there are none;
// EFI_INVALID_PARAMETER for text that is no language code and not "all".
EFI_STATUS ChosenLanguages(EFI_HANDLE image, UINTN* first, UINTN* count) {
  *first = 0;
  *count = 1;
  VOID* interface = nullptr;
  EFI_GUID loadedGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  if (EFI_ERROR(LibBootServices->HandleProtocol(image, &loadedGuid, &interface))) return EFI_SUCCESS;
  auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  const auto* options = static_cast<const CHAR16*>(loaded->LoadOptions);
  const UINTN chars = options != nullptr ? loaded->LoadOptionsSize / sizeof(CHAR16) : 0;
  CHAR8 word[16];
  UINTN n = 0;
  for (UINTN i = 0; i < chars && options[i] != 0; ++i) {
    if (options[i] == u' ' || options[i] == u'\t') {
      if (n != 0) break;  // the first word is the choice
      continue;
    }
    if (options[i] > 0x7e || n + 1 >= sizeof word) return EFI_INVALID_PARAMETER;
    word[n++] = static_cast<CHAR8>(options[i]);
  }
  word[n] = 0;
  if (n == 0) return EFI_SUCCESS;
  if (AsciiEqual(word, "all")) {
    *count = kLanguageCount;
    return EFI_SUCCESS;
  }
  for (UINTN i = 0; i < kLanguageCount; ++i) {
    if (AsciiEqual(word, kLanguages[i])) {
      *first = i;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS LocateServices(Demo* demo) {
  VOID* p = nullptr;
  EFI_STATUS status = Locate(RECOVERY_NOTICE_PROTOCOL_GUID, &p);
  if (EFI_ERROR(status)) return status;
  demo->Notice = static_cast<RECOVERY_NOTICE_PROTOCOL*>(p);
  if (EFI_ERROR(status = Locate(UI_ENGINE_PROTOCOL_GUID, &p))) return status;
  demo->Engine = static_cast<UI_ENGINE_PROTOCOL*>(p);
  if (EFI_ERROR(status = Locate(DISPLAY_REFRESH_PROTOCOL_GUID, &p))) return status;
  demo->Refresh = static_cast<DISPLAY_REFRESH_PROTOCOL*>(p);
  if (EFI_ERROR(status = Locate(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &p))) return status;
  demo->Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(p);
  demo->Help = EFI_ERROR(Locate(HELP_PAGE_LAYOUT_PROTOCOL_GUID, &p)) ? nullptr : static_cast<LayoutDescriptor*>(p);
  return EFI_SUCCESS;
}

void PaintPage(const Demo& demo) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = demo.Gop->Mode->Info;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = kPageColour;
  (void)demo.Gop->Blt(demo.Gop, &colour, EfiBltVideoFill, 0, 0, 0, 0, info->HorizontalResolution,
                      info->VerticalResolution, 0);
}

// The driver hands its HII handle to the front end's text nodes; one such
// node, made for the purpose, receives it.
EFI_HII_HANDLE AskHiiHandle(LayoutDescriptor* help) {
  UINT8 kind[kFrontEndKindBytes] = {};
  WidgetData data = {kWidgetDataSignature, kFrontEndTextKind, kind, kVisible, {}};
  WidgetNode parent = {};
  WidgetNode child = {};
  child.Data = &data;
  child.Parent = &parent;
  parent.FirstChild = &child;
  if (help->SetHiiHandles == nullptr || EFI_ERROR(help->SetHiiHandles(&parent))) return nullptr;
  EFI_HII_HANDLE handle = nullptr;
  CopyMemory(&handle, kind + kFrontEndHiiHandleOffset, sizeof handle);
  return handle;
}

VOID* KindDataOf(const WidgetTemplate& t, EFI_HII_HANDLE hii, UINT32* code) {
  *code = 0;
  if (t.Kind == kKindRoot) {
    *code = kKindCodeRoot;
    return AllocateZeroedPool(EfiBootServicesData, sizeof(RootKindData));
  }
  if (t.Kind == kKindText) {
    *code = kKindCodeText;
    auto* data = static_cast<TextKindData*>(AllocateZeroedPool(EfiBootServicesData, sizeof(TextKindData)));
    if (data != nullptr) *data = {t.StringId, hii};
    return data;
  }
  if (t.Kind == kKindTextButton) {
    *code = kKindCodeTextButton;
    auto* data = static_cast<TextButtonKindData*>(AllocateZeroedPool(EfiBootServicesData, sizeof(TextButtonKindData)));
    if (data != nullptr) *data = {t.StringId, hii, nullptr};
    return data;
  }
  return nullptr;
}

// The help page's main tree from the driver's templates (a front end's
// job); its node data stays allocated until the application ends.
EFI_STATUS BuildHelpTree(Demo* demo) {
  const UINTN count = demo->Help->TemplateCount;
  auto* nodes = static_cast<WidgetNode*>(AllocateZeroedPool(EfiBootServicesData, count * sizeof(WidgetNode)));
  if (nodes == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < count; ++i) {
    const WidgetTemplate& t = demo->Help->Tree[i];
    auto* data = static_cast<WidgetData*>(AllocateZeroedPool(EfiBootServicesData, sizeof(WidgetData)));
    if (data == nullptr) return EFI_OUT_OF_RESOURCES;
    data->Signature = kWidgetDataSignature;
    data->Visibility = kVisible;
    data->KindData = KindDataOf(t, demo->NoticeHii, &data->KindCode);
    if (data->KindCode != 0 && data->KindData == nullptr) return EFI_OUT_OF_RESOURCES;
    nodes[i] = {data, t.TextAttribute, t.Kind, 4, 0, 0, t.ObjectId, t.WidgetId, 0, nullptr, nullptr, nullptr, nullptr, {}};
  }
  for (UINTN i = 0; i < count; ++i) {
    if (demo->Help->Tree[i].ParentId == 0) continue;
    for (UINTN j = 0; j < count; ++j) {
      if (j != i && nodes[j].WidgetId == demo->Help->Tree[i].ParentId) {
        AppendWidgetChild(&nodes[j], &nodes[i]);
        break;
      }
    }
  }
  demo->HelpNodes = nodes;
  return demo->Engine->CreateTree(0, nodes, demo->Help->Tables[0]);
}

// The help page of `language`: the main tree, then the QR region holding
// only that language's code.
EFI_STATUS ShowHelpPage(Demo* demo, UINTN language) {
  if (demo->Help == nullptr) return EFI_UNSUPPORTED;
  if (demo->HelpNodes == nullptr) {
    demo->NoticeHii = AskHiiHandle(demo->Help);
    EFI_STATUS status = BuildHelpTree(demo);
    if (EFI_ERROR(status)) return status;
    for (WidgetData& d : demo->QrData) d = {kWidgetDataSignature, 0, nullptr, kVisible, {}};
    demo->QrNodes[0] = {&demo->QrData[0], 0, kKindRoot, 4, 0, 0, kQrRegionObject, 1, 0,
                        nullptr, &demo->QrNodes[1], nullptr, nullptr, {}};
    demo->QrNodes[1] = {&demo->QrData[1], 0, kKindPlain, 4, 0, 0, kQrObjectFirst, 2, 0,
                        &demo->QrNodes[0], nullptr, nullptr, nullptr, {}};
  }
  demo->QrNodes[1].ObjectId = kQrObjectFirst + static_cast<UINT32>(language);
  EFI_STATUS status = demo->Engine->CreateTree(0, demo->QrNodes, demo->Help->Tables[kQrTableIndex]);
  if (EFI_ERROR(status)) return status;
  (void)demo->Engine->MakeCurrent(0, demo->HelpNodes);
  if (EFI_ERROR(status = demo->Engine->DrawTree(0, demo->HelpNodes, demo->HelpNodes->Data))) return status;
  if (EFI_ERROR(status = demo->Engine->DrawTree(0, demo->QrNodes, demo->QrNodes[0].Data))) return status;
  return demo->Refresh->Flush();
}

EFI_STATUS PlayLanguage(Demo* demo, UINTN language) {
  PrintAscii(kLanguages[language]);
  Print(u": download, dialogs, help page\r\n");
  EFI_STATUS status = demo->Engine->SetLanguage(kLanguages[language]);
  if (EFI_ERROR(status)) return status;
  PaintPage(*demo);
  if (EFI_ERROR(status = demo->Notice->ShowProgress(kProgressShow, 0, 0, 0, 0))) return status;
  for (UINTN percent = 0; percent <= 100; percent += 5) {
    if (EFI_ERROR(status = demo->Notice->ShowProgress(kProgressUpdate, 0, 0, 0, percent))) return status;
  }
  if (EFI_ERROR(status = demo->Notice->ShowProgress(kProgressRelease, 0, 0, 0, 0))) return status;
  // The dialogs stay on the screen after the user confirmed them.
  const CHAR16* const messages[] = {kConfirmMessage, kNetworkErrorMessage};
  for (const CHAR16* message : messages) {
    PaintPage(*demo);
    if (EFI_ERROR(status = demo->Notice->ShowMessage(0, message))) return status;
    if (EFI_ERROR(status = demo->Refresh->Flush())) return status;
  }
  PaintPage(*demo);
  return ShowHelpPage(demo, language);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI RecoveryDemoEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  LibrarySetGlobals(ImageHandle, SystemTable);
  UINTN first = 0;
  UINTN count = 0;
  if (EFI_ERROR(ChosenLanguages(ImageHandle, &first, &count))) {
    Print(u"recovery-demo: the option is \"all\" or one of en-US es-ES de-DE fr-FR zh-chs zh-cht ru-RU ko-KR "
          u"uk-UA ja-JP pt-PT\r\n");
    return EFI_INVALID_PARAMETER;
  }
  Demo demo = {};
  EFI_STATUS status = LocateServices(&demo);
  if (EFI_ERROR(status)) {
    Print(u"recovery-demo: the recovery notice, UI engine or graphics output is missing\r\n");
    return status;
  }
  for (UINTN i = first; i < first + count; ++i) {
    status = PlayLanguage(&demo, i);
    if (EFI_ERROR(status)) {
      Print(u"recovery-demo: a screen failed\r\n");
      return status;
    }
  }
  return EFI_SUCCESS;
}

namespace {

// Until a key is typed on the console: the screen stays as it is.
void HoldUntilKey() {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = LibSystemTable->ConIn;
  if (in == nullptr) return;
  UINTN index = 0;
  (void)LibBootServices->WaitForEvent(1, &in->WaitForKey, &index);
  EFI_INPUT_KEY key = {};
  (void)in->ReadKeyStroke(in, &key);
}

}  // namespace

// recovery-demo-steps.efi, for a machine whose screen is taken from outside
// (QEMU's screendump): en-US's download screen at 50 % and its help page,
// each held until a key is typed, the line before each wait saying which
// screen is up. No load options.
extern "C" EFI_STATUS EFIAPI RecoveryDemoStepsEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  LibrarySetGlobals(ImageHandle, SystemTable);
  Demo demo = {};
  EFI_STATUS status = LocateServices(&demo);
  if (EFI_ERROR(status)) {
    Print(u"recovery-demo: the recovery notice, UI engine or graphics output is missing\r\n");
    return status;
  }
  if (EFI_ERROR(status = demo.Engine->SetLanguage(kLanguages[0]))) return status;
  PaintPage(demo);
  if (EFI_ERROR(status = demo.Notice->ShowProgress(kProgressShow, 0, 0, 0, 0))) return status;
  if (EFI_ERROR(status = demo.Notice->ShowProgress(kProgressUpdate, 0, 0, 0, 50))) return status;
  Print(u"recovery-demo: download screen at 50 %; press a key\r\n");
  HoldUntilKey();
  if (EFI_ERROR(status = demo.Notice->ShowProgress(kProgressRelease, 0, 0, 0, 0))) return status;
  PaintPage(demo);
  if (EFI_ERROR(status = ShowHelpPage(&demo, 0))) {
    Print(u"recovery-demo: the help page failed\r\n");
    return status;
  }
  Print(u"recovery-demo: help page; press a key\r\n");
  HoldUntilKey();
  return EFI_SUCCESS;
}
