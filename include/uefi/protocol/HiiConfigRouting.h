// EFI_HII_CONFIG_ROUTING_PROTOCOL (UEFI standard, "Configuration
// Routing Protocol"). Configuration strings are UCS-2:
//   GUID=<32 hex>&NAME=<4 hex per char>&PATH=<2 hex per byte>
//   then &OFFSET=<hex>&WIDTH=<hex>[&VALUE=<hex>] elements.
#pragma once

#include "uefi/SystemTable.h"
#include "uefi/hii/HiiPackage.h"

// Declares the interface that moves configuration strings between callers and drivers, and
// converts them to and from raw byte blocks. ExtractConfig and ExportConfig gather current
// settings, while RouteConfig delivers new ones. BlockToConfig and ConfigToBlock translate between
// OFFSET/WIDTH elements and a buffer, and GetAltConfig picks one alternative out of a response.
inline constexpr EFI_GUID EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID = {0x587e72d7, 0xcc50, 0x4f79, {0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f}};

struct EFI_HII_CONFIG_ROUTING_PROTOCOL;

// Progress points into the Request text and marks where processing stopped, so it must not be
// freed. Results is a separate allocation that the caller frees.
typedef EFI_STATUS(EFIAPI* EFI_HII_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const EFI_STRING Request,
                                                    EFI_STRING* Progress, EFI_STRING* Results);
typedef EFI_STATUS(EFIAPI* EFI_HII_EXPORT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, EFI_STRING* Results);
typedef EFI_STATUS(EFIAPI* EFI_HII_ROUTE_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                  const EFI_STRING Configuration, EFI_STRING* Progress);
// Each element must fit the block: OFFSET=4&WIDTH=2 reads bytes 4 and 5, so BlockSize must be at
// least 6.
typedef EFI_STATUS(EFIAPI* EFI_HII_BLOCK_TO_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                     const EFI_STRING ConfigRequest, const UINT8* Block,
                                                     const UINTN BlockSize, EFI_STRING* Config, EFI_STRING* Progress);
// BlockSize is a pointer here because the call also writes to it; reload it before reusing the
// variable as a capacity.
typedef EFI_STATUS(EFIAPI* EFI_HII_CONFIG_TO_BLOCK)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                     const EFI_STRING ConfigResp, UINT8* Block, UINTN* BlockSize,
                                                     EFI_STRING* Progress);
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_ALT_CFG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                 const EFI_STRING ConfigResp, const EFI_GUID* Guid,
                                                 const EFI_STRING Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                 const UINT16* AltCfgId, EFI_STRING* AltCfgResp);

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 6 * 8);
