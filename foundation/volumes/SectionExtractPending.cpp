// Extraction of encapsulation sections is not built yet (it needs the
// decompressor and the GUID-defined section registry). Until then every
// compression or GUID-defined section stays a child without a stream:
// searches pass over it, and a search that might have found its instance
// inside a GUID-defined section reports EFI_PROTOCOL_ERROR, as for an
// extraction that is still waiting for its extractor.
#include "foundation/volumes/SectionStream.h"

EFI_STATUS ExtractEncapsulation(SectionStream&, SectionChild&) {
  return EFI_SUCCESS;
}

void ReleaseEncapsulationWait(SectionChild&) {}
