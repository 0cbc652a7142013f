// Fixture of the media-sanitize tests: a fresh foundation with the doubles
// installed, the driver's generated package list on a fake image handle,
// and helpers that act as the setup front end and the form browser would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrowserDouble.h"
#include "StorageDoubles.h"
#include "common/TestBoot.h"
#include "drivers/media-sanitize/SanitizeSetup.h"

extern "C" EFI_STATUS EFIAPI MediaSanitizeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

Bytes ReadFileBytes(const std::string& path);
Bytes SanitizePackageList();  // the generated list the image carries

// One question of a form as the browser would see it.
struct ShownQuestion {
  UINT8 Opcode;
  UINT16 QuestionId;
  UINT16 Prompt;
  UINT16 VarOffset;
  UINT8 Flags;
  std::vector<std::pair<UINT8, UINT8>> Options;  // value, flags
  std::vector<std::pair<UINT16, UINT16>> HiddenWhen;  // question id, value
};

// The opcodes of a form between its two labels, and its questions.
struct FormContents {
  std::vector<Bytes> Opcodes;  // between the labels, in order
  std::vector<ShownQuestion> Questions;
  bool FoundLabels = false;
  const ShownQuestion* Find(UINT16 questionId) const;
};
FormContents ReadForm(const Bytes& packageList, UINT16 formId);

class SanitizeTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;
  virtual UINTN ArenaBytes() { return 192ull << 20; }

  EFI_STATUS StartDriver(bool installStorage = true);
  // What the setup front end does before it shows the pages.
  void TriggerPageBuild();
  EFI_STATUS Callback(UINT16 questionId, UINT8 value, EFI_BROWSER_ACTION action = EFI_BROWSER_ACTION_CHANGING);
  EFI_HII_CONFIG_ACCESS_PROTOCOL* ConfigAccess();
  Bytes CurrentPackageList();  // exported from the HII stand-in
  std::u16string StringOf(UINT16 id, const char* language = "en-US");
  FormContents Form(UINT16 formId) { return ReadForm(CurrentPackageList(), formId); }
  // Visible per the browser's data: none of the question's conditions holds.
  bool Visible(const FormContents& form, UINT16 questionId);
  Bytes StoredSetup();  // the SanitizeSetup variable
  // Opens form 2 for `index` and chooses the method and command there.
  void Choose(UINT16 index, UINT8 method, UINT8 command = 0);
  EFI_STATUS Start() { return Callback(sanitize::kQuestionStart, 0); }
  // Every occurrence of `text` (as bytes and as UCS-2) in the arena.
  size_t CountInArena(const std::string& text);

  std::unique_ptr<HostBoot> Boot;
  EFI_BOOT_SERVICES* Bs = nullptr;
  EFI_RUNTIME_SERVICES* Rt = nullptr;
  VariableStore Vars;
  BrowserDouble Browser;
  StorageDoubles Storage;
  PopupDouble Popup;
  EFI_HANDLE ImageHandle = nullptr;
  std::vector<UINTN> Stalls;
  // The storage, pop-up and variable stand-ins instead of the recording
  // doubles (the test starts them).
  bool WithStandIns = false;
  static SanitizeTest* Current;
};
