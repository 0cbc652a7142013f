// Extraction of encapsulation sections into child streams: compression
// sections through EFI_DECOMPRESS_PROTOCOL, GUID-defined sections through the
// extraction protocol of their GUID, waiting for it when it is not there yet.
#include "foundation/events/Event.h"
#include "foundation/handles/Handles.h"
#include "foundation/memory/Memory.h"
#include "foundation/volumes/ConfigTable.h"
#include "foundation/volumes/SectionStream.h"
#include "pi/GuidedSectionExtraction.h"
#include "support/MemoryOps.h"
#include "support/ProtocolLib.h"
#include "uefi/Guids.h"
#include "foundation/start/BootProfile.h"
#include "uefi/protocol/Decompress.h"

namespace {

// Pool record of a pending GUID-defined section; released by
// OnExtractorArrival once the extractor came, or with the child's stream.
struct ExtractorWaitContext {
  SectionChild* Child;
  SectionStream* Parent;
  VOID* Registration;
};
static_assert(sizeof(ExtractorWaitContext) == 24);

const UINT8* SectionOf(const SectionStream& parent, const SectionChild& child) {
  return parent.Buffer + child.OffsetInStream;
}

bool IsLargeForm(const UINT8* section) {
  return (section[0] & section[1] & section[2]) == 0xFF;
}

UINT16 Read16(const UINT8* p) { return static_cast<UINT16>(p[0] | p[1] << 8); }
UINT32 Read32(const UINT8* p) {
  return static_cast<UINT32>(p[0]) | static_cast<UINT32>(p[1]) << 8 | static_cast<UINT32>(p[2]) << 16 |
         static_cast<UINT32>(p[3]) << 24;
}

// Where the fields after the common header start.
UINT32 FieldsAt(const UINT8* section) {
  return IsLargeForm(section) ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
}

EFI_STATUS DecompressStandard(const UINT8* data, UINT32 dataLength, UINT8* buffer, UINT32 uncompressedLength) {
  EFI_DECOMPRESS_PROTOCOL* decompress = nullptr;
  EFI_GUID guid = EFI_DECOMPRESS_PROTOCOL_GUID;
  if (EFI_ERROR(LocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&decompress))) || decompress == nullptr) {
    return EFI_PROTOCOL_ERROR;
  }
  UINT32 destinationSize = 0;
  UINT32 scratchSize = 0;
  VOID* source = const_cast<UINT8*>(data);
  EFI_STATUS status = decompress->GetInfo(decompress, source, dataLength, &destinationSize, &scratchSize);
  if (EFI_ERROR(status)) return status;
  if (destinationSize != uncompressedLength) return EFI_BAD_BUFFER_SIZE;
  VOID* scratch = AllocateBootServicesPool(scratchSize);
  if (scratch == nullptr) return EFI_OUT_OF_RESOURCES;
  status = decompress->Decompress(decompress, source, dataLength, buffer, uncompressedLength, scratch, scratchSize);
  (void)FreePool(scratch);
  return status;
}

EFI_STATUS ExtractCompression(SectionStream& parent, SectionChild& child) {
  const UINT8* section = SectionOf(parent, child);
  UINT32 header = FieldsAt(section) + 5;
  // The short form below 9 bytes (or the large form below 13) has no fields.
  if (child.Size < header) return EFI_NOT_FOUND;
  UINT32 uncompressedLength = Read32(section + header - 5);
  UINT8 compressionType = section[header - 1];
  const UINT8* data = section + header;
  UINT32 dataLength = child.Size - header;
  // Only the two defined types: any other would leave the stream unfilled.
  if (compressionType != EFI_NOT_COMPRESSED && compressionType != EFI_STANDARD_COMPRESSION) return EFI_UNSUPPORTED;
  // Stored data shorter than it claims would be copied from past the section.
  if (compressionType == EFI_NOT_COMPRESSED && uncompressedLength > dataLength) return EFI_NOT_FOUND;

  UINT8* buffer = nullptr;
  if (uncompressedLength != 0) {
    buffer = static_cast<UINT8*>(AllocateBootServicesPool(uncompressedLength));
    if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS status = EFI_SUCCESS;
    if (compressionType == EFI_NOT_COMPRESSED) {
      CopyMemory(buffer, data, uncompressedLength);
    } else {
      LoadPhaseTimer decompressing(LoadPhase::Decompress);
      status = DecompressStandard(data, dataLength, buffer, uncompressedLength);
    }
    if (EFI_ERROR(status)) {
      (void)FreePool(buffer);
      return status;
    }
  }
  EFI_STATUS status = OpenStream(uncompressedLength, buffer, FALSE, parent.AuthenticationStatus,
                                 &child.EncapsulatedStream);
  if (EFI_ERROR(status) && buffer != nullptr) (void)FreePool(buffer);
  return status;
}

// The extraction protocol of `guid` when it is published as the foundation
// publishes its own: a configuration table of that name holding the GUID,
// and the protocol installed.
EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* CheckExtractor(const EFI_GUID* guid) {
  EFI_SYSTEM_TABLE* system = ConfigTableSystemTable();
  bool published = false;
  for (UINTN i = 0; system != nullptr && i < system->NumberOfTableEntries && !published; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = system->ConfigurationTable[i];
    published = CompareMemory(&entry.VendorGuid, guid, sizeof(EFI_GUID)) == 0 && entry.VendorTable != nullptr &&
                CompareMemory(entry.VendorTable, guid, sizeof(EFI_GUID)) == 0;
  }
  if (!published) return nullptr;
  VOID* interface = nullptr;
  EFI_GUID name = *guid;
  if (EFI_ERROR(LocateProtocol(&name, nullptr, &interface))) return nullptr;
  return static_cast<EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL*>(interface);
}

EFI_STATUS OpenExtracted(SectionStream& parent, SectionChild& child, EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* extractor) {
  const UINT8* section = SectionOf(parent, child);
  UINT16 attributes = Read16(section + FieldsAt(section) + 18);
  VOID* output = nullptr;
  UINTN outputSize = 0;
  UINT32 extracted = 0;
  EFI_STATUS extraction;
  {
    LoadPhaseTimer decompressing(LoadPhase::Decompress);
    extraction = extractor->ExtractSection(extractor, section, &output, &outputSize, &extracted);
  }
  if (EFI_ERROR(extraction)) return EFI_PROTOCOL_ERROR;
  UINT32 authentication = parent.AuthenticationStatus;
  if (attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) {
    authentication = (parent.AuthenticationStatus & EFI_AUTH_STATUS_ALL) | extracted;
  }
  EFI_STATUS status = OpenStream(outputSize, output, FALSE, authentication, &child.EncapsulatedStream);
  if (EFI_ERROR(status) && output != nullptr) (void)FreePool(output);
  return status;
}

VOID EFIAPI OnExtractorArrival(EFI_EVENT event, VOID* context) {
  auto* wait = static_cast<ExtractorWaitContext*>(context);
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* extractor = CheckExtractor(wait->Child->DefinitionGuid);
  if (extractor == nullptr) return;
  // A failed extraction leaves the child without a stream for good.
  (void)OpenExtracted(*wait->Parent, *wait->Child, extractor);
  (void)CloseEvent(event);
  wait->Child->Event = nullptr;
  (void)FreePool(wait);
}

EFI_STATUS ExtractGuidDefined(SectionStream& parent, SectionChild& child) {
  const UINT8* section = SectionOf(parent, child);
  UINT32 fields = FieldsAt(section);
  if (child.Size < fields + 20) return EFI_NOT_FOUND;
  child.DefinitionGuid = reinterpret_cast<const EFI_GUID*>(section + fields);
  UINT16 dataOffset = Read16(section + fields + 16);
  UINT16 attributes = Read16(section + fields + 18);

  if (EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* extractor = CheckExtractor(child.DefinitionGuid)) {
    return OpenExtracted(parent, child, extractor);
  }
  if (attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) {
    auto* wait = static_cast<ExtractorWaitContext*>(AllocateBootServicesPool(sizeof(ExtractorWaitContext)));
    if (wait == nullptr) return EFI_OUT_OF_RESOURCES;
    wait->Child = &child;
    wait->Parent = &parent;
    wait->Registration = nullptr;
    child.Event = ArmProtocolNotify(child.DefinitionGuid, TPL_NOTIFY, &OnExtractorArrival, wait, &wait->Registration);
    if (child.Event == nullptr) {
      (void)FreePool(wait);
      return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
  }
  // No decoder needed: the data is a section stream as it stands. A data
  // offset past the section end would start it outside the section.
  if (dataOffset > child.Size) return EFI_NOT_FOUND;
  UINT32 authentication = parent.AuthenticationStatus;
  if (attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) {
    authentication |= EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED;
  }
  return OpenStream(child.Size - dataOffset, const_cast<UINT8*>(section) + dataOffset, TRUE, authentication,
                    &child.EncapsulatedStream);
}

}  // namespace

EFI_STATUS ExtractEncapsulation(SectionStream& parent, SectionChild& child) {
  if (child.Type == EFI_SECTION_COMPRESSION) return ExtractCompression(parent, child);
  if (child.Type == EFI_SECTION_GUID_DEFINED) return ExtractGuidDefined(parent, child);
  return EFI_SUCCESS;
}

void ReleaseEncapsulationWait(SectionChild& child) {
  if (child.Event == nullptr) return;
  EventRecord* event = EventFromHandle(child.Event);
  VOID* wait = event != nullptr ? event->NotifyContext : nullptr;
  (void)CloseEvent(child.Event);
  child.Event = nullptr;
  if (wait != nullptr) (void)FreePool(wait);
}
