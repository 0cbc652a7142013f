/*
 * Tests ReadFileByDevicePath against fake sources: a firmware volume, a file system and two
 * load-file protocols. The fixture publishes them on handles whose device path is a vendor node,
 * and a test then reads a path that starts with the same node. The volume, file system and loaders
 * append their calls to the global Log, so a test can compare both the contents returned and the
 * order in which sources were asked. Reads go mostly through the fixture's Read, which also checks
 * that no pool buffer or open file is left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "libhelpers/DevicePaths.h"
#include "libhelpers/ProtocolDatabase.h"
#include "libhelpers/ServiceSpies.h"
#include "support/FileLib.h"
#include "support/MemoryLib.h"
#include "uefi/Guids.h"
#include "uefi/protocol/FirmwareVolume2.h"
#include "uefi/protocol/LoadFile.h"
#include "uefi/protocol/SimpleFileSystem.h"

namespace {

constexpr EFI_GUID kDevice = {0xDE71CE, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Differs from kDevice only in the last digit of Data1, so the two devices are told apart only if
// the GUID is really compared.
constexpr EFI_GUID kOtherDevice = {0xDE71CF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID kFileName = {0xF11E, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Every fake appends what it was asked to one log, so the order in which
// the sources are tried is visible.
std::vector<std::string> Log;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The copy comes from the boot pool and not from new, because the code under test passes it on or
// frees it as pool memory, where the spy can count it.
VOID* PoolCopy(const Bytes& data) {
  VOID* buffer = AllocateBootData(data.size());
  if (buffer != nullptr && !data.empty()) std::memcpy(buffer, data.data(), data.size());
  return buffer;
}

// A firmware volume holding files by name, each with or without a PE32
// section. Buffers come from pool, as the volume protocol promises.
struct FakeVolume {
  // Must stay the first member: Of turns a pointer to it back into the FakeVolume around it with a
  // plain cast.
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol{};
  struct File {
    bool HasPe32;
    Bytes Pe32, Whole;
  };
  std::map<UINT32, File> Files;  // by Data1 of the name
  UINT32 Authentication = 0;

  FakeVolume() {
    Protocol.ReadFile = &ReadFile;
    Protocol.ReadSection = &ReadSection;
  }
  static FakeVolume& Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL* p) {
    return *reinterpret_cast<FakeVolume*>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(p));
  }
  // The instance is only logged, not checked, so a wrong one shows up as a mismatch in Log.
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name,
                                       EFI_SECTION_TYPE type, UINTN instance, VOID** buffer, UINTN* size,
                                       UINT32* authentication) {
    Log.push_back("fv:section " + std::to_string(type) + " " + std::to_string(instance));
    FakeVolume& fv = Of(self);
    auto it = fv.Files.find(name->Data1);
    // A buffer that is not null on entry means the caller supplies the memory. This fake refuses
    // that, so callers must start with a null pointer and take the pool buffer made here.
    if (it == fv.Files.end() || !it->second.HasPe32 || type != EFI_SECTION_PE32 || *buffer != nullptr) {
      return EFI_NOT_FOUND;
    }
    *buffer = PoolCopy(it->second.Pe32);
    *size = it->second.Pe32.size();
    *authentication = fv.Authentication;
    return EFI_SUCCESS;
  }
  // Adds 0x100 to the volume's authentication value, so a test can tell a whole-file read from a
  // section read: 0x2 becomes 0x102.
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name, VOID** buffer,
                                    UINTN* size, EFI_FV_FILETYPE* type, EFI_FV_FILE_ATTRIBUTES*,
                                    UINT32* authentication) {
    Log.push_back("fv:file");
    FakeVolume& fv = Of(self);
    auto it = fv.Files.find(name->Data1);
    if (it == fv.Files.end() || *buffer != nullptr) return EFI_NOT_FOUND;
    *buffer = PoolCopy(it->second.Whole);
    *size = it->second.Whole.size();
    *type = 0x07;
    *authentication = fv.Authentication | 0x100;
    return EFI_SUCCESS;
  }
};

// A file system of full paths ("\EFI\BOOT\A.EFI") to contents; a path
// without contents is a directory. Open files are counted so a test can
// see that every one was closed.
struct FakeFileSystem {
  // First member for the same reason as in FakeVolume: OpenVolume casts the protocol pointer back
  // to the file system.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol{};
  std::map<std::u16string, std::unique_ptr<Bytes>> Entries;
  int OpenFiles = 0;
  bool FailRead = false;
  std::vector<std::u16string> Opened;
  std::vector<UINT64> Modes;

  // One open handle, not one file: opening the same path twice gives two of these, each with its
  // own Position. Close deletes it.
  struct File {
    EFI_FILE_PROTOCOL Protocol{};
    FakeFileSystem* Fs;
    std::u16string Path;
    UINTN Position = 0;
  };

  // The empty path is the root directory. Its entry has to exist because OpenVolume opens it
  // without a lookup, and GetInfo and Read then look it up in Entries.
  FakeFileSystem() {
    Protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    Protocol.OpenVolume = &OpenVolume;
    Entries[u""] = nullptr;
  }
  void AddDirectory(const std::u16string& path) { Entries[path] = nullptr; }
  void AddFile(const std::u16string& path, const Bytes& contents) {
    Entries[path] = std::make_unique<Bytes>(contents);
  }

  // Sets only the four calls the fake supports and leaves the other function pointers null. The
  // root is made here too, so it counts in OpenFiles and must be closed like any other file.
  EFI_FILE_PROTOCOL* NewFile(const std::u16string& path) {
    auto* f = new File;
    f->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
    f->Protocol.Open = &Open;
    f->Protocol.Close = &Close;
    f->Protocol.Read = &Read;
    f->Protocol.GetInfo = &GetInfo;
    f->Fs = this;
    f->Path = path;
    ++OpenFiles;
    return &f->Protocol;
  }
  static File& Of(EFI_FILE_PROTOCOL* p) { return *reinterpret_cast<File*>(p); }

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
    Log.push_back("fs:volume");
    *root = reinterpret_cast<FakeFileSystem*>(self)->NewFile(u"");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, CHAR16* name, UINT64 mode,
                                UINT64) {
    File& dir = Of(self);
    // Device path nodes are packed bytes, so a name inside one can start at an odd address. The
    // reader has to hand over an aligned copy.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(name) % alignof(CHAR16), 0u) << "file names must be aligned";
    std::u16string part(name);
    // Recorded before the lookup, so names that turn out to be missing are listed as well.
    dir.Fs->Opened.push_back(part);
    dir.Fs->Modes.push_back(mode);
    // A leading backslash makes the name absolute; otherwise it is joined to this handle's path.
    // From the root, "\EFI" stays "\EFI", and "a.efi" opened from there becomes "\EFI\a.efi".
    std::u16string path = part.starts_with(u"\\") ? part : dir.Path + u"\\" + part;
    if (dir.Fs->Entries.count(path) == 0) return EFI_NOT_FOUND;
    *out = dir.Fs->NewFile(path);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* self) {
    // The counter is reached through the file object, so it is lowered before the object is
    // deleted.
    --Of(self).Fs->OpenFiles;
    delete &Of(self);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN* size, VOID* buffer) {
    File& f = Of(self);
    if (!GuidEqual(*type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
    // Leaves room for the full path and its terminator: "\EFI\a.efi" has 10 characters, so 22
    // bytes follow the fixed part. A caller with a smaller buffer gets this size back and must ask
    // again.
    UINTN needed = offsetof(EFI_FILE_INFO, FileName) + (f.Path.size() + 1) * sizeof(CHAR16);
    if (*size < needed || buffer == nullptr) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<EFI_FILE_INFO*>(buffer);
    // Also blanks the name, which is never filled in, so callers can rely only on Size, FileSize
    // and Attribute.
    std::memset(info, 0, needed);
    info->Size = needed;
    const Bytes* contents = f.Fs->Entries[f.Path].get();
    info->FileSize = contents ? contents->size() : 0;
    // A null entry is a directory. The attribute is how a reader can tell it from an empty file,
    // as both report a FileSize of 0.
    info->Attribute = contents ? EFI_FILE_READ_ONLY : EFI_FILE_DIRECTORY;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer) {
    File& f = Of(self);
    Log.push_back("fs:read");
    const Bytes* contents = f.Fs->Entries[f.Path].get();
    if (contents == nullptr) return EFI_UNSUPPORTED;
    // Comes after the directory check and does not touch GetInfo, so the failure strikes once the
    // reader already knows the size.
    if (f.Fs->FailRead) return EFI_DEVICE_ERROR;
    // Gives at most what is left after Position: asking for 100 bytes of "from fs" returns 7, and
    // the next read returns 0 with success.
    UINTN n = std::min<UINTN>(*size, contents->size() - f.Position);
    std::memcpy(buffer, contents->data() + f.Position, n);
    f.Position += n;
    *size = n;
    return EFI_SUCCESS;
  }
};

// A load-file (or load-file2) protocol serving one file, or refusing.
struct FakeLoader {
  // First member, since LoadFile casts the protocol pointer back to the FakeLoader.
  EFI_LOAD_FILE_PROTOCOL Protocol{};
  std::string Name;
  Bytes Contents;
  bool Serves = true;
  bool FailRead = false;
  std::vector<std::string> Seen;  // "policy <p> node <type>/<subtype>"

  explicit FakeLoader(std::string name, Bytes contents) : Name(std::move(name)), Contents(std::move(contents)) {
    Protocol.LoadFile = &LoadFile;
  }
  // Follows the two-call pattern: a null or short buffer gets the needed size and
  // EFI_BUFFER_TOO_SMALL, and a second call gets the data. A loader that does not serve refuses
  // the size query already, so its only log line is ":size".
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN policy,
                                    UINTN* size, VOID* buffer) {
    auto& l = *reinterpret_cast<FakeLoader*>(self);
    Log.push_back(l.Name + (buffer ? ":read" : ":size"));
    // Notes the type of the first node received, which shows how much of the device path was
    // stripped before the call.
    l.Seen.push_back("policy " + std::to_string(policy) + " node " + std::to_string(path->Type) + "/" +
                     std::to_string(path->SubType));
    if (!l.Serves) return EFI_NOT_FOUND;
    if (buffer == nullptr || *size < l.Contents.size()) {
      *size = l.Contents.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    // Placed after the size check, so the size query still succeeds and only the real read fails,
    // when the caller already holds a buffer.
    if (l.FailRead) return EFI_DEVICE_ERROR;
    std::memcpy(buffer, l.Contents.data(), l.Contents.size());
    *size = l.Contents.size();
    return EFI_SUCCESS;
  }
};

class ReadFileTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    Pool = std::make_unique<PoolSpy>();
    Protocols = std::make_unique<TestProtocols>();
    // Log is global and would otherwise carry lines over from the test before.
    Log.clear();
    Volume.Authentication = 0x2;
    Volume.Files[kFileName.Data1] = {true, Text("pe32 from fv"), Text("file from fv")};
    Fs.AddDirectory(u"\\EFI");
    Fs.AddFile(u"\\EFI\\a.efi", Text("from fs"));
  }

  // One device carrying all four sources.
  void PublishAllSources() {
    // All four protocols sit on one handle, so the path matches equally well for each of them and
    // only the order of preference decides.
    Protocols->Publish(VendorNode(kDevice), {{EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Volume.Protocol},
                                             {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Fs.Protocol},
                                             {EFI_LOAD_FILE2_PROTOCOL_GUID, &Loader2.Protocol},
                                             {EFI_LOAD_FILE_PROTOCOL_GUID, &Loader.Protocol}});
  }

  struct Result {
    std::string Contents;  // "" for NULL
    UINTN Size;
    UINT32 Authentication;
  };
  // Reads twice and reports the second read: the first lets the protocol
  // database make its open records (kept for later opens), so that every
  // allocation of the second belongs to the read itself.
  Result Read(BOOLEAN bootPolicy, Bytes path) {
    // A value no test expects, so a result of 0 proves that the function wrote the output even
    // when it read nothing.
    UINTN size = 77;
    UINT32 authentication = 77;
    FreeLibPool(ReadFileByDevicePath(bootPolicy, AsPath(path), &size, &authentication));
    // Drops what the first read left behind, so that logs, names, modes and pool counts describe
    // the second one alone.
    Log.clear();
    Fs.Opened.clear();
    Fs.Modes.clear();
    Loader.Seen.clear();
    Loader2.Seen.clear();
    Pool->Clear();
    size = 77;
    authentication = 77;
    auto* buffer = static_cast<char*>(ReadFileByDevicePath(bootPolicy, AsPath(path), &size, &authentication));
    // Built with an explicit length because the contents carry no terminator. Size and
    // authentication are reported on failure too.
    Result r{buffer ? std::string(buffer, size) : std::string(), size, authentication};
    if (buffer != nullptr) {
      EXPECT_EQ(Pool->Live(), 1u) << "only the returned buffer stays allocated";
      FreeLibPool(buffer);
    }
    EXPECT_EQ(Pool->Live(), 0u) << "every intermediate buffer is freed";
    EXPECT_EQ(Fs.OpenFiles, 0) << "every file opened is closed";
    return r;
  }

  static Bytes FvFilePath() { return Path({VendorNode(kDevice), FvFileNode(kFileName), EndNode()}); }
  static Bytes FsFilePath() {
    return Path({VendorNode(kDevice), FilePathNode(u"\\EFI"), FilePathNode(u"a.efi"), EndNode()});
  }

  std::unique_ptr<PoolSpy> Pool;
  std::unique_ptr<TestProtocols> Protocols;
  FakeVolume Volume;
  FakeFileSystem Fs;
  FakeLoader Loader2{"lf2", Text("from lf2")};
  FakeLoader Loader{"lf", Text("from lf")};
};

// Each case switches sources off and compares the whole log, so an extra query fails the test just
// like a wrong winner.
TEST_F(ReadFileTest, SourcesAreTriedInOrderAndTheFirstThatServesWins) {
  PublishAllSources();
  struct Case {
    const char* What;
    BOOLEAN BootPolicy;
    bool VolumeHasFile, Loader2Serves, LoaderServes;
    bool FilePath;  // file-path nodes instead of a firmware-file node
    std::string Winner;
    std::vector<std::string> Log;
  };
  // "16 0" is the PE32 section type, 0x10, in decimal and instance 0. With a firmware-file node
  // the file system is opened but never read, as the node is no file path; with file-path nodes
  // the volume is not asked at all.
  const Case cases[] = {
      {"volume first", FALSE, true, true, true, false, "pe32 from fv", {"fv:section 16 0"}},
      {"file system for file-path nodes", FALSE, true, true, true, true, "from fs", {"fs:volume", "fs:read"}},
      {"load-file2 after the file system", FALSE, false, true, true, false, "from lf2",
       {"fv:section 16 0", "fv:file", "fs:volume", "lf2:size", "lf2:read"}},
      {"load-file last", FALSE, false, false, true, false, "from lf",
       {"fv:section 16 0", "fv:file", "fs:volume", "lf2:size", "lf:size", "lf:read"}},
      {"boot policy skips load-file2", TRUE, false, true, true, false, "from lf",
       {"fv:section 16 0", "fv:file", "fs:volume", "lf:size", "lf:read"}},
      {"boot policy with only load-file2 serving", TRUE, false, true, false, false, "",
       {"fv:section 16 0", "fv:file", "fs:volume", "lf:size"}},
      {"nobody serves", FALSE, false, false, false, false, "",
       {"fv:section 16 0", "fv:file", "fs:volume", "lf2:size", "lf:size"}},
  };
  for (const auto& c : cases) {
    Log.clear();
    // Filled again for each case that needs it, because a case without the file empties the map.
    if (c.VolumeHasFile) {
      Volume.Files[kFileName.Data1] = {true, Text("pe32 from fv"), Text("file from fv")};
    } else {
      Volume.Files.clear();
    }
    Loader2.Serves = c.Loader2Serves;
    Loader.Serves = c.LoaderServes;
    Result r = Read(c.BootPolicy, c.FilePath ? FsFilePath() : FvFilePath());
    EXPECT_EQ(r.Contents, c.Winner) << c.What;
    EXPECT_EQ(Log, c.Log) << c.What;
    if (c.Winner.empty()) {
      // Both started at 77 in Read, so a failed read must set them to 0.
      EXPECT_EQ(r.Size, 0u) << c.What;
      EXPECT_EQ(r.Authentication, 0u) << c.What;
    }
  }
}

// The section read is tried first and passes on the volume's own 0x2. Once HasPe32 is false, the
// same path falls back to the whole file and gives 0x102, also under boot policy.
TEST_F(ReadFileTest, VolumeGivesThePe32SectionElseTheWholeFileWithItsAuthentication) {
  Protocols->Publish(VendorNode(kDevice), {{EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Volume.Protocol}});
  Result r = Read(FALSE, FvFilePath());
  EXPECT_EQ(r.Contents, "pe32 from fv");
  EXPECT_EQ(r.Size, 12u);
  EXPECT_EQ(r.Authentication, 0x2u);

  Volume.Files[kFileName.Data1].HasPe32 = false;
  Log.clear();
  r = Read(TRUE, FvFilePath());
  EXPECT_EQ(r.Contents, "file from fv");
  EXPECT_EQ(r.Authentication, 0x102u);
  EXPECT_EQ(Log, (std::vector<std::string>{"fv:section 16 0", "fv:file"}));

  // A volume path that ends without a firmware-file node names no file, and
  // a firmware-file node too short for its GUID names none either.
  const Bytes noFile[] = {
      Path({VendorNode(kDevice), EndNode()}),
      Path({VendorNode(kDevice), Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP), EndNode()}),
      Path({VendorNode(kDevice), Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Bytes(15, 0xEE)), EndNode()}),
  };
  for (const auto& path : noFile) {
    Log.clear();
    r = Read(FALSE, path);
    EXPECT_EQ(r.Contents, "");
    EXPECT_TRUE(Log.empty()) << "the volume is not asked";
  }
}

TEST_F(ReadFileTest, FileSystemOpensEachNodeBelowThePreviousReadOnly) {
  Protocols->Publish(VendorNode(kDevice), {{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Fs.Protocol}});
  Result r = Read(FALSE, FsFilePath());
  EXPECT_EQ(r.Contents, "from fs");
  // A file system has no authentication value to give, so the 77 set in Read must become 0.
  EXPECT_EQ(r.Authentication, 0u);
  EXPECT_EQ(Fs.Opened, (std::vector<std::u16string>{u"\\EFI", u"a.efi"}));
  EXPECT_EQ(Fs.Modes, (std::vector<UINT64>{EFI_FILE_MODE_READ, EFI_FILE_MODE_READ}));
}

// What matters here is mostly checked inside Read. For the missing file, the root and "\EFI" are
// already open when "b.efi" fails, and both must be closed for OpenFiles to return to 0.
TEST_F(ReadFileTest, FileSystemGivesUpCleanly) {
  Protocols->Publish(VendorNode(kDevice), {{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Fs.Protocol}});
  struct Case {
    const char* What;
    Bytes Path;
    bool FailRead = false;
  };
  const Case cases[] = {
      {"a read that fails", FsFilePath(), true},
      {"a directory", Path({VendorNode(kDevice), FilePathNode(u"\\EFI"), EndNode()})},
      {"the root itself", Path({VendorNode(kDevice), EndNode()})},
      {"a missing file", Path({VendorNode(kDevice), FilePathNode(u"\\EFI"), FilePathNode(u"b.efi"), EndNode()})},
      {"a missing directory", Path({VendorNode(kDevice), FilePathNode(u"\\NONE"), FilePathNode(u"a.efi"),
                                    EndNode()})},
      {"a node that is not a file path",
       Path({VendorNode(kDevice), FilePathNode(u"\\EFI"), VendorNode(kOtherDevice), EndNode()})},
  };
  for (const auto& c : cases) {
    // Set in every round, so the failing read of the first case does not reach the later ones.
    Fs.FailRead = c.FailRead;
    Result r = Read(FALSE, c.Path);
    EXPECT_EQ(r.Contents, "") << c.What;
    EXPECT_EQ(r.Size, 0u) << c.What;
  }
}

TEST_F(ReadFileTest, LoadersGetTheRemainingPathAndTheirPolicy) {
  Protocols->Publish(VendorNode(kDevice), {{EFI_LOAD_FILE2_PROTOCOL_GUID, &Loader2.Protocol}});
  Protocols->Publish(VendorNode(kOtherDevice), {{EFI_LOAD_FILE_PROTOCOL_GUID, &Loader.Protocol}});
  Result r = Read(FALSE, Path({VendorNode(kDevice), FilePathNode(u"x"), EndNode()}));
  EXPECT_EQ(r.Contents, "from lf2");
  // Type 4, subtype 4 is the file-path node, so the device node has been stripped. It appears
  // twice, once for the size query and once for the read.
  EXPECT_EQ(Loader2.Seen, (std::vector<std::string>{"policy 0 node 4/4", "policy 0 node 4/4"}));

  r = Read(TRUE, Path({VendorNode(kOtherDevice), EndNode()}));
  EXPECT_EQ(r.Contents, "from lf");
  // 127/255 is the end node: with nothing after the device, the loader is still asked and gets an
  // empty path.
  EXPECT_EQ(Loader.Seen, (std::vector<std::string>{"policy 1 node 127/255", "policy 1 node 127/255"}));

  // A read that fails after the size query frees its buffer (Read checks).
  Loader.FailRead = true;
  r = Read(TRUE, Path({VendorNode(kOtherDevice), EndNode()}));
  EXPECT_EQ(r.Contents, "");
  // The last allocation is 7 bytes, the length of "from lf", which shows that the read got past
  // the size query before it failed.
  EXPECT_EQ(Pool->Allocations.back().Size, Loader.Contents.size());
}

TEST_F(ReadFileTest, MalformedPathsAndArgumentsReadNothing) {
  PublishAllSources();
  Bytes bad = Path({VendorNode(kDevice), FilePathNode(u"a.efi", false), EndNode()});
  Result r = Read(FALSE, bad);
  EXPECT_EQ(r.Contents, "");
  EXPECT_EQ(r.Size, 0u);
  EXPECT_TRUE(Log.empty()) << "no source sees a malformed path";

  Bytes good = FvFilePath();
  // These calls bypass Read, which always passes valid pointers. With a null path the size still
  // has to go from 5 to 0.
  UINTN size = 5;
  UINT32 authentication = 5;
  EXPECT_EQ(ReadFileByDevicePath(FALSE, nullptr, &size, &authentication), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(ReadFileByDevicePath(FALSE, AsPath(good), nullptr, &authentication), nullptr);
  EXPECT_EQ(ReadFileByDevicePath(FALSE, AsPath(good), &size, nullptr), nullptr);
  // Nothing was logged since Read last cleared Log, so the three calls with a null argument asked
  // no source.
  EXPECT_TRUE(Log.empty());
}

}  // namespace
