// Start-up's registration of the LZMA handlers; apart from the decoder so
// that the decoder links without the extraction registry.
#include "foundation/decompress/LzmaSection.h"
#include "foundation/volumes/ExtractionHandlers.h"
#include "uefi/Guids.h"

EFI_STATUS RegisterLzmaExtraction() {
  return RegisterExtractionHandler(&LzmaSectionGuid, &LzmaInfo, &LzmaDecode);
}
