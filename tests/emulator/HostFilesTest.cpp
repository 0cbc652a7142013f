// The host services' file access: paths beneath the application's folder
// only, read-only there, and the variable file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/TempDir.h"
#include "platform/host/HostServices.h"
#include "uefi/protocol/SimpleFileSystem.h"

namespace {

// Builds a small folder tree on the real disk, starts the host services with an application inside
// it, and keeps the directory handle that the boot request returns. Tests open paths relative to
// that handle through the services table, then compare the statuses and bytes with what was put on
// disk. The tree must exist before the services start, and the handle is valid only after the boot
// request succeeds.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Root = PrivateTempDir();
    Folder = Root + "app/";
    ASSERT_EQ(mkdir(Folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((Folder + "sub").c_str(), 0700), 0);
    // Each temporary stream closes at the end of its statement, so the contents are on disk before
    // the services start.
    std::ofstream(Folder + "app.efi") << "MZ app";
    std::ofstream(Folder + "sub/data.txt") << "beneath";
    // Sits beside app/, so "..\secret.txt" and the link both lead to a file that exists; their
    // refusal can't be mistaken for a missing file.
    std::ofstream(Root + "secret.txt") << "outside the folder";
    ASSERT_EQ(symlink((Root + "secret.txt").c_str(), (Folder + "link.txt").c_str()), 0);
    hostglue::HostRunSettings settings;
    settings.AppPath = Folder + "app.efi";
    ASSERT_EQ(hostglue::StartHostServices(settings, 0, 0, nullptr, nullptr), "");
    Host = hostglue::HostServicesTable();
    HOST_BOOT_REQUEST request = {};
    ASSERT_EQ(Host->GetBootRequest(&request), EFI_SUCCESS);
    ASSERT_EQ(request.Kind, HostBootApplication);
    Directory = request.AppDirectory;
  }
  void TearDown() override { hostglue::StopHostServices(); }

  EFI_STATUS Open(const char16_t* path, UINT64 mode, HOST_FILE* file) {
    BOOLEAN isDirectory = FALSE;
    return Host->OpenFile(Directory, reinterpret_cast<const CHAR16*>(path), mode, file, &isDirectory);
  }

  std::string Root, Folder;
  HOST_SERVICES_PROTOCOL* Host = nullptr;
  HOST_FILE Directory = 0;
};

TEST_F(HostFiles, FilesBeneathTheFolderReadAndNothingOutsideItOpens) {
  HOST_FILE file = 0;
  ASSERT_EQ(Open(u"\\sub\\data.txt", EFI_FILE_MODE_READ, &file), EFI_SUCCESS);
  char text[16] = {};
  // Capacity going in, bytes read coming out: 16 becomes 7 for "beneath", and the string is built
  // from that count.
  UINTN size = sizeof(text);
  ASSERT_EQ(Host->ReadFile(file, 0, &size, text), EFI_SUCCESS);
  EXPECT_EQ(std::string(text, size), "beneath");
  UINT64 length = 0;
  EXPECT_EQ(Host->FileSize(file, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(Host->CloseFile(file), EFI_SUCCESS);

  struct Case {
    const char16_t* Path;
    const char* Why;
  } refused[] = {
      {u"..\\secret.txt", "a parent component"},
      {u"sub\\..\\..\\secret.txt", "a parent component further in"},
      {u"link.txt", "a symbolic link out of the folder"},
      {u"no-such-file", "a missing file"},
  };
  for (const Case& c : refused) {
    // Fresh for each case, so a handle left by an earlier one can't hide or fake a result.
    HOST_FILE escaped = 0;
    EXPECT_EQ(Open(c.Path, EFI_FILE_MODE_READ, &escaped), EFI_NOT_FOUND) << c.Why;
    EXPECT_EQ(escaped, 0u) << c.Why;
  }
}

TEST_F(HostFiles, TheApplicationsFolderIsReadOnly) {
  HOST_FILE file = 0;
  EXPECT_EQ(Open(u"app.efi", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &file), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(u"new.txt", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, &file),
            EFI_WRITE_PROTECTED);
  // Looks at the disk itself, since a refused status alone would not show that no file was
  // created.
  EXPECT_NE(access((Folder + "new.txt").c_str(), F_OK), 0);
  ASSERT_EQ(Open(u"app.efi", EFI_FILE_MODE_READ, &file), EFI_SUCCESS);
  UINTN size = 2;
  EXPECT_EQ(Host->WriteFile(file, 0, &size, "XX"), EFI_WRITE_PROTECTED);
  // Read back outside the services: a write that got through would show "XX app".
  std::ifstream check(Folder + "app.efi");
  std::string content;
  std::getline(check, content);
  EXPECT_EQ(content, "MZ app");
}

}  // namespace
