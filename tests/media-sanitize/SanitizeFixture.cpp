// The media-sanitize fixture (see SanitizeFixture.h).
#include "SanitizeFixture.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "drivers/media-sanitize/Driver.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "platform/PageBuildTrigger.h"
#include "platform/hii/HiiServices.h"
#include "uefi/Guids.h"
#include "uefi/protocol/HiiPackageList.h"
#include "uefi/protocol/LoadedImage.h"

using namespace sanitize;

// Boots a fresh foundation for one test, puts recording doubles into its service tables, starts
// the driver on a made-up image handle and then plays the setup browser towards it. SetUp must run
// before StartDriver, and StartDriver before the helpers that use the driver's handles. Callback
// and Form read the form back from the HII database, so they see what the driver last published
// there, while Browser.BrowserData holds the values being edited. Current lets plain C callbacks
// reach the running test between SetUp and TearDown.
SanitizeTest* SanitizeTest::Current = nullptr;

namespace {

// Returns at once instead of waiting, so a test can check the requested delays in Stalls. A plain
// function pointer carries no object, hence the way through Current.
EFI_STATUS EFIAPI RecordStall(UINTN microseconds) {
  SanitizeTest::Current->Stalls.push_back(microseconds);
  return EFI_SUCCESS;
}

constexpr EFI_GUID kImageFileName = {0x7e79752f, 0xb705, 0x4ce6, {0xa7, 0x7e, 0xa1, 0x55, 0x5a, 0x2e, 0x97, 0x34}};

UINT16 Get16(const UINT8* at) { return static_cast<UINT16>(at[0] | at[1] << 8); }

}  // namespace

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes SanitizePackageList() { return ReadFileBytes(FW_SANITIZE_HII_FILE); }

const ShownQuestion* FormContents::Find(UINT16 questionId) const {
  for (auto& q : Questions) {
    if (q.QuestionId == questionId) return &q;
  }
  return nullptr;
}

// Walks packages, then opcodes, and keeps what lies between the form's start and end labels. If
// the labels are missing, FoundLabels stays false and the lists stay empty.
FormContents ReadForm(const Bytes& list, UINT16 formId) {
  FormContents form;
  UINT16 startLabel = formId == kDeviceListForm ? kDeviceListStartLabel : kDeviceFormStartLabel;
  UINT16 endLabel = formId == kDeviceListForm ? kDeviceListEndLabel : kDeviceFormEndLabel;
  // Twenty bytes of list header come first, a 16-byte GUID and a 4-byte length.
  for (size_t at = 20; at + 4 <= list.size();) {
    UINT32 length = list[at] | list[at + 1] << 8 | list[at + 2] << 16;
    // A length below the four header bytes could stop the walk from advancing.
    if (length < 4) break;
    if (list[at + 3] != 0x02) {
      at += length;
      continue;
    }
    bool inForm = false, between = false;
    std::vector<std::vector<std::pair<UINT16, UINT16>>> scopes;  // conditions opened per scope
    std::vector<std::pair<UINT16, UINT16>> active;
    for (size_t op = at + 4; op + 2 <= at + length;) {
      const UINT8* p = &list[op];
      // The top bit of the length byte marks an opcode that opens a scope, so it is masked off
      // here and tested below.
      UINT8 len = p[1] & 0x7F;
      if (len < 2) break;
      // A label is a 21-byte GUID opcode: 2 header bytes, 16 of GUID, the extended opcode at 18
      // and the label number at 19.
      bool isLabel = p[0] == 0x5F && len == 21 && p[18] == 0;
      if (p[0] == 0x01) inForm = Get16(p + 2) == formId;
      if (inForm && isLabel && Get16(p + 19) == startLabel) {
        between = form.FoundLabels = true;
      } else if (inForm && isLabel && Get16(p + 19) == endLabel) {
        between = false;
      } else if (between) {
        form.Opcodes.emplace_back(p, p + len);
        if (p[0] == 0x12 && !scopes.empty()) {  // the equality of the suppress-if just opened
          scopes.back().push_back({Get16(p + 2), Get16(p + 4)});
          active.push_back({Get16(p + 2), Get16(p + 4)});
        }
        // One-of, reference and action opcodes share the question header, so these offsets fit all
        // three. The question takes a copy of the conditions active now, which later End opcodes
        // don't change.
        if (p[0] == 0x05 || p[0] == 0x0F || p[0] == 0x0C) {
          form.Questions.push_back({p[0], Get16(p + 6), Get16(p + 2), Get16(p + 10), p[12], {}, active});
        }
        if (p[0] == 0x09 && !form.Questions.empty()) form.Questions.back().Options.push_back({p[6], p[4]});
        if (p[1] & 0x80) scopes.emplace_back();
        // An End closes the innermost scope and takes its conditions off the back of active. With
        // a suppress-if around a one-of, the first End removes none and the second removes the one
        // equality.
        if (p[0] == 0x29 && !scopes.empty()) {
          for (size_t i = 0; i < scopes.back().size(); ++i) active.pop_back();
          scopes.pop_back();
        }
      }
      op += len;
    }
    at += length;
  }
  return form;
}

void SanitizeTest::SetUp() {
  Current = this;
  HostBootOptions options;
  options.ArenaBytes = ArenaBytes();
  Boot = BootFoundation(options);
  Bs = SystemTableCopy->BootServices;
  Rt = SystemTableCopy->RuntimeServices;
  Vars.Install(Rt);
  EFI_HANDLE hii = nullptr;
  ASSERT_EQ(StartHiiServices(&hii), EFI_SUCCESS);
  Browser.Install(Bs);
  Bs->Stall = RecordStall;  // the boot-services table is rebuilt by the next boot
}

void SanitizeTest::TearDown() {
  EXPECT_EQ(CheckHiiDatabaseInvariants(), nullptr);
  if (ImageHandle != nullptr) EXPECT_EQ(CheckSanitizeInvariants(), nullptr);
  Current = nullptr;
}

EFI_STATUS SanitizeTest::StartDriver(bool installStorage) {
  if (!WithStandIns) {
    if (installStorage) Storage.Install(Bs);
    Popup.Install(Bs);
  }
  Bytes list = SanitizePackageList();
  VOID* pool = nullptr;
  EXPECT_EQ(AllocatePool(EfiBootServicesData, list.size(), &pool), EFI_SUCCESS);
  memcpy(pool, list.data(), list.size());
  // Static, like image below, because the installed protocol keeps pointing at it after this
  // method returns. It holds a 20-byte file path node followed by the 4-byte end node.
  static UINT8 filePath[24];
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH node{{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {20, 0}}, kImageFileName};
  memcpy(filePath, &node, 20);
  EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  memcpy(filePath + 20, &end, 4);
  static EFI_LOADED_IMAGE_PROTOCOL image;
  image = {};
  image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image.SystemTable = SystemTableCopy;
  image.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(filePath);
  ImageHandle = nullptr;
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image,
                                                  &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, pool, nullptr),
            EFI_SUCCESS);
  return MediaSanitizeEntry(ImageHandle, SystemTableCopy);
}

void SanitizeTest::TriggerPageBuild() {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&PAGE_BUILD_TRIGGER_GUID),
                                         EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
}

EFI_HII_CONFIG_ACCESS_PROTOCOL* SanitizeTest::ConfigAccess() {
  VOID* access = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Driver.DriverHandle, const_cast<EFI_GUID*>(&EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID),
                               &access),
            EFI_SUCCESS);
  return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access);
}

EFI_STATUS SanitizeTest::Callback(UINT16 questionId, UINT8 value, EFI_BROWSER_ACTION action) {
  EFI_IFR_TYPE_VALUE v{};
  v.u8 = value;
  EFI_BROWSER_ACTION_REQUEST request = 0;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = ConfigAccess();
  // The browser stores the new value before it reports the change.
  FormContents form = Form(kDeviceForm);
  const ShownQuestion* q = form.Find(questionId);
  // Only a one-of has its value stored; for other opcodes, or an id not on the device form,
  // BrowserData stays as it is.
  if (q != nullptr && q->Opcode == 0x05) Browser.BrowserData[q->VarOffset] = value;
  EFI_STATUS status = access->Callback(access, action, questionId, 0, &v, &request);
  // Every browser action leaves the driver consistent, whatever it returned.
  const char* fault = CheckSanitizeInvariants();
  EXPECT_EQ(fault, nullptr) << fault;
  return status;
}

Bytes SanitizeTest::CurrentPackageList() {
  UINTN size = 0;
  EFI_HII_DATABASE_PROTOCOL* db = &HiiDatabaseInstance;
  EXPECT_EQ(db->ExportPackageLists(db, Driver.HiiHandle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  Bytes list(size);
  EXPECT_EQ(db->ExportPackageLists(db, Driver.HiiHandle, &size,
                                   reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data())),
            EFI_SUCCESS);
  return list;
}

std::u16string SanitizeTest::StringOf(UINT16 id, const char* language) {
  CHAR16 text[1024];
  UINTN size = sizeof(text);
  EFI_STATUS status = HiiStringInstance.GetString(&HiiStringInstance, language, Driver.HiiHandle, id, text, &size, nullptr);
  EXPECT_EQ(status, EFI_SUCCESS) << "string " << id;
  return status == EFI_SUCCESS ? std::u16string(text) : std::u16string();
}

bool SanitizeTest::Visible(const FormContents& form, UINT16 questionId) {
  const ShownQuestion* q = form.Find(questionId);
  if (q == nullptr) return false;
  // One condition that holds is enough to hide the question; a condition on a question outside
  // this form is ignored.
  for (auto& [id, value] : q->HiddenWhen) {
    const ShownQuestion* other = form.Find(id);
    if (other != nullptr && Browser.BrowserData[other->VarOffset] == value) return false;
  }
  return true;
}

Bytes SanitizeTest::StoredSetup() {
  auto* variable = Vars.Get(kVarstoreGuid, kVarstoreName);
  return variable ? variable->Data : Bytes();
}

void SanitizeTest::Choose(UINT16 index, UINT8 method, UINT8 command) {
  // The order follows a user: open the device's form, then choose the method, then the command.
  // Ids are a base plus the device index, and a command of 0 leaves that question alone.
  ASSERT_EQ(Callback(static_cast<UINT16>(kQuestionDeviceEntry + index), 0), EFI_SUCCESS);
  ASSERT_EQ(Callback(static_cast<UINT16>(kQuestionMethodType + index), method), EFI_SUCCESS);
  if (command != 0) ASSERT_EQ(Callback(static_cast<UINT16>(kQuestionCommandType + index), command), EFI_SUCCESS);
}

size_t SanitizeTest::CountInArena(const std::string& text) {
  const UINT8* base = Boot->Arena().Base();
  size_t size = Boot->Arena().Size();
  std::string wide;
  // The UCS-2 form has no terminator, "ab" becoming 61 00 62 00, so a match inside a longer string
  // counts too.
  for (char c : text) {
    wide += c;
    wide += '\0';
  }
  size_t count = 0;
  for (const std::string& needle : {text, wide}) {
    const UINT8* at = base;
    while (true) {
      at = static_cast<const UINT8*>(memmem(at, size - (at - base), needle.data(), needle.size()));
      if (at == nullptr) break;
      ++count;
      // Advancing by one byte counts overlapping matches: "aa" occurs twice in "aaa".
      ++at;
    }
  }
  return count;
}
