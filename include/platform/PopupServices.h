// PopupServicesProtocol: message boxes, a progress window and password entry
// drawn by the platform's setup front end. The sanitize driver calls three
// members identified by their position among the function pointers
// (MessageBox 5th, ProgressBox 16th, PasswordPrompt 18th); the others are the
// front end's own and are never called by it.
#pragma once

#include <stddef.h>

#include "uefi/Base.h"

inline constexpr EFI_GUID POPUP_SERVICES_PROTOCOL_GUID = {
    0x8a91b1e1, 0x56c7, 0x4adc, {0xab, 0xeb, 0x1c, 0x2c, 0xa1, 0x72, 0x9e, 0xff}};

typedef VOID* EFI_HII_HANDLE;

// MessageBox types and the answer of a question.
inline constexpr UINT8 kPopupNotice = 1;
inline constexpr UINT8 kPopupYesNo = 3;
inline constexpr UINT8 kPopupAnswerDeclined = 1;

// ProgressBox actions.
inline constexpr UINT8 kProgressOpen = 1;
inline constexpr UINT8 kProgressUpdate = 2;
inline constexpr UINT8 kProgressClose = 3;

inline constexpr UINT16 kPasswordMaxChars = 32;

// One entry field of PasswordPrompt; Buffer holds MaxLength + 1 characters.
struct POPUP_PASSWORD_ENTRY {
  UINT16 LabelStringId;
  UINT16 MaxLength;  // characters
  UINT8 Flags;
  CHAR16* Buffer;
};
static_assert(sizeof(POPUP_PASSWORD_ENTRY) == 16);
static_assert(offsetof(POPUP_PASSWORD_ENTRY, MaxLength) == 2);
static_assert(offsetof(POPUP_PASSWORD_ENTRY, Flags) == 4);
static_assert(offsetof(POPUP_PASSWORD_ENTRY, Buffer) == 8);

// Returns after the user has answered; for kPopupYesNo *Answer is
// kPopupAnswerDeclined when the user declines.
typedef EFI_STATUS(EFIAPI* POPUP_MESSAGE_BOX)(CHAR16* Title, CHAR16* Message, UINT8 Type, UINT8* Answer);
// Open stores a window handle in *Window; update and close use it. Message
// is null on close; Reserved is always null; Extra is the front end's own.
typedef EFI_STATUS(EFIAPI* POPUP_PROGRESS_BOX)(UINT8 Action, CHAR16* Title, CHAR16* Message, VOID* Reserved,
                                               UINTN Percentage, UINTN* Window, UINTN* Extra);
// Fills each entry's buffer with the text typed (empty when none).
typedef EFI_STATUS(EFIAPI* POPUP_PASSWORD_PROMPT)(EFI_HII_HANDLE HiiHandle, UINT16 PromptStringId,
                                                  POPUP_PASSWORD_ENTRY* Entries, UINTN EntryCount, VOID* Reserved);
// Members the sanitize driver does not call.
typedef EFI_STATUS(EFIAPI* POPUP_OTHER_SERVICE)(VOID);

struct POPUP_SERVICES_PROTOCOL {
  POPUP_OTHER_SERVICE Other1[4];
  POPUP_MESSAGE_BOX MessageBox;       // 5th
  POPUP_OTHER_SERVICE Other6[10];
  POPUP_PROGRESS_BOX ProgressBox;     // 16th
  POPUP_OTHER_SERVICE Other17;
  POPUP_PASSWORD_PROMPT PasswordPrompt;  // 18th
};
static_assert(offsetof(POPUP_SERVICES_PROTOCOL, MessageBox) == 4 * sizeof(VOID*));
static_assert(offsetof(POPUP_SERVICES_PROTOCOL, ProgressBox) == 15 * sizeof(VOID*));
static_assert(offsetof(POPUP_SERVICES_PROTOCOL, PasswordPrompt) == 17 * sizeof(VOID*));
static_assert(sizeof(POPUP_SERVICES_PROTOCOL) == 18 * sizeof(VOID*));
