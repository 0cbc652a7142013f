// Per-input routines behind the fuzz targets and the replay test: each takes
// arbitrary bytes, hands them to the code that reads outside input, and
// returns normally for every input. A fault shows as a sanitizer report, a
// crash, or an abort with a message naming the broken expectation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzzinputs {

using Bytes = std::vector<uint8_t>;

// The foundation's volume readers: ProcessFirmwareVolume on the bytes (the
// first byte picks the image's misalignment, the rest is the volume), then
// every file listed, read and searched for every section type. Returns the
// number of files listed, -1 when the volume was refused.
int RunVolumeInput(const uint8_t* data, size_t size);

// The volume builder's reader and dumper (what `fvbuild dump` runs).
// Returns the number of files the reader found.
size_t RunFvbuildInput(const uint8_t* data, size_t size);

// The device-path helpers on the bytes as a path of at most `size` bytes.
// Returns whether the bytes were a valid path.
bool RunDevicePathInput(const uint8_t* data, size_t size);

// The EFI 1.1 decoder on the bytes as a compressed image; whether it
// decoded.
bool RunUefiDecompressInput(const uint8_t* data, size_t size);
// The LZMA decoder on the bytes as a 13-byte-header LZMA1 stream; whether
// it decoded.
bool RunLzmaInput(const uint8_t* data, size_t size);

// The bytes as a file's section stream: every instance of every section
// type read, encapsulations extracted. Returns the sections found.
size_t RunSectionStreamInput(const uint8_t* data, size_t size);
// The dispatcher's EvaluateDepex on a dependency expression: the first
// byte says which of eight test protocols are installed (bit n: protocol
// 5e1ec7ed-0d0d-4e00-8000-0000000000nn), the rest is the expression. The
// result must agree with a plain reading of the rules, only PUSH opcodes
// may turn into the found marker, and a second evaluation must agree with
// the first. Returns the value.
bool RunDepexInput(const uint8_t* data, size_t size);
// A whole start-up on a hand-off list holding the input's HOBs (first byte:
// boot mode and whether the harness's own machine HOBs come first), then the
// invariant checks of every database start-up built. Returns false when the
// input is too short to say anything.
bool RunHobListInput(const uint8_t* data, size_t size);
// The QR encoder on the bytes as text (at most kQrInputLimit of them): the
// symbol must decode to the text, or a refused text gives the blank image.
// Returns the version, 0 for a refused text.
inline constexpr size_t kQrInputLimit = 4096;
int RunQrInput(const uint8_t* data, size_t size);
// The token database readers of the recovery refresh: the bytes are an old
// and a new database and their name tables (three u16 lengths, then the
// parts); every token of the new database is looked up, the names listed,
// the values carried over (the old database must stay unchanged), and the
// fvbuild dumps run. Returns the number of tokens whose value was found.
size_t RunTokenInput(const uint8_t* data, size_t size);
// Such an input from its four parts.
Bytes TokenInput(const Bytes& oldDb, const Bytes& newDb, const Bytes& oldTable, const Bytes& newTable);

// The media-sanitize configuration access on the bytes as a request (first
// byte: bit 0 RouteConfig rather than ExtractConfig, bit 1 the variable
// exists, bits 2-3 the block size the routing asks for; then one character
// per byte). Progress must stay inside the request. Returns the status's low
// byte, -1 for the empty input.
int RunSanitizeConfigInput(const uint8_t* data, size_t size);
// UpdateFormAtLabels' rewrite of an arbitrary package list (first byte:
// bit 0 form 1 rather than form 2, bit 1 no end label). Returns whether a
// form was updated; an updated list must be well formed and hold the new
// opcodes.
bool RunSanitizeFormsInput(const uint8_t* data, size_t size);

// The HII stand-in on the bytes (first byte: bit 7 configuration-string
// mode, else package-list mode with bit 0 asking for an update too). A
// package list (the rest, its header length taken as the input's) is
// registered; an accepted one must export unchanged, answer every string
// lookup with a terminated text, take string edits and be removable, with
// the database's invariants holding throughout. A configuration string
// (one character per byte) goes through ConfigToBlock and BlockToConfig;
// progress stays inside and what BlockToConfig writes reads back. Returns
// 1 when the list was accepted (or either conversion succeeded), 0 when not,
// -1 for the empty input.
int RunHiiInput(const uint8_t* data, size_t size);
// The PE/COFF loader on the bytes as an image (inspection; loading into a
// buffer the sanitizer watches; relocation for two run addresses, with a
// fix-up log), then LoadImage and UnloadImage of the same bytes in a booted
// foundation when inspection accepted them. Returns 0 when inspection
// refused the bytes, 1 when loading failed, 2 when relocation failed, 3 when
// everything succeeded.
int RunImageInput(const uint8_t* data, size_t size);
// The loader part of RunImageInput alone (no foundation: cheap enough for
// sweeps over many variants of one image).
int RunImageLoaderInput(const uint8_t* data, size_t size);

// Releases the foundation a routine above booted (tests call it so each
// program ends with its memory returned).
void ShutDownFoundation();

// Starting inputs, generated from small manifests and hand-built paths:
// name and bytes. Volumes serve the volume and fvbuild targets.
std::vector<std::pair<std::string, Bytes>> StartingVolumes();
std::vector<std::pair<std::string, Bytes>> StartingDevicePaths();
// Compressed images of the corpus files for each decoder, and section
// streams with compressed, LZMA and GUID-defined encapsulations.
std::vector<std::pair<std::string, Bytes>> StartingUefiCompressed();
std::vector<std::pair<std::string, Bytes>> StartingLzma();
std::vector<std::pair<std::string, Bytes>> StartingSectionStreams();
std::vector<std::pair<std::string, Bytes>> StartingDepexes();
std::vector<std::pair<std::string, Bytes>> StartingHobLists();
// The fixture images of the firmware build (with a TE form and a detached
// CodeView payload); empty when the firmware build has not run.
std::vector<std::pair<std::string, Bytes>> StartingImages();
// The eleven support links and texts of each mode.
std::vector<std::pair<std::string, Bytes>> StartingQrTexts();
std::vector<std::pair<std::string, Bytes>> StartingTokenInputs();
// Requests of the SanitizeSetup varstore, good and bad; the driver's
// generated package list.
std::vector<std::pair<std::string, Bytes>> StartingSanitizeConfigs();
std::vector<std::pair<std::string, Bytes>> StartingSanitizeForms();
// The sanitize and recovery package lists, configuration strings.
std::vector<std::pair<std::string, Bytes>> StartingHiiInputs();

}  // namespace fuzzinputs
