// Test doubles of the storage and pop-up services the erase engine uses: a
// Block I/O that writes a real disk-image file, a device list with its
// erase commands, a SCSI pass-thru with LUNs over image files, and pop-ups
// with scripted answers. Each records what the driver asked of it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BrowserDouble.h"
#include "platform/PopupServices.h"
#include "platform/StorageDeviceList.h"
#include "platform/StorageErase.h"
#include "uefi/protocol/BlockIo.h"
#include "uefi/protocol/ExtScsiPassThru.h"

// A disk-image file in a temporary directory, removed with the object.
class ImageFile {
 public:
  ImageFile(UINT64 bytes, UINT8 fill);
  ~ImageFile();
  const std::string& Path() const { return FilePath; }
  UINT64 Size() const;
  Bytes Read() const;
  // True when every byte is `value` (read in pieces, for large files).
  bool AllBytesAre(UINT8 value) const;

 private:
  std::string FilePath;
};

struct FileBlockIo {
  EFI_BLOCK_IO_PROTOCOL Protocol{};  // first: the interface pointer is the record
  EFI_BLOCK_IO_MEDIA Media{};
  int Fd = -1;
  // A write that starts at or after this LBA fails with EFI_DEVICE_ERROR.
  UINT64 FailFromLba = ~0ull;
  struct Write {
    UINT64 Lba;
    UINTN Bytes;
    UINT64 FirstWord, LastWord;  // of the data written
  };
  std::vector<Write> Writes;

  FileBlockIo(const std::string& path, UINT32 blockSize);
  ~FileBlockIo();
};

struct EraseCall {
  EFI_HANDLE Device;
  UINT8 Operation;
  bool HadBlock;
  UINT16 Control;
  std::string Password;  // copied out of the block, in host memory
};

class StorageDoubles {
 public:
  StorageDoubles();
  // A device record on a new handle (with `io` installed when given).
  SanitizeDeviceRecord* AddDevice(const std::string& name, FileBlockIo* io);
  void Install(EFI_BOOT_SERVICES* bs);

  STORAGE_DEVICE_LIST_PROTOCOL List{};
  STORAGE_ERASE_PROTOCOL Erase{};
  std::vector<std::unique_ptr<SanitizeDeviceRecord>> Records;
  std::vector<EraseCall> Calls;
  // Simulation: polls until a running Sanitize/Format finishes.
  int SanitizePolls = 3;
  int FormatPolls = 2;
  bool SanitizeAlreadyRunning = false;
  EFI_STATUS FailOperation[11] = {};  // non-zero: that operation's result
  static StorageDoubles* Active;

  int SanitizeLeft = 0;
  int FormatLeft = 0;
};

struct MessageCall {
  std::string Title;
  std::string Text;
  UINT8 Type;
};
struct ProgressCall {
  UINT8 Action;
  std::string Message;
  UINTN Percentage;
  UINTN Window;
};

class PopupDouble {
 public:
  PopupDouble();
  void Install(EFI_BOOT_SERVICES* bs);
  POPUP_SERVICES_PROTOCOL Protocol{};
  UINT8 ConfirmAnswer = 0;  // 1 declines
  std::u16string Password = u"secret-pw";
  EFI_STATUS PromptStatus = EFI_SUCCESS;
  std::vector<MessageCall> Messages;
  std::vector<ProgressCall> Progress;
  std::function<void(const MessageCall&)> OnMessage;  // called as each box is shown
  struct Prompt {
    UINT16 PromptId, Label, MaxLength;
    UINT8 Flags;
    UINTN Count;
    CHAR16* Buffer;
  };
  std::vector<Prompt> Prompts;
  bool HasMessage(const std::string& text) const;
  static PopupDouble* Active;
};

// An extended SCSI pass-thru whose LUNs are image files with Block I/O on
// handles found through the controller's device path.
class PassThruDouble {
 public:
  PassThruDouble();
  void AddLun(UINT64 lun, FileBlockIo* io);
  void Install(EFI_BOOT_SERVICES* bs, SanitizeDeviceRecord* record);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL Protocol{};
  EFI_EXT_SCSI_PASS_THRU_MODE Mode{};
  SANITIZE_PASS_THRU_CONTEXT Context{};
  Bytes ControllerPath;
  struct Lun {
    UINT64 Number;
    FileBlockIo* Io;
    Bytes Path;
  };
  std::vector<Lun> Luns;
  UINT8 Target[TARGET_MAX_BYTES] = {};
  static PassThruDouble* Active;
};
