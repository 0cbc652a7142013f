/*
 * Answers SCSI command blocks in software for a controller with a single target, address zero,
 * whose logical units are block devices. CreateScsiController installs the pass-thru protocol
 * first and then builds a BlockDeviceRecord for each configured LUN; Luns and Devices are parallel
 * arrays that grow together with LunCount. PassThru decodes a command, finds the unit through that
 * table and moves data by calling the unit's own Block I/O functions, so injected write failures
 * show up here too. GetNextTargetLun and the device path methods work from the same table.
 */
#include "platform/storage/ScsiController.h"

#include "support/DevicePathLib.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {

inline constexpr EFI_GUID kControllerVendorGuid = {0x7a41c2d9, 0x36e8, 0x4f05, {0xb1, 0x9c, 0x52, 0x0e, 0x8d, 0x6b, 0x24, 0xf7}};

#pragma pack(push, 1)
// Packed so that its bytes are a device path as they stand. Number belongs to the vendor node,
// whose length is therefore 4 (header) + 16 (GUID) + 4 = 24, the value CreateScsiController writes
// into the header.
struct ControllerPath {
  VENDOR_DEVICE_PATH Vendor;
  UINT32 Number;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// The SCSI node with its own end node, which makes it a complete path that AppendDevicePath can
// measure and copy.
struct LunPath {
  SCSI_DEVICE_PATH Scsi;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// Null, or an instance whose enclosing record lacks the signature, gives null, which the protocol
// methods turn into EFI_INVALID_PARAMETER.
ScsiControllerRecord* Owner(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This) {
  if (This == nullptr) return nullptr;
  auto* record = reinterpret_cast<ScsiControllerRecord*>(reinterpret_cast<UINT8*>(This) -
                                                         offsetof(ScsiControllerRecord, PassThru));
  return record->Signature == kScsiControllerSignature ? record : nullptr;
}

// The target address is an array of TARGET_MAX_BYTES bytes, and the caller's buffer must have them
// all. Zero is the one target that exists here.
bool IsTargetZero(const UINT8* target) {
  for (UINTN i = 0; i < TARGET_MAX_BYTES; ++i) {
    if (target[i] != 0) return false;
  }
  return true;
}

// All ones is the protocol's marker for starting an enumeration, not an address.
bool IsAllOnes(const UINT8* target) {
  for (UINTN i = 0; i < TARGET_MAX_BYTES; ++i) {
    if (target[i] != 0xFF) return false;
  }
  return true;
}

// Returns the slot shared by Luns and Devices, or -1 for an unknown LUN. If a LUN was configured
// twice, the earlier slot wins.
INTN IndexOf(ScsiControllerRecord* c, UINT64 lun) {
  for (UINTN i = 0; i < c->LunCount; ++i) {
    if (c->Luns[i] == lun) return static_cast<INTN>(i);
  }
  return -1;
}

// SCSI fields are big-endian: 00 01 02 03 gives 0x00010203. The casts come before the shifts
// because a byte of 0x80 or more, promoted to signed int, would not fit after a shift by 24.
UINT32 Be32(const UINT8* p) {
  return (static_cast<UINT32>(p[0]) << 24) | (static_cast<UINT32>(p[1]) << 16) | (static_cast<UINT32>(p[2]) << 8) | p[3];
}
UINT64 Be64(const UINT8* p) { return (static_cast<UINT64>(Be32(p)) << 32) | Be32(p + 4); }
void PutBe32(UINT8* p, UINT32 v) {
  p[0] = static_cast<UINT8>(v >> 24);
  p[1] = static_cast<UINT8>(v >> 16);
  p[2] = static_cast<UINT8>(v >> 8);
  p[3] = static_cast<UINT8>(v);
}

inline constexpr UINT8 kStatusGood = 0x00;
inline constexpr UINT8 kStatusCheckCondition = 0x02;
inline constexpr UINT8 kSenseIllegalRequest = 0x05;
inline constexpr UINT8 kSenseMediumError = 0x03;

// Fixed-format sense data for a failed command.
EFI_STATUS Fail(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* packet, UINT8 senseKey, UINT8 asc) {
  // A failed command reports zero bytes in both directions, even where a write stopped partway.
  packet->TargetStatus = kStatusCheckCondition;
  packet->InTransferLength = 0;
  packet->OutTransferLength = 0;
  // Sense data is written only if the caller's buffer reaches past the additional sense code at
  // byte 12. Otherwise the length becomes 0, which says that there is none.
  if (packet->SenseData != nullptr && packet->SenseDataLength >= 14) {
    auto* sense = static_cast<UINT8*>(packet->SenseData);
    ZeroMemory(sense, packet->SenseDataLength);
    // 0x70 marks a current error in fixed format. Byte 7 counts the bytes that follow it: 8 + 10 =
    // 18, the length reported below, or less if the buffer is shorter.
    sense[0] = 0x70;
    sense[2] = senseKey;
    sense[7] = 10;
    sense[12] = asc;
    packet->SenseDataLength = 18 < packet->SenseDataLength ? 18 : packet->SenseDataLength;
  } else {
    packet->SenseDataLength = 0;
  }
  return EFI_DEVICE_ERROR;
}

// The commands a block driver needs: TEST UNIT READY, INQUIRY, READ
// CAPACITY (10 and 16), READ and WRITE (10 and 16), carried out on the
// LUN's medium. Anything else is an illegal request.
EFI_STATUS EFIAPI PassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* target, UINT64 lun,
                           EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* packet, EFI_EVENT) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || target == nullptr || packet == nullptr || packet->Cdb == nullptr) return EFI_INVALID_PARAMETER;
  // An unknown LUN stops here, so ScsiLunOf below cannot return null.
  if (!IsTargetZero(target) || IndexOf(c, lun) < 0) return EFI_INVALID_PARAMETER;
  BlockDeviceRecord* device = ScsiLunOf(c, lun);
  const auto* cdb = static_cast<const UINT8*>(packet->Cdb);
  // Six bytes is the shortest command block; the cases that read further check the length again.
  if (packet->CdbLength < 6) return EFI_INVALID_PARAMETER;
  packet->HostAdapterStatus = 0;
  packet->TargetStatus = kStatusGood;
  UINT32 blockSize = device->Media.BlockSize;
  UINT64 blocks = device->Media.LastBlock + 1;
  UINT8 opcode = cdb[0];
  switch (opcode) {
    case 0x00:  // TEST UNIT READY
      packet->InTransferLength = packet->OutTransferLength = 0;
      packet->SenseDataLength = 0;
      return EFI_SUCCESS;
    case 0x12: {  // INQUIRY: a direct-access device
      // Byte 4 holds the number of bytes after it: 36 - 5 = 31. The text fields are padded with
      // spaces to their fixed widths and carry no terminator.
      UINT8 data[36] = {0x00, 0x00, 0x05, 0x02, 31};
      CopyMemory(data + 8, "STANDIN ", 8);
      CopyMemory(data + 16, "DISK IMAGE      ", 16);
      CopyMemory(data + 32, "1.0 ", 4);
      // InTransferLength is the buffer's size on entry and the bytes delivered on return. A caller
      // offering 5 bytes gets the first 5 and no error.
      UINT32 n = packet->InTransferLength < sizeof data ? packet->InTransferLength : sizeof data;
      if (packet->InDataBuffer == nullptr) return EFI_INVALID_PARAMETER;
      CopyMemory(packet->InDataBuffer, data, n);
      packet->InTransferLength = n;
      packet->SenseDataLength = 0;
      return EFI_SUCCESS;
    }
    case 0x25: {  // READ CAPACITY (10)
      if (packet->InDataBuffer == nullptr || packet->InTransferLength < 8) return EFI_BAD_BUFFER_SIZE;
      auto* out = static_cast<UINT8*>(packet->InDataBuffer);
      // The reply has room for a 32-bit last LBA. All ones tells the caller that the medium is
      // larger and that READ CAPACITY (16) must be used.
      PutBe32(out, blocks - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(blocks - 1));
      PutBe32(out + 4, blockSize);
      packet->InTransferLength = 8;
      packet->SenseDataLength = 0;
      return EFI_SUCCESS;
    }
    case 0x9E: {  // SERVICE ACTION IN: READ CAPACITY (16)
      // The low five bits of byte 1 select the service action, and 0x10 is READ CAPACITY (16).
      // Others fail with 0x24, invalid field in the command block.
      if ((cdb[1] & 0x1F) != 0x10 || packet->CdbLength < 16) return Fail(packet, kSenseIllegalRequest, 0x24);
      if (packet->InDataBuffer == nullptr || packet->InTransferLength < 12) return EFI_BAD_BUFFER_SIZE;
      auto* out = static_cast<UINT8*>(packet->InDataBuffer);
      // The full reply is 32 bytes, of which only the 8-byte last LBA and the 4-byte block size
      // are filled in. A buffer of 12 to 31 bytes gets a shortened reply.
      ZeroMemory(out, packet->InTransferLength < 32 ? packet->InTransferLength : 32);
      PutBe32(out, static_cast<UINT32>((blocks - 1) >> 32));
      PutBe32(out + 4, static_cast<UINT32>(blocks - 1));
      PutBe32(out + 8, blockSize);
      packet->InTransferLength = packet->InTransferLength < 32 ? packet->InTransferLength : 32;
      packet->SenseDataLength = 0;
      return EFI_SUCCESS;
    }
    case 0x28:
    case 0x2A:
    case 0x88:
    case 0x8A: {  // READ / WRITE (10) and (16)
      bool sixteen = opcode == 0x88 || opcode == 0x8A;
      bool write = opcode == 0x2A || opcode == 0x8A;
      if (packet->CdbLength < (sixteen ? 16 : 10)) return EFI_INVALID_PARAMETER;
      UINT64 lba = sixteen ? Be64(cdb + 2) : Be32(cdb + 2);
      // The 10-byte form keeps a 16-bit count in bytes 7 and 8, so 01 00 means 256 blocks; the
      // 16-byte form keeps 32 bits in bytes 10 to 13.
      UINT64 count = sixteen ? Be32(cdb + 10) : static_cast<UINT64>((cdb[7] << 8) | cdb[8]);
      // Testing lba first keeps blocks - lba from wrapping. With 100 blocks, LBA 98 and count 3, 3
      // > 2 fails as out of range. A count of zero passes and moves nothing.
      if (lba > device->Media.LastBlock || count > blocks - lba) return Fail(packet, kSenseIllegalRequest, 0x21);
      UINT64 bytes = count * blockSize;
      UINT32 given = write ? packet->OutTransferLength : packet->InTransferLength;
      VOID* buffer = write ? packet->OutDataBuffer : packet->InDataBuffer;
      // The buffer may be larger than the transfer but not smaller. As bytes is then no more than
      // a UINT32, the casts below lose nothing.
      if (bytes > given || (bytes > 0 && buffer == nullptr)) return EFI_BAD_BUFFER_SIZE;
      EFI_STATUS status = EFI_SUCCESS;
      if (bytes > 0) {
        // Passing the device's current MediaId makes the media-changed check pass; the write
        // budget still applies.
        status = write ? device->BlockIo.WriteBlocks(&device->BlockIo, device->Media.MediaId, lba,
                                                     static_cast<UINTN>(bytes), buffer)
                       : device->BlockIo.ReadBlocks(&device->BlockIo, device->Media.MediaId, lba,
                                                    static_cast<UINTN>(bytes), buffer);
      }
      // Whatever error Block I/O returned, the caller sees a medium error: 0x0C for a write, 0x11
      // for an unrecovered read.
      if (EFI_ERROR(status)) return Fail(packet, kSenseMediumError, write ? 0x0C : 0x11);
      if (write) {
        packet->OutTransferLength = static_cast<UINT32>(bytes);
      } else {
        packet->InTransferLength = static_cast<UINT32>(bytes);
      }
      packet->SenseDataLength = 0;
      return EFI_SUCCESS;
    }
    default: return Fail(packet, kSenseIllegalRequest, 0x20);  // invalid command operation code
  }
}

// Target all ones: the first LUN of target 0; then the LUN after `*lun`.
EFI_STATUS EFIAPI GetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** target, UINT64* lun) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || target == nullptr || *target == nullptr || lun == nullptr) return EFI_INVALID_PARAMETER;
  if (IsAllOnes(*target)) {
    if (c->LunCount == 0) return EFI_NOT_FOUND;
    ZeroMemory(*target, TARGET_MAX_BYTES);
    *lun = c->Luns[0];
    return EFI_SUCCESS;
  }
  if (!IsTargetZero(*target)) return EFI_INVALID_PARAMETER;
  // No position is kept between calls; it is found again from the LUN passed in. With LUNs 0, 3
  // and 7, passing 3 finds slot 1 and returns 7, and passing 7 ends with EFI_NOT_FOUND.
  INTN at = IndexOf(c, *lun);
  if (at < 0) return EFI_INVALID_PARAMETER;
  if (static_cast<UINTN>(at) + 1 >= c->LunCount) return EFI_NOT_FOUND;
  *lun = c->Luns[at + 1];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* target, UINT64 lun,
                                  EFI_DEVICE_PATH_PROTOCOL** devicePath) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || target == nullptr || devicePath == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsTargetZero(target) || IndexOf(c, lun) < 0) return EFI_NOT_FOUND;
  // The result is a single node without an end node, in pool memory that the caller must free. The
  // node holds only the low 16 bits of the LUN.
  auto* node = static_cast<SCSI_DEVICE_PATH*>(AllocateZeroedPool(EfiBootServicesData, sizeof(SCSI_DEVICE_PATH)));
  if (node == nullptr) return EFI_OUT_OF_RESOURCES;
  *node = {{MESSAGING_DEVICE_PATH, MSG_SCSI_DP, {sizeof(SCSI_DEVICE_PATH), 0}}, 0, static_cast<UINT16>(lun)};
  *devicePath = &node->Header;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* devicePath,
                               UINT8** target, UINT64* lun) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || devicePath == nullptr || target == nullptr || *target == nullptr || lun == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (devicePath->Type != MESSAGING_DEVICE_PATH || devicePath->SubType != MSG_SCSI_DP ||
      DevicePathNodeLength(devicePath) != sizeof(SCSI_DEVICE_PATH)) {
    return EFI_UNSUPPORTED;
  }
  SCSI_DEVICE_PATH node;
  // A device path node may start at any byte address, so it is copied to an aligned struct before
  // its 16-bit fields are read.
  CopyMemory(&node, devicePath, sizeof node);
  for (UINTN i = 0; i < c->LunCount; ++i) {
    // Compares the 16 bits the node can hold but returns the full LUN from the table. If two LUNs
    // agree in those bits, the earlier one is returned.
    if (node.Pun == 0 && static_cast<UINT16>(c->Luns[i]) == node.Lun) {
      ZeroMemory(*target, TARGET_MAX_BYTES);
      *lun = c->Luns[i];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Commands finish inside PassThru, so there is nothing pending to cancel.
EFI_STATUS EFIAPI ResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This) {
  return Owner(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* target, UINT64 lun) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || target == nullptr) return EFI_INVALID_PARAMETER;
  return IsTargetZero(target) && IndexOf(c, lun) >= 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI GetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** target) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || target == nullptr || *target == nullptr) return EFI_INVALID_PARAMETER;
  // With one target, all ones leads to zero, and zero is the end of the enumeration. Unlike
  // GetNextTargetLun, this succeeds on a controller without LUNs.
  if (!IsAllOnes(*target)) return IsTargetZero(*target) ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  ZeroMemory(*target, TARGET_MAX_BYTES);
  return EFI_SUCCESS;
}

}  // namespace

// Returns null for too many LUNs or when the controller itself cannot be set up. After the
// protocol is installed, a LUN that fails ends the loop and the controller is still returned, so
// LunCount may be less than count.
ScsiControllerRecord* CreateScsiController(UINT32 number, const ScsiLunConfig* luns, UINTN count) {
  if (count > kScsiMaxLuns) return nullptr;
  auto* c = static_cast<ScsiControllerRecord*>(AllocateZeroedPool(EfiBootServicesData, sizeof(ScsiControllerRecord)));
  if (c == nullptr) return nullptr;
  ControllerPath path = {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {24, 0}}, kControllerVendorGuid},
                         number,
                         {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  c->Path = DuplicateDevicePath(&path.Vendor.Header);
  if (c->Path == nullptr) {
    FreeLibPool(c);
    return nullptr;
  }
  c->Signature = kScsiControllerSignature;
  c->Mode = {0, EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL, 0};
  c->PassThru = {&c->Mode,     PassThru,     GetNextTargetLun, BuildDevicePath, GetTargetLun,
                 ResetChannel, ResetTargetLun, GetNextTarget};
  // PassThru and Context hold pointers into this same record, so it must stay where it was
  // allocated.
  c->Context = {1, &c->PassThru, c->Path};
  EFI_GUID passThruGuid = EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID;
  EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  if (EFI_ERROR(LibBootServices->InstallMultipleProtocolInterfaces(&c->Handle, &passThruGuid, &c->PassThru, &pathGuid,
                                                                   c->Path, nullptr))) {
    c->Signature = 0;
    FreeLibPool(c->Path);
    FreeLibPool(c);
    return nullptr;
  }
  for (UINTN i = 0; i < count; ++i) {
    LunPath node = {{{MESSAGING_DEVICE_PATH, MSG_SCSI_DP, {sizeof(SCSI_DEVICE_PATH), 0}}, 0,
                     static_cast<UINT16>(luns[i].Lun)},
                    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
    EFI_DEVICE_PATH_PROTOCOL* full = AppendDevicePath(c->Path, &node.Scsi.Header);
    if (full == nullptr) return c;  // the LUNs made so far stay
    BlockDeviceRecord* device = CreateBlockDevice(luns[i].Backend, luns[i].BlockSize, full);
    // CreateBlockDevice made its own copy, so the joined path is freed whether or not that call
    // succeeded.
    FreeLibPool(full);
    if (device == nullptr) return c;
    // Only a finished device enters the table, which gives each slot below LunCount both a LUN and
    // a device.
    c->Luns[c->LunCount] = luns[i].Lun;
    c->Devices[c->LunCount] = device;
    ++c->LunCount;
  }
  return c;
}

BlockDeviceRecord* ScsiLunOf(ScsiControllerRecord* controller, UINT64 lun) {
  INTN at = IndexOf(controller, lun);
  return at < 0 ? nullptr : controller->Devices[at];
}
