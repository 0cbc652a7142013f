// StorageEraseProtocol: the simulated drive commands behind operations 0
// to 10. Long commands (Sanitize, Format) start and then advance one step
// per status query, overwriting the medium when they complete; Secure
// Erase and the Opal steps finish before they return.
#include "platform/storage/StorageDevices.h"
#include "support/MemoryOps.h"

namespace {

// The status goes back unchanged, so the caller decides what a failed or unsupported erase does to
// its own state.
EFI_STATUS EraseMedium(StorageDriveRecord* drive, bool pseudoRandom) {
  if (drive->Device == nullptr) return EFI_UNSUPPORTED;  // controller drives are erased LUN by LUN
  return FillMedium(drive->Device, 0, pseudoRandom);
}

// The list has one set of status fields for all drives, so it shows the drive last started or
// queried. The guard covers both writes, so running and progress change as a pair.
void MirrorSanitize(const StorageDriveRecord* drive) {
  ScopedTpl guard;
  StorageListInstance.SanitizeRunning = drive->SanitizeRunning ? 1 : 0;
  StorageListInstance.SanitizeProgress = static_cast<UINT16>(drive->SanitizeProgress);
}

void MirrorFormat(const StorageDriveRecord* drive) {
  ScopedTpl guard;
  StorageListInstance.FormatRunning = drive->FormatRunning ? 1 : 0;
  StorageListInstance.FormatProgress = static_cast<UINT8>(drive->FormatProgress);
}

// Progress moves only here, once per call: 0x4000, 0x8000, 0xC000, then 0x10000, which the fourth
// query clamps to 0xFFFF. That query also erases the medium before it returns, and it alone
// reports the erase status; later ones just mirror the finished state.
EFI_STATUS QuerySanitize(StorageDriveRecord* drive) {
  EFI_STATUS status = EFI_SUCCESS;
  if (drive->SanitizeRunning) {
    drive->SanitizeProgress += kSanitizeStep;
    if (drive->SanitizeProgress >= kSanitizeDenominator) {
      drive->SanitizeProgress = kSanitizeDenominator;
      drive->SanitizeRunning = false;
      status = EraseMedium(drive, drive->SanitizeOperation == kEraseSanitizeCrypto);
    }
  }
  MirrorSanitize(drive);
  return status;
}

// Starting leaves the medium untouched, since the erase happens in QuerySanitize. Support is
// tested first, so an unsupported operation gets EFI_UNSUPPORTED even while another one runs.
EFI_STATUS StartSanitize(StorageDriveRecord* drive, UINT8 operation) {
  const SanitizeDeviceRecord& r = drive->Shared;
  bool supported = (operation == kEraseSanitizeCrypto && r.SanitizeSupportsCrypto) ||
                   (operation == kEraseSanitizeBlock && r.SanitizeSupportsBlock) ||
                   (operation == kEraseSanitizeOverwrite && r.SanitizeSupportsOverwrite);
  if (!supported) return EFI_UNSUPPORTED;
  // A second start must not replace the operation or reset the progress of the one still running.
  if (drive->SanitizeRunning) return EFI_ALREADY_STARTED;
  drive->SanitizeRunning = true;
  drive->SanitizeOperation = operation;
  drive->SanitizeProgress = 0;
  ++drive->SanitizeStarts;
  MirrorSanitize(drive);
  return EFI_SUCCESS;
}

// All kErasePasswordBytes count, including any padding after the password proper, so both sides
// must be padded alike.
bool SamePassword(const UINT8* stored, const STORAGE_ERASE_BLOCK* block) {
  // Constant-time compare: the number of matching bytes must not show.
  UINT8 difference = 0;
  for (UINTN i = 0; i < kErasePasswordBytes; ++i) difference |= static_cast<UINT8>(stored[i] ^ block->Password[i]);
  return difference == 0;
}

bool Empty(const UINT8* password) {
  UINT8 any = 0;
  for (UINTN i = 0; i < kErasePasswordBytes; ++i) any |= password[i];
  return any == 0;
}

EFI_STATUS SecureErase(StorageDriveRecord* drive, const STORAGE_ERASE_BLOCK* block) {
  if (!drive->Shared.SupportsSecureErase) return EFI_UNSUPPORTED;
  // This applies to the master password too: without a user password set, neither one starts an
  // erase.
  if (!drive->Shared.SecureErasePasswordSet) return EFI_NOT_READY;
  bool master = (block->Control & kEraseControlNotUser) != 0;
  const UINT8* stored = master ? drive->MasterPassword : drive->UserPassword;
  // Without the Empty test, a block of zero bytes would match a password that was never set.
  if (Empty(stored) || !SamePassword(stored, block)) return EFI_ACCESS_DENIED;
  ++drive->SecureErases;
  EFI_STATUS status = EraseMedium(drive, false);
  // After a failed erase the password and its flag stay, so the command can be repeated with the
  // same block.
  if (EFI_ERROR(status)) return status;
  // A completed security erase leaves the drive without a user password.
  ZeroMemory(drive->UserPassword, kErasePasswordBytes);
  drive->Shared.SecureErasePasswordSet = 0;
  return EFI_SUCCESS;
}

EFI_STATUS StartFormat(StorageDriveRecord* drive) {
  if (!drive->Shared.SupportsFormat) return EFI_UNSUPPORTED;
  // FormatSecureErase 2 is the crypto variant and needs its own support flag; 0 and 1 pass both
  // checks, and anything above 2 is invalid.
  if (drive->Shared.FormatSecureErase == 2 && !drive->Shared.FormatSupportsCrypto) return EFI_UNSUPPORTED;
  if (drive->Shared.FormatSecureErase > 2) return EFI_INVALID_PARAMETER;
  if (drive->FormatRunning) return EFI_ALREADY_STARTED;
  drive->FormatRunning = true;
  drive->FormatProgress = 0;
  ++drive->FormatStarts;
  MirrorFormat(drive);
  return EFI_SUCCESS;
}

// Works like QuerySanitize in percent: 25, 50, 75, and at 100 on the fourth query the medium is
// erased.
EFI_STATUS QueryFormat(StorageDriveRecord* drive) {
  EFI_STATUS status = EFI_SUCCESS;
  if (drive->FormatRunning) {
    drive->FormatProgress += kFormatStep;
    if (drive->FormatProgress >= 100) {
      drive->FormatProgress = 100;
      drive->FormatRunning = false;
      // The setting is read at completion, not at the start, so a change made while the Format
      // runs decides the fill.
      status = EraseMedium(drive, drive->Shared.FormatSecureErase == 2);
    }
  }
  MirrorFormat(drive);
  return status;
}

// Opal: 7 takes ownership (sets the administrator password when none is
// set), 8 to 10 must come in order with the administrator password; 10
// reverts the locking range, which erases the medium and forgets the
// password.
EFI_STATUS Opal(StorageDriveRecord* drive, UINT8 operation, const STORAGE_ERASE_BLOCK* block) {
  if (!drive->Shared.SupportsOpal) return EFI_UNSUPPORTED;
  if (operation == kEraseOpalSetAdmin) {
    // A password that is already set cannot be replaced here; only a completed step 10 clears it.
    if (drive->Shared.OpalAdminPasswordSet) return EFI_ACCESS_DENIED;
    if (Empty(block->Password)) return EFI_INVALID_PARAMETER;
    CopyMemory(drive->OpalAdminPassword, block->Password, kErasePasswordBytes);
    drive->Shared.OpalAdminPasswordSet = 1;
    drive->OpalNextStep = kEraseOpalStep1;
    return EFI_SUCCESS;
  }
  // One wrong password drops the whole sequence, so the caller has to begin again at step 8.
  if (!drive->Shared.OpalAdminPasswordSet || !SamePassword(drive->OpalAdminPassword, block)) {
    drive->OpalNextStep = 0;
    return EFI_ACCESS_DENIED;
  }
  // Step 8 is accepted at any point and restarts the sequence: after 8, 9, 8 the next step is 9,
  // and 10 gets EFI_NOT_READY.
  if (operation == kEraseOpalStep1) drive->OpalNextStep = kEraseOpalStep1;
  if (operation != drive->OpalNextStep) return EFI_NOT_READY;
  if (operation != kEraseOpalStep3) {
    drive->OpalNextStep = static_cast<UINT8>(operation + 1);
    return EFI_SUCCESS;
  }
  // Cleared before the erase, so after a failure the steps must be repeated from 8, with the
  // password still in force.
  drive->OpalNextStep = 0;
  ++drive->OpalErases;
  EFI_STATUS status = EraseMedium(drive, true);
  if (EFI_ERROR(status)) return status;
  ZeroMemory(drive->OpalAdminPassword, kErasePasswordBytes);
  drive->Shared.OpalAdminPasswordSet = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Execute(EFI_HANDLE device, UINT8 operation, VOID* data) {
  StorageDriveRecord* drive = StorageDriveOf(device);
  if (drive == nullptr) return EFI_NOT_FOUND;
  const auto* block = static_cast<const STORAGE_ERASE_BLOCK*>(data);
  // The range test relies on the four Opal operations having consecutive numbers. Checking here
  // lets SecureErase and Opal use the block without a null test.
  bool needsBlock = operation == kEraseSecureErase || (operation >= kEraseOpalSetAdmin && operation <= kEraseOpalStep3);
  if (needsBlock && block == nullptr) return EFI_INVALID_PARAMETER;
  switch (operation) {
    case kEraseQuerySanitize: return QuerySanitize(drive);
    case kEraseSanitizeCrypto:
    case kEraseSanitizeBlock:
    case kEraseSanitizeOverwrite: return StartSanitize(drive, operation);
    case kEraseSecureErase: return SecureErase(drive, block);
    case kEraseFormatStart: return StartFormat(drive);
    case kEraseQueryFormat: return QueryFormat(drive);
    case kEraseOpalSetAdmin:
    case kEraseOpalStep1:
    case kEraseOpalStep2:
    case kEraseOpalStep3: return Opal(drive, operation, block);
    default: return EFI_INVALID_PARAMETER;
  }
}

// The provider's own members: identify answers whether a handle is a
// listed drive; refresh re-reads the sizes of its media.
EFI_STATUS EFIAPI Identify(EFI_HANDLE device) { return StorageDriveOf(device) ? EFI_SUCCESS : EFI_NOT_FOUND; }

// A controller drive has no Device, so it succeeds with nothing re-read.
EFI_STATUS EFIAPI Refresh(EFI_HANDLE device) {
  StorageDriveRecord* drive = StorageDriveOf(device);
  if (drive == nullptr) return EFI_NOT_FOUND;
  if (drive->Device != nullptr) {
    UINT64 bytes = drive->Device->Backend.Size(drive->Device->Backend.Context);
    // Less than one block would make the quotient 0, and subtracting 1 would wrap to a huge
    // LastBlock.
    if (bytes < drive->Device->Media.BlockSize) return EFI_NO_MEDIA;
    // A partial block at the end is dropped: 1300 bytes in 512-byte blocks give 2 blocks, so
    // LastBlock is 1.
    drive->Device->Media.LastBlock = bytes / drive->Device->Media.BlockSize - 1;
  }
  return EFI_SUCCESS;
}

}  // namespace

STORAGE_ERASE_PROTOCOL StorageEraseInstance = {Identify, Refresh, Execute};
