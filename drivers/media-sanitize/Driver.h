// The driver's operations, one group per file, as the other files call
// them.
#pragma once

#include "drivers/media-sanitize/Globals.h"
#include "drivers/media-sanitize/IfrBuffer.h"

namespace sanitize {

// Registration.cpp
[[nodiscard]] EFI_STATUS RegisterPackageList();

// ConfigAccess.cpp: the generic members filled in at registration.
EFI_STATUS EFIAPI GenericExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Request,
                                       EFI_STRING* Progress, EFI_STRING* Results);
EFI_STATUS EFIAPI GenericRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Configuration,
                                     EFI_STRING* Progress);
EFI_STATUS EFIAPI UnsupportedCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                      EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                      EFI_BROWSER_ACTION_REQUEST* ActionRequest);
// Reads a variable into a new pool buffer (the caller frees it).
[[nodiscard]] EFI_STATUS ReadVariable(const CHAR16* name, const EFI_GUID& guid, UINT8** data, UINTN* size,
                                      UINT32* attributes);

// Callback.cpp
EFI_STATUS EFIAPI SanitizeCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                   EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                   EFI_BROWSER_ACTION_REQUEST* ActionRequest);

// BrowserRecord.cpp: the browser's current SanitizeSetup values and back.
[[nodiscard]] EFI_STATUS ReadBrowserRecord(SanitizeVarstore* record);
[[nodiscard]] EFI_STATUS WriteBrowserRecord(const SanitizeVarstore* record);

// Strings.cpp
// The text of `id` in the best language, a new pool string, or NULL.
CHAR16* GetDriverString(UINT16 id);
// Creates the string when *id is 0, else replaces it, in every language.
[[nodiscard]] EFI_STATUS SetStringAllLanguages(UINT16* id, const CHAR16* text);

// PageBuilder.cpp
VOID EFIAPI BuildDeviceListPage(EFI_EVENT Event, VOID* Context);
void BuildDeviceForm(UINT16 index);

// UpdateForm.cpp
[[nodiscard]] EFI_STATUS UpdateFormAtLabels(UINT16 formId, const IfrBuffer* start, const IfrBuffer* end);

// Engine.cpp
[[nodiscard]] EFI_STATUS RunEraseDispatcher();

// Overwrite.cpp
[[nodiscard]] EFI_STATUS ClearByBlockIo(SanitizeDeviceRecord* record);
[[nodiscard]] EFI_STATUS PurgeByBlockIo(SanitizeDeviceRecord* record);
[[nodiscard]] EFI_STATUS ClearEachLun(SanitizeDeviceRecord* record, bool purge);

// DeviceCommands.cpp
[[nodiscard]] EFI_STATUS RunSanitize(SanitizeDeviceRecord* record);
[[nodiscard]] EFI_STATUS RunSecureErase(SanitizeDeviceRecord* record);
[[nodiscard]] EFI_STATUS RunFormat(SanitizeDeviceRecord* record);
[[nodiscard]] EFI_STATUS RunOpalErase(SanitizeDeviceRecord* record);

// Popups.cpp
[[nodiscard]] EFI_STATUS SetupProgressTitle(EFI_HANDLE device, SanitizeDeviceRecord* copy);
bool ConfirmErase();  // true: proceed
void ShowWarning(UINT16 messageId);
void ShowErrorMessage(EFI_STATUS status);
void ShowCompletionMessage();
void ShowResult(EFI_STATUS status);  // error or completion message
// Fills `password` (33 characters, pool) with what was typed.
[[nodiscard]] EFI_STATUS PromptPassword(CHAR16* password);
// Stage text from string ids (0 ends), then optional "%d of %d" / LUN lines.
void BeginStageText();
void AppendStageString(UINT16 id);
void AppendStageFormat(UINT16 id, UINTN first, UINTN second);
void ComposeWindowMessage();
void OpenProgressWindow();
void UpdateProgressWindow();
void CloseProgressWindow();
void ReadStartTime();
void SetProgressTimer(EFI_TIMER_DELAY type, UINT64 period);
VOID EFIAPI ProgressTimerNotify(EFI_EVENT Event, VOID* Context);

// Diagnostics.cpp: the state on the debug output, and its consistency
// check (NULL when sound, else what is wrong).
void DumpSanitizeState();
const char* CheckSanitizeInvariants();

// Time constants in 100 ns units and microseconds.
inline constexpr UINT64 kOneSecondTimer = 10000000;
inline constexpr UINT64 kHalfSecondTimer = 5000000;
inline constexpr UINT64 kFiftyMsTimer = 500000;
inline constexpr UINTN kStallTenSeconds = 10000000;
inline constexpr UINTN kStallHalfSecond = 500000;

}  // namespace sanitize
