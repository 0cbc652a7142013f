// The progress state an erase operation writes and the progress timer
// reads (plain stores and loads; the timer only reads it, and the one-byte
// and aligned 64-bit fields are written whole).
#pragma once

#include "uefi/SystemTable.h"

namespace sanitize {

enum OperationKind : UINT8 {
  kOperationNone = 0,
  kOperationClear = 1,      // overwrite with zeros (Block IO or each LUN)
  kOperationPurge = 2,      // overwrite with pattern, complement and zeros
  kOperationSanitize = 3,
  kOperationSecureErase = 4,
  kOperationFormat = 5,
  kOperationOpal = 6,
};

inline constexpr UINTN kStageTextChars = 512;
inline constexpr UINTN kWindowMessageChars = 1024;
inline constexpr UINTN kProgressTitleChars = 80;

struct ProgressState {
  UINT8 Kind;
  UINT64 TotalBlocks;
  UINT32 ScaleShift;
  UINT64 ScaledTotal;
  volatile UINT64 CurrentCount;
  UINT16 Denominator;
  UINT32 ExpectedSeconds;
  EFI_TIME StartTime;
  UINT8 PasswordType;  // 0 User, 1 Master, 2 Admin
  UINT8 Enhanced;
  UINTN WindowHandle;
  CHAR16 StageText[kStageTextChars];
  CHAR16 WindowMessage[kWindowMessageChars];
  CHAR16 Title[kProgressTitleChars];
};

extern ProgressState Progress;

// Total blocks and their scaling to at most 8 significant bits, so that the
// percentage multiplication cannot overflow.
void SetTotalBlocks(UINT64 totalBlocks);

// The percentage the timer shows; `now` is read only for Secure Erase.
// Not limited to 100.
UINTN ProgressPercentage(const ProgressState& state, const EFI_TIME* now);

}  // namespace sanitize
