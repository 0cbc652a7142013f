// Storage, pass-thru and pop-up doubles (see StorageDoubles.h).
#include "StorageDoubles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "uefi/Guids.h"

// Fakes the storage list, erase, SCSI pass-thru and pop-up protocols for the driver, with real
// temporary files behind block I/O. The free functions that serve erase, pass-thru and pop-up
// calls find their double through Active, record the call there and take their answers from it.
// Active is set on construction and again on Install, so the last double of a kind wins. The
// doubles hand out pointers to their own members and must outlive the driver's use of them.
StorageDoubles* StorageDoubles::Active = nullptr;
PopupDouble* PopupDouble::Active = nullptr;
PassThruDouble* PassThruDouble::Active = nullptr;

// Writes in pieces of up to 1 MiB: 3 MiB + 512 bytes takes three full pieces and one of 512.
ImageFile::ImageFile(UINT64 bytes, UINT8 fill) {
  char name[] = "/tmp/sanitize-image-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  FilePath = name;
  std::vector<UINT8> piece(1 << 20, fill);
  for (UINT64 done = 0; done < bytes;) {
    UINT64 n = std::min<UINT64>(piece.size(), bytes - done);
    EXPECT_EQ(write(fd, piece.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
  close(fd);
}

ImageFile::~ImageFile() { unlink(FilePath.c_str()); }

UINT64 ImageFile::Size() const {
  int fd = open(FilePath.c_str(), O_RDONLY);
  off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  return static_cast<UINT64>(size);
}

Bytes ImageFile::Read() const {
  Bytes data(Size());
  int fd = open(FilePath.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  close(fd);
  return data;
}

// Compares piece by piece, so the image is not held in memory whole as in Read. An empty file
// gives true.
bool ImageFile::AllBytesAre(UINT8 value) const {
  int fd = open(FilePath.c_str(), O_RDONLY);
  std::vector<UINT8> piece(1 << 20), expected(1 << 20, value);
  bool all = true;
  for (;;) {
    ssize_t n = read(fd, piece.data(), piece.size());
    if (n <= 0) break;
    all = all && memcmp(piece.data(), expected.data(), static_cast<size_t>(n)) == 0;
  }
  close(fd);
  return all;
}

namespace {

EFI_STATUS EFIAPI FileWrite(EFI_BLOCK_IO_PROTOCOL* This, UINT32 mediaId, EFI_LBA lba, UINTN size, VOID* buffer) {
  // The cast relies on Protocol being the first member of FileBlockIo.
  auto* io = reinterpret_cast<FileBlockIo*>(This);
  if (mediaId != io->Media.MediaId) return EFI_MEDIA_CHANGED;
  if (size % io->Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  // Testing lba first keeps the subtraction from wrapping. With LastBlock 9 and lba 8 two blocks
  // remain, so a write of three is refused.
  if (lba > io->Media.LastBlock || size / io->Media.BlockSize > io->Media.LastBlock + 1 - lba) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 first = 0, last = 0;
  if (size >= 8) {
    memcpy(&first, buffer, 8);
    memcpy(&last, static_cast<UINT8*>(buffer) + size - 8, 8);
  }
  // Recorded after the argument checks but before the simulated failure, so Writes includes a
  // write that then fails and leaves the file unchanged.
  io->Writes.push_back({lba, size, first, last});
  // Only the starting block counts: a write that begins below FailFromLba is carried out whole.
  if (lba >= io->FailFromLba) return EFI_DEVICE_ERROR;
  ssize_t written = pwrite(io->Fd, buffer, size, static_cast<off_t>(lba * io->Media.BlockSize));
  return written == static_cast<ssize_t>(size) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI FileRead(EFI_BLOCK_IO_PROTOCOL* This, UINT32, EFI_LBA lba, UINTN size, VOID* buffer) {
  auto* io = reinterpret_cast<FileBlockIo*>(This);
  ssize_t got = pread(io->Fd, buffer, size, static_cast<off_t>(lba * io->Media.BlockSize));
  return got == static_cast<ssize_t>(size) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI FileFlush(EFI_BLOCK_IO_PROTOCOL* This) {
  return fsync(reinterpret_cast<FileBlockIo*>(This)->Fd) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI FileReset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

// Records the call, returns a configured failure if there is one, and otherwise plays a drive
// whose long operations advance only when asked for status.
EFI_STATUS EFIAPI Execute(EFI_HANDLE device, UINT8 operation, VOID* data) {
  StorageDoubles& s = *StorageDoubles::Active;
  EraseCall call{device, operation, data != nullptr, 0, {}};
  if (data != nullptr) {
    auto* block = static_cast<STORAGE_ERASE_BLOCK*>(data);
    // Control and password are copied out, so a test can look at them after the caller has cleared
    // or reused its block.
    call.Control = block->Control;
    for (UINTN i = 0; i < kErasePasswordBytes && block->Password[i]; ++i) call.Password += char(block->Password[i]);
    for (UINTN i = 0; i < sizeof(block->Reserved); ++i) EXPECT_EQ(block->Reserved[i], 0) << "erase block byte " << 34 + i;
  }
  s.Calls.push_back(call);
  if (operation < 11 && s.FailOperation[operation] != EFI_SUCCESS) return s.FailOperation[operation];
  switch (operation) {
    case kEraseQuerySanitize:
      // With SanitizePolls 3 the first query gives progress 10 and running, the second 20 and
      // running, the third 30 and stopped. The end is shown by SanitizeRunning, not by progress
      // reaching a total.
      if (s.SanitizeLeft > 0) {
        --s.SanitizeLeft;
        s.List.SanitizeProgress = static_cast<UINT16>(s.List.SanitizeProgress + 10);
      }
      s.List.SanitizeRunning = s.SanitizeLeft > 0;
      return EFI_SUCCESS;
    case kEraseSanitizeCrypto:
    case kEraseSanitizeBlock:
    case kEraseSanitizeOverwrite:
      s.SanitizeLeft = s.SanitizePolls;
      s.List.SanitizeRunning = 1;
      s.List.SanitizeProgress = 0;
      return EFI_SUCCESS;
    case kEraseFormatStart:
      s.FormatLeft = s.FormatPolls;
      s.List.FormatRunning = 1;
      s.List.FormatProgress = 0;
      return EFI_SUCCESS;
    case kEraseQueryFormat:
      // Same countdown in steps of 50: with FormatPolls 2 the queries give 50 and running, then
      // 100 and stopped.
      if (s.FormatLeft > 0) {
        --s.FormatLeft;
        s.List.FormatProgress = static_cast<UINT8>(s.List.FormatProgress + 50);
      }
      s.List.FormatRunning = s.FormatLeft > 0;
      return EFI_SUCCESS;
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS EFIAPI ProviderOwn(EFI_HANDLE) { return EFI_UNSUPPORTED; }

std::string Text(const CHAR16* text) { return Narrow(text); }

EFI_STATUS EFIAPI MessageBox(CHAR16* title, CHAR16* message, UINT8 type, UINT8* answer) {
  PopupDouble& p = *PopupDouble::Active;
  p.Messages.push_back({Text(title), Text(message), type});
  // The hook runs before the answer is read, so it may change ConfirmAnswer for this very box.
  if (p.OnMessage) p.OnMessage(p.Messages.back());
  if (answer) *answer = type == kPopupYesNo ? p.ConfirmAnswer : 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProgressBox(UINT8 action, CHAR16*, CHAR16* message, VOID* reserved, UINTN percentage, UINTN* window,
                              UINTN*) {
  PopupDouble& p = *PopupDouble::Active;
  EXPECT_EQ(reserved, nullptr);
  // The double hands out a fixed nonzero window and does not clear it on close, so the check below
  // catches a later use only if the caller zeroes its own window.
  if (action == kProgressOpen) *window = 0x77;
  EXPECT_NE(*window, 0u) << "progress window used while closed (action " << int(action) << ")";
  p.Progress.push_back({action, message ? Text(message) : std::string(), percentage, *window});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PasswordPrompt(EFI_HII_HANDLE, UINT16 prompt, POPUP_PASSWORD_ENTRY* entries, UINTN count, VOID*) {
  PopupDouble& p = *PopupDouble::Active;
  p.Prompts.push_back({prompt, entries->LabelStringId, entries->MaxLength, entries->Flags, count, entries->Buffer});
  // Fills the first entry's buffer up to MaxLength without adding a terminator, and does so even
  // when PromptStatus is a failure.
  for (UINTN i = 0; i < p.Password.size() && i < entries->MaxLength; ++i) entries->Buffer[i] = p.Password[i];
  return p.PromptStatus;
}

EFI_STATUS EFIAPI OtherService() { return EFI_UNSUPPORTED; }


// A target of all 0xFF bytes starts at the first LUN; otherwise the search goes on after *lun.
// With LUNs 0, 0xC1 and 2, passing 0 gives 0xC1, while passing 2, or a number not in the list,
// gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI GetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL*, UINT8** target, UINT64* lun) {
  PassThruDouble& t = *PassThruDouble::Active;
  bool first = true;
  for (UINTN i = 0; i < TARGET_MAX_BYTES; ++i) first = first && (*target)[i] == 0xFF;
  size_t next = 0;
  if (!first) {
    while (next < t.Luns.size() && t.Luns[next].Number != *lun) ++next;
    ++next;
  }
  if (next >= t.Luns.size()) return EFI_NOT_FOUND;
  memcpy(*target, t.Target, TARGET_MAX_BYTES);
  *lun = t.Luns[next].Number;
  return EFI_SUCCESS;
}

#pragma pack(push, 1)
// Packed so that the 4-byte header and two 16-bit numbers make exactly the 8 bytes stated in the
// node's length.
struct ScsiNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};
#pragma pack(pop)

ScsiNode NodeFor(UINT64 lun) {
  ScsiNode node{{MESSAGING_DEVICE_PATH, 2, {8, 0}}, 0, static_cast<UINT16>(lun)};
  return node;
}

// Returns the LUN's node alone, without an end node, in pool memory that the caller must free. It
// comes from NodeFor, as in AddLun, so the bytes match the installed paths.
EFI_STATUS EFIAPI BuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL*, UINT8*, UINT64 lun, EFI_DEVICE_PATH_PROTOCOL** path) {
  VOID* buffer = nullptr;
  if (AllocatePool(EfiBootServicesData, sizeof(ScsiNode), &buffer) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  ScsiNode node = NodeFor(lun);
  memcpy(buffer, &node, sizeof(node));
  *path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS InstallProtocolInterfaceForTest(EFI_HANDLE* handle, const EFI_GUID* guid, VOID* interface) {
  return BootServices->InstallProtocolInterface(handle, const_cast<EFI_GUID*>(guid), EFI_NATIVE_INTERFACE, interface);
}

constexpr EFI_GUID kControllerGuid = {0x2f6f1c3a, 0x8b1d, 0x4c55, {0x9e, 0x20, 0x31, 0x7a, 0x44, 0x0b, 0x6c, 0x19}};

}  // namespace

FileBlockIo::FileBlockIo(const std::string& path, UINT32 blockSize) {
  Fd = open(path.c_str(), O_RDWR);
  EXPECT_GE(Fd, 0) << path;
  off_t size = lseek(Fd, 0, SEEK_END);
  Media.MediaId = 7;
  Media.MediaPresent = TRUE;
  Media.BlockSize = blockSize;
  // Counts whole blocks from zero: 1 MiB at 512 bytes gives 2047. The file must hold at least one
  // block.
  Media.LastBlock = static_cast<UINT64>(size) / blockSize - 1;
  // Points at this object's own Media, so the object must stay where it is while the protocol is
  // in use.
  Protocol = {EFI_BLOCK_IO_PROTOCOL_REVISION, &Media, FileReset, FileRead, FileWrite, FileFlush};
}

FileBlockIo::~FileBlockIo() {
  if (Fd >= 0) close(Fd);
}

StorageDoubles::StorageDoubles() {
  InitializeList(&List.DeviceList);
  Erase = {ProviderOwn, ProviderOwn, Execute};
  Active = this;
}

SanitizeDeviceRecord* StorageDoubles::AddDevice(const std::string& name, FileBlockIo* io) {
  auto record = std::make_unique<SanitizeDeviceRecord>();
  memset(record.get(), 0, sizeof(SanitizeDeviceRecord));
  // Stops one short of the array so the zero from memset ends the name. The step through UINT8
  // keeps a byte such as 0xE9 from being sign-extended to 0xFFE9.
  for (size_t i = 0; i < name.size() && i < kSanitizeDeviceNameChars - 1; ++i) {
    record->Name[i] = static_cast<CHAR16>(static_cast<UINT8>(name[i]));
  }
  record->SanitizeDenominator = 100;
  EFI_HANDLE handle = nullptr;
  if (io != nullptr) {
    EXPECT_EQ(InstallProtocolInterfaceForTest(&handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &io->Protocol), EFI_SUCCESS);
  } else {
    // Without block I/O the handle still needs some protocol to exist; the address of a static int
    // serves as the interface.
    static int distinct[64];
    EXPECT_EQ(InstallProtocolInterfaceForTest(&handle, &kControllerGuid, &distinct[Records.size() % 64]), EFI_SUCCESS);
  }
  record->Handle = handle;
  // The list links the record itself; moving the unique_ptr into Records below leaves its address
  // unchanged.
  InsertTailList(&List.DeviceList, &record->Link);
  List.DeviceCount = static_cast<UINT8>(List.DeviceCount + 1);
  Records.push_back(std::move(record));
  return Records.back().get();
}

void StorageDoubles::Install(EFI_BOOT_SERVICES* bs) {
  Active = this;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &STORAGE_DEVICE_LIST_PROTOCOL_GUID, &List,
                                                  &STORAGE_ERASE_PROTOCOL_GUID, &Erase, nullptr),
            EFI_SUCCESS);
}

PopupDouble::PopupDouble() {
  // These slots get a function that returns EFI_UNSUPPORTED, so a call there fails by status and
  // not through a null pointer.
  for (auto& f : Protocol.Other1) f = OtherService;
  for (auto& f : Protocol.Other6) f = OtherService;
  Protocol.Other17 = OtherService;
  Protocol.MessageBox = MessageBox;
  Protocol.ProgressBox = ProgressBox;
  Protocol.PasswordPrompt = PasswordPrompt;
  Active = this;
}

void PopupDouble::Install(EFI_BOOT_SERVICES* bs) {
  Active = this;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &POPUP_SERVICES_PROTOCOL_GUID, &Protocol, nullptr),
            EFI_SUCCESS);
}

bool PopupDouble::HasMessage(const std::string& text) const {
  for (auto& m : Messages) {
    if (m.Text == text) return true;
  }
  return false;
}

PassThruDouble::PassThruDouble() {
  Protocol.Mode = &Mode;
  Protocol.GetNextTargetLun = GetNextTargetLun;
  Protocol.BuildDevicePath = BuildDevicePath;
  VENDOR_DEVICE_PATH vendor{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}}, kControllerGuid};
  EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  auto* v = reinterpret_cast<UINT8*>(&vendor);
  auto* e = reinterpret_cast<UINT8*>(&end);
  ControllerPath.assign(v, v + sizeof(vendor));
  ControllerPath.insert(ControllerPath.end(), e, e + sizeof(end));
  Active = this;
}

void PassThruDouble::AddLun(UINT64 lun, FileBlockIo* io) {
  // Cuts off the 4-byte end node, adds the 8-byte LUN node and puts the end back: 24 bytes become
  // 32.
  Bytes path(ControllerPath.begin(), ControllerPath.end() - 4);
  ScsiNode node = NodeFor(lun);
  auto* n = reinterpret_cast<UINT8*>(&node);
  path.insert(path.end(), n, n + sizeof(node));
  path.insert(path.end(), ControllerPath.end() - 4, ControllerPath.end());
  Luns.push_back({lun, io, path});
}

// Gives every LUN its own handle, then links the record to this double. LUNs must be added first,
// as later ones get no handle.
void PassThruDouble::Install(EFI_BOOT_SERVICES* bs, SanitizeDeviceRecord* record) {
  Active = this;
  for (auto& lun : Luns) {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, lun.Path.data(),
                                                    &EFI_BLOCK_IO_PROTOCOL_GUID, &lun.Io->Protocol, nullptr),
              EFI_SUCCESS);
  }
  Context = {1, &Protocol, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(ControllerPath.data())};
  record->AttachmentKind = kAttachmentScsiPassThru;
  record->PassThruContext = &Context;
}
