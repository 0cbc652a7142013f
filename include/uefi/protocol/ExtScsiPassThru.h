// EFI_EXT_SCSI_PASS_THRU_PROTOCOL (UEFI standard, "Extended SCSI Pass
// Thru Protocol"). Targets are 16-byte identifiers; an all-0xFF target asks
// GetNextTargetLun for the first target and LUN.
#pragma once

#include "uefi/SystemTable.h"

// Declares the interface for sending raw SCSI commands through an adapter. A caller finds a target
// and LUN with GetNextTargetLun, or turns a device path into one with GetTargetLun, then fills a
// request packet and hands it to PassThru. The same packet carries the command in and the adapter
// status, target status and sense data back out. Mode describes the adapter and the buffer
// alignment it requires.
inline constexpr EFI_GUID EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID = {0x143b7632, 0xb81b, 0x4cb7, {0xab, 0xd3, 0xb6, 0x25, 0xa5, 0xb9, 0xbf, 0xfe}};

// Size of the buffer behind each Target pointer; shorter buffers would be overrun when an
// identifier is written.
inline constexpr UINTN TARGET_MAX_BYTES = 0x10;

// These are bits that can be combined in Mode->Attributes, for example 0x0001 | 0x0004 = 0x0005.
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_NONBLOCKIO = 0x0004;

// Unlike the attributes above, these are plain values, not bits: a packet holds exactly one of
// them.
inline constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_READ = 0;
inline constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_WRITE = 1;
inline constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL = 2;

struct EFI_EXT_SCSI_PASS_THRU_MODE {
  UINT32 AdapterId;
  UINT32 Attributes;
  // Alignment in bytes for the data buffers; 0 and 1 both mean that any address will do.
  UINT32 IoAlign;
};
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_MODE) == 12);

struct EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET {
  // Counted in 100 ns units, so one second is 10000000; zero waits without limit.
  UINT64 Timeout;
  VOID* InDataBuffer;
  VOID* OutDataBuffer;
  VOID* SenseData;
  VOID* Cdb;
  // Both transfer lengths are byte counts that the call may update, so set them again before
  // reusing a packet.
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  UINT8 CdbLength;
  UINT8 DataDirection;
  UINT8 HostAdapterStatus;
  UINT8 TargetStatus;
  UINT8 SenseDataLength;
};
static_assert(offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, InTransferLength) == 40);
// The last field ends at 53; pointer alignment pads the struct to 56.
static_assert(offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, SenseDataLength) == 52);
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET) == 56);

struct EFI_EXT_SCSI_PASS_THRU_PROTOCOL;

// A NULL Event makes the call block. With an event on an adapter that supports nonblocking I/O,
// the packet and its buffers must stay valid until the event is signalled.
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_PASSTHRU)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target,
                                                            UINT64 Lun,
                                                            EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet,
                                                            EFI_EVENT Event);
// Target and Lun are both input and output: pass back the previous pair to get the next one.
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET_LUN)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                       UINT8** Target, UINT64* Lun);
// The returned node is allocated for the caller, who frees it.
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_BUILD_DEVICE_PATH)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                     UINT8* Target, UINT64 Lun,
                                                                     EFI_DEVICE_PATH_PROTOCOL** DevicePath);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_GET_TARGET_LUN)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                  EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                                  UINT8** Target, UINT64* Lun);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_RESET_CHANNEL)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_RESET_TARGET_LUN)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                    UINT8* Target, UINT64 Lun);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                   UINT8** Target);

struct EFI_EXT_SCSI_PASS_THRU_PROTOCOL {
  EFI_EXT_SCSI_PASS_THRU_MODE* Mode;
  EFI_EXT_SCSI_PASS_THRU_PASSTHRU PassThru;
  EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET_LUN GetNextTargetLun;
  EFI_EXT_SCSI_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_EXT_SCSI_PASS_THRU_GET_TARGET_LUN GetTargetLun;
  EFI_EXT_SCSI_PASS_THRU_RESET_CHANNEL ResetChannel;
  EFI_EXT_SCSI_PASS_THRU_RESET_TARGET_LUN ResetTargetLun;
  EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET GetNextTarget;
};
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL) == 64);

// Messaging device-path node for a SCSI target and LUN.
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
#pragma pack(push, 1)
// A 4-byte header and two 16-bit fields make 8 bytes; packing allows the node to sit at any
// address within a device path.
struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};
#pragma pack(pop)
static_assert(sizeof(SCSI_DEVICE_PATH) == 8);
