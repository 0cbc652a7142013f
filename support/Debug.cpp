// Debug output channels: the legacy UART at 0x3F8 and the platform
// controller hub's serial-I/O UART, selected by the debug output
// configuration HOB. Messages are formatted by the print engine.
#include "support/Debug.h"

#include "pi/Hob.h"
#include "support/Cpu.h"
#include "support/PmTimer.h"
#include "support/Print.h"
#include "uefi/Guids.h"

namespace {

// --- Configuration ------------------------------------------------------------

VOID* const* HobListSource = nullptr;
bool FlagsKnown = false;
UINT8 CachedFlags = kDefaultDebugOutputFlags;
UINT32 CachedBaudRate = 115200;

const EFI_HOB_GUID_TYPE* FindConfigHob() {
  if (HobListSource == nullptr || *HobListSource == nullptr) return nullptr;
  for (auto* hob = static_cast<const UINT8*>(*HobListSource);;) {
    auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    // A length that is short or not a whole number of 8-byte steps marks a
    // damaged list: the next header would be misaligned or not a header.
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ||
        (header->HobLength & 7) != 0) {
      return nullptr;
    }
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      auto* guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      if (GuidEqual(guidHob->Name, DebugOutputConfigHobGuid)) return guidHob;
    }
    hob += header->HobLength;
  }
}

UINT32 BaudRateFromCode(UINT8 code) {
  UINT32 rate = code == 3 ? 9600 : code == 4 ? 19200 : code == 6 ? 57600 : 115200;
  return rate == 0 || rate % 9600 != 0 ? 115200 : rate;
}

void LoadConfiguration() {
  if (FlagsKnown) return;
  const EFI_HOB_GUID_TYPE* hob = FindConfigHob();
  if (hob == nullptr) return;
  // A HOB shorter than the eight bytes read counts the missing bytes as 0.
  UINT8 data[8] = {};
  const UINTN size = hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  auto* bytes = reinterpret_cast<const UINT8*>(hob + 1);
  for (UINTN i = 0; i < sizeof(data) && i < size; ++i) data[i] = bytes[i];
  CachedFlags = static_cast<UINT8>((data[3] ? 0x01 : 0) | (data[4] ? 0x02 : 0) | (data[5] ? 0x08 : 0) |
                                   (data[6] ? 0x10 : 0) | (data[7] ? 0x20 : 0));
  CachedBaudRate = BaudRateFromCode(data[2]);
  FlagsKnown = true;
}

// --- Legacy UART --------------------------------------------------------------

constexpr UINT16 kUartData = 0x3F8;         // with DLAB: divisor low byte
constexpr UINT16 kUartDivisorHigh = 0x3F9;  // with DLAB
constexpr UINT16 kUartFifo = 0x3FA;         // read: interrupt identification, write: FIFO control
constexpr UINT16 kUartLineControl = 0x3FB;
constexpr UINT16 kUartModemControl = 0x3FC;
constexpr UINT16 kUartLineStatus = 0x3FD;
constexpr UINT8 kDivisorLatchAccess = 0x80;
constexpr UINT8 kEightNoneOne = 0x03;
constexpr UINT8 kTransmitHoldingEmpty = 0x20;
constexpr UINTN kUartFifoDepth = 16;

void LegacyUartWrite(const char* text, UINTN length) {
  for (UINTN done = 0; done < length;) {
    // Bounded wait: a wedged UART must not hang the caller; text to a
    // channel that is not ready is dropped.
    unsigned spins = 0;
    while (!(IoRead8(kUartLineStatus) & kTransmitHoldingEmpty)) {
      if (++spins == 1000000) return;
      CpuPause();
    }
    for (UINTN i = 0; i < kUartFifoDepth && done < length; ++i) IoWrite8(kUartData, static_cast<UINT8>(text[done++]));
  }
}

// --- Serial-I/O UART ----------------------------------------------------------

constexpr UINT64 kPciExpressBase = 0xE0000000;
constexpr UINT64 kSerialIoHiddenRegister = 0xE0330618;
constexpr UINT32 kSerialIoIndex = 2;
constexpr UINT64 kHiddenConfigSpace[3] = {0xFE02D000, 0xFE02F000, 0xFE031000};
constexpr UINT32 kSerialIoDevice[3] = {0x1E, 0x1E, 0x19};
constexpr UINT32 kSerialIoFunction[3] = {0, 1, 2};
constexpr UINT64 kTemporaryBar = 0xFE036000;
constexpr UINT32 kComponentVersion32Bit = 0x44570110;
constexpr UINT32 kReferenceClock = 1843200;
constexpr UINT32 kSerialIoBaudRate = 115200;

constexpr unsigned kRegData = 0;
constexpr unsigned kRegDivisorHigh = 1;
constexpr unsigned kRegFifoControl = 2;
constexpr unsigned kRegLineControl = 3;
constexpr unsigned kRegModemControl = 4;
constexpr unsigned kRegStatus = 31;
constexpr UINT32 kStatusTransmitNotFull = 0x02;
constexpr UINT32 kModemAutoFlow = 0x20;
constexpr UINT32 kModemRequestToSend = 0x02;

struct SerialIoPort {
  UINT64 Base;
  bool Wide;  // 32-bit registers
  UINT32 Read(unsigned reg) const { return Wide ? MmioRead32(Base + 4 * reg) : MmioRead8(Base + reg); }
  void Write(unsigned reg, UINT32 value) const {
    if (Wide) MmioWrite32(Base + 4 * reg, value);
    else MmioWrite8(Base + reg, static_cast<UINT8>(value));
  }
};

UINT64 SerialIoConfigSpace() {
  if (MmioRead32(kSerialIoHiddenRegister) & (1u << kSerialIoIndex)) return kHiddenConfigSpace[kSerialIoIndex];
  return kPciExpressBase + (static_cast<UINT64>(kSerialIoDevice[kSerialIoIndex]) << 15) +
         (static_cast<UINT64>(kSerialIoFunction[kSerialIoIndex]) << 12);
}

UINT64 ReadBar(UINT64 config) {
  UINT64 bar = (static_cast<UINT64>(MmioRead32(config + 0x14)) << 32) | MmioRead32(config + 0x10);
  return bar & ~0xFFFull;
}

bool BarUnprogrammed(UINT64 bar) { return bar == 0 || static_cast<UINT32>(bar) == 0xFFFFF000; }

// An unprogrammed BAR is read as the temporary base: the channel is then
// absent unless initialisation placed the registers there.
SerialIoPort LocateSerialIo() {
  UINT64 bar = ReadBar(SerialIoConfigSpace());
  if (BarUnprogrammed(bar)) bar = kTemporaryBar;
  return SerialIoPort{bar, MmioRead32(bar + 0xFC) == kComponentVersion32Bit};
}

// Returns false when the channel gave up on the text.
bool SerialIoWrite(const char* text, UINTN length) {
  constexpr INT64 kBudgetMicroseconds = 1000000;
  constexpr INT64 kPollMicroseconds = 10;
  constexpr UINT32 kPollTicks = 35;
  SerialIoPort port = LocateSerialIo();
  if ((port.Read(kRegStatus) & 0xFF) == 0xFF) return true;  // absent: nothing to write to
  for (UINTN i = 0; i < length; ++i) {
    INT64 budget = kBudgetMicroseconds;
    while (!(port.Read(kRegStatus) & kStatusTransmitNotFull)) {
      if (budget > 0) {
        PmTimerDelay(kPollTicks);
        budget -= kPollMicroseconds;
        continue;
      }
      UINT32 modem = port.Read(kRegModemControl);
      if (!(modem & kModemAutoFlow)) return false;
      // The peer never lets us send: drop flow control and assert RTS.
      port.Write(kRegModemControl, (modem & ~kModemAutoFlow) | kModemRequestToSend);
      budget = kBudgetMicroseconds;
    }
    port.Write(kRegData, static_cast<UINT8>(text[i]));
  }
  return true;
}

}  // namespace

void DebugOutputUseHobList(VOID* const* hobList) {
  HobListSource = hobList;
  FlagsKnown = false;
  CachedFlags = kDefaultDebugOutputFlags;
  CachedBaudRate = 115200;
}

UINT8 DebugOutputFlags() {
  LoadConfiguration();
  return CachedFlags;
}

UINT32 LegacyUartBaudRate() {
  LoadConfiguration();
  return CachedBaudRate;
}

void LegacyUartInitialize() {
  const UINT16 divisor = static_cast<UINT16>(115200 / LegacyUartBaudRate());
  const UINT8 lineControl = IoRead8(kUartLineControl);
  IoWrite8(kUartLineControl, lineControl | kDivisorLatchAccess);
  const UINT16 current = static_cast<UINT16>(IoRead8(kUartData) | (IoRead8(kUartDivisorHigh) << 8));
  IoWrite8(kUartLineControl, lineControl);
  const UINT8 identification = IoRead8(kUartFifo);
  // Already running as configured (FIFO state included): leave it alone.
  if (current == divisor && (lineControl & 0x3F) == kEightNoneOne && (identification & 0x21) == 0x01) return;

  IoWrite8(kUartLineControl, kDivisorLatchAccess);
  IoWrite8(kUartDivisorHigh, static_cast<UINT8>(divisor >> 8));
  IoWrite8(kUartData, static_cast<UINT8>(divisor));
  IoWrite8(kUartLineControl, kEightNoneOne);
  IoWrite8(kUartFifo, 0x07);  // enable and clear both FIFOs
  IoWrite8(kUartModemControl, 0x00);
}

void SerialIoUartInitialize() {
  const UINT64 config = SerialIoConfigSpace();
  UINT64 bar = ReadBar(config);
  if (BarUnprogrammed(bar)) {
    bar = kTemporaryBar;
    MmioWrite32(config + 0x10, static_cast<UINT32>(bar));
    MmioWrite32(config + 0x14, static_cast<UINT32>(bar >> 32));
  }
  // Memory decoding on (status bits written as 0: they clear on 1), then
  // power state D0.
  MmioWrite32(config + 0x04, (MmioRead32(config + 0x04) & 0xFFFF) | 0x02);
  MmioWrite32(config + 0x84, MmioRead32(config + 0x84) & ~0x3u);

  const SerialIoPort port{bar, MmioRead32(bar + 0xFC) == kComponentVersion32Bit};
  const UINT64 reset = bar + (port.Wide ? 0x204 : 0x81);
  if (port.Wide) MmioWrite32(reset, MmioRead32(reset) | 0x7);
  else MmioWrite8(reset, static_cast<UINT8>(MmioRead8(reset) | 0x7));

  const UINT32 divisor = kReferenceClock / (16 * kSerialIoBaudRate);
  port.Write(kRegLineControl, kDivisorLatchAccess);
  port.Write(kRegData, divisor & 0xFF);
  port.Write(kRegDivisorHigh, (divisor >> 8) & 0xFF);
  port.Write(kRegLineControl, kEightNoneOne);
  port.Write(kRegFifoControl, 0x07);
  port.Write(kRegModemControl, 0x00);  // no flow control
}

UINTN DebugWrite(const char* text) {
  UINTN length = 0;
  while (text[length] != '\0') ++length;
  if (length == 0) return 0;
  const UINT8 flags = DebugOutputFlags();
  if (flags & kDebugLegacyUart) LegacyUartWrite(text, length);
  if ((flags & kDebugSerialIoUart) && !SerialIoWrite(text, length)) return 0;
  // The trace-hub channel (kDebugTraceHub) is not part of this build.
  return length;
}

void DebugVPrint(UINTN level, const char* format, va_list args) {
  char buffer[kDebugBufferCharacters];
  if (FormatEngine(buffer, kDebugBufferCharacters, 0, format, args) == 0) return;
  DebugWrite(buffer);
}

void DebugPrint(UINTN level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  DebugVPrint(level, format, args);
  va_end(args);
}
