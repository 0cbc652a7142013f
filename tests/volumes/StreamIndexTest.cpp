// The index of open section streams: handles are checked by address among
// thousands of open streams, through a random sequence of opens and closes
// (closing shifts entries back in the table), with the consistency check
// after every step.
#include <random>
#include <set>

#include "VolumeTestSupport.h"

namespace {

using namespace voltest;

class StreamIndexTest : public FoundationTest {};

TEST_F(StreamIndexTest, HandlesStayValidExactlyWhileTheirStreamIsOpen) {
  // One raw section "abcd".
  static UINT8 section[8] = {8, 0, 0, EFI_SECTION_RAW, 'a', 'b', 'c', 'd'};
  std::mt19937 random(12);
  std::set<UINT64> open;
  std::vector<UINT64> closed;
  for (int step = 0; step < 4000; ++step) {
    bool opening = open.empty() || (open.size() < 1500 && random() % 3 != 0);
    if (opening) {
      UINT64 handle = 0;
      ASSERT_EQ(OpenStream(sizeof(section), section, FALSE, 0, &handle), EFI_SUCCESS);
      EXPECT_TRUE(open.insert(handle).second);
    } else {
      auto victim = open.begin();
      std::advance(victim, random() % open.size());
      ASSERT_EQ(CloseStream(*victim, FALSE), EFI_SUCCESS);
      closed.push_back(*victim);
      open.erase(victim);
    }
    const char* fault = CheckSectionStreams();
    ASSERT_EQ(fault, nullptr) << fault << " at step " << step;
  }
  EFI_SECTION_TYPE raw = EFI_SECTION_RAW;
  for (UINT64 handle : open) {
    VOID* buffer = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    ASSERT_EQ(ReadStreamSection(handle, &raw, 0, &buffer, &size, &authentication, FALSE), EFI_SUCCESS);
    EXPECT_EQ(size, 4u);
    (void)FreePool(buffer);
  }
  for (UINT64 handle : closed) {
    if (open.count(handle) != 0) continue;  // the record's memory went to a newer stream
    VOID* buffer = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    EXPECT_EQ(ReadStreamSection(handle, &raw, 0, &buffer, &size, &authentication, FALSE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(CloseStream(handle, FALSE), EFI_INVALID_PARAMETER);
  }
  for (UINT64 handle : open) ASSERT_EQ(CloseStream(handle, FALSE), EFI_SUCCESS);
  EXPECT_EQ(CheckSectionStreams(), nullptr);
}

}  // namespace
