// ConnectController and DisconnectController with small fake drivers, and
// the forced disconnects of uninstall and reinstall.
#include <algorithm>

#include "HandleTestSupport.h"
#include "pi/Security2Arch.h"
#include "uefi/protocol/BusSpecificDriverOverride.h"
#include "uefi/protocol/DriverFamilyOverride.h"
#include "uefi/protocol/PlatformDriverOverride.h"

namespace {

// The protocol services take a GUID by address, so each macro value needs a named object to point
// at.
inline EFI_GUID kPlatformOverrideGuid = EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID;
inline EFI_GUID kFamilyOverrideGuid = EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID;
inline EFI_GUID kBusOverrideGuid = EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID;
inline EFI_GUID kSecurity2Guid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;

// Names driver images in order, from a list.
struct ImageList {
  std::vector<EFI_HANDLE> Images;
  // Follows the calling convention of the override protocols: a null `*image` asks for the first
  // image, and the image last returned asks for its successor. With {A, B}, null gives A, A gives
  // B, and B gives EFI_NOT_FOUND, which ends the caller's loop. The images must be distinct: with
  // {A, A}, asking after A gives A again and the loop would not end.
  static EFI_STATUS Next(const std::vector<EFI_HANDLE>& images, EFI_HANDLE* image) {
    if (images.empty()) return EFI_NOT_FOUND;
    if (*image == nullptr) {
      *image = images.front();
      return EFI_SUCCESS;
    }
    // The bound leaves out the last image, which has no successor, and keeps `images[i + 1]` in
    // range. The last image and one that is not in the list therefore both fall through to
    // EFI_NOT_FOUND, with `*image` left as it was.
    for (size_t i = 0; i + 1 < images.size(); ++i) {
      if (images[i] == *image) {
        *image = images[i + 1];
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
};

struct PlatformOverride {
  // Must stay the first member: GetDriver receives a pointer to the protocol and casts it back to
  // the whole struct. The same holds for the other fakes below.
  EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL Protocol{&GetDriver, nullptr, nullptr};
  ImageList List;
  // Ignores the controller handle, so the same list is offered for whichever controller is being
  // connected.
  static EFI_STATUS EFIAPI GetDriver(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* self, EFI_HANDLE, EFI_HANDLE* image) {
    return ImageList::Next(reinterpret_cast<PlatformOverride*>(self)->List.Images, image);
  }
};

// A platform override that, on its first call, installs a new driver: the
// attempt must start over with that driver in the list.
struct InstallingOverride {
  EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL Protocol{&GetDriver, nullptr, nullptr};
  // Has to be set before the first connect, because the first GetDriver call dereferences it
  // without a check.
  FakeDriver* Late = nullptr;
  int Calls = 0;
  static EFI_STATUS EFIAPI GetDriver(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* self, EFI_HANDLE, EFI_HANDLE*) {
    auto* override = reinterpret_cast<InstallingOverride*>(self);
    // The post-increment makes the first call the one that installs; a second install would come
    // from the restarted attempt. Both calls answer EFI_NOT_FOUND, so this override names no image
    // and affects the result just by the installation.
    if (override->Calls++ == 0) override->Late->Install();
    return EFI_NOT_FOUND;
  }
};

struct BusOverride {
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL Protocol{&GetDriver};
  ImageList List;
  static EFI_STATUS EFIAPI GetDriver(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL* self, EFI_HANDLE* image) {
    return ImageList::Next(reinterpret_cast<BusOverride*>(self)->List.Images, image);
  }
};

struct FamilyOverride {
  EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL Protocol{&GetVersion};
  UINT32 Version;
  int Calls = 0;
  // At this call (0: never) it uninstalls itself from Handle, so that
  // passes which would never end run out instead of hanging the test.
  int LastCall = 0;
  EFI_HANDLE Handle = nullptr;
  explicit FamilyOverride(UINT32 version) : Version(version) {}
  static UINT32 EFIAPI GetVersion(EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL* self) {
    auto* family = reinterpret_cast<FamilyOverride*>(self);
    // Calls is at least 1 once incremented, so a LastCall of 0 does not match. The interface
    // passed to the uninstall is `self`, the address under which the override was installed.
    if (++family->Calls == family->LastCall) {
      EXPECT_EQ(UninstallProtocolInterface(family->Handle, &kFamilyOverrideGuid, self), EFI_SUCCESS);
    }
    // Still valid after the uninstall above: that takes the interface off the handle, while the
    // object itself belongs to the test.
    return family->Version;
  }
};

struct Security {
  EFI_SECURITY2_ARCH_PROTOCOL Protocol{&Authenticate};
  EFI_STATUS Answer = EFI_SUCCESS;
  std::vector<UINTN> PathSizes;
  // Records the size of each path it is asked about before giving its answer, so refused requests
  // appear in PathSizes too. The path has to be non-null and closed by an end node, as the walk
  // has no other way to stop.
  static EFI_STATUS EFIAPI Authenticate(const EFI_SECURITY2_ARCH_PROTOCOL* self, const EFI_DEVICE_PATH_PROTOCOL* path,
                                        VOID*, UINTN, BOOLEAN) {
    // The protocol passes `self` as const, but the fake has to append to PathSizes. The Security
    // objects the tests create are not const, so casting it away is allowed.
    auto* security = reinterpret_cast<Security*>(const_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(self));
    UINTN size = 0;
    for (auto* node = reinterpret_cast<const UINT8*>(path);;) {
      auto* header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node);
      // Added before the end test, so the end node's own bytes count: a 20-byte node and a 4-byte
      // end node give 24.
      size += DevicePathNodeLength(header);
      if (IsDevicePathEnd(header)) break;
      node += DevicePathNodeLength(header);
    }
    security->PathSizes.push_back(size);
    return security->Answer;
  }
};

// The Supported calls in the log, in order.
std::vector<std::string> Tried(const std::vector<std::string>& log) {
  std::vector<std::string> tried;
  for (const std::string& entry : log) {
    // ".Supported" is 10 characters long, so "high.Supported" (14) is cut to "high". Start and
    // Stop entries are dropped, which lets a test compare the order of the questions apart from
    // their outcome.
    if (entry.ends_with(".Supported")) tried.push_back(entry.substr(0, entry.size() - 10));
  }
  return tried;
}

class ConnectTest : public HandleTest {
 protected:
  // The returned reference stays valid as more drivers are added: growing the vector moves the
  // owning pointers and not the drivers. With `install` false the driver is created without being
  // published, for a test that installs it later.
  FakeDriver& Driver(const std::string& name, UINT32 version, bool install = true, EFI_HANDLE image = nullptr) {
    Drivers.push_back(std::make_unique<FakeDriver>(name, version, &Log));
    if (install) Drivers.back()->Install(image);
    return *Drivers.back();
  }
  // Each call makes a new handle, but with the same interface pointer, Iface(10). Uninstall and
  // reinstall calls have to name that pointer as well as the GUID.
  EFI_HANDLE Device() { return NewHandle(kDeviceGuid, Iface(10)); }
  // Declared before Drivers, which are given its address: members are destroyed in reverse order,
  // so the log outlives the drivers.
  std::vector<std::string> Log;
  std::vector<std::unique_ptr<FakeDriver>> Drivers;
};

// The lower version is installed first, so installation order alone would give the opposite
// result.
TEST_F(ConnectTest, HigherVersionIsTriedFirst) {
  auto& low = Driver("low", 0x10);
  Driver("high", 0x20);
  low.Supports = true;
  EFI_HANDLE device = Device();
  ASSERT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Tried(Log), (std::vector<std::string>{"high", "low"}));
  // high took the device by driver; low was still tried and refused.
  EXPECT_EQ(Drivers[1]->StartedOn, std::vector<EFI_HANDLE>{device});
  EXPECT_TRUE(low.StartedOn.empty());
}

TEST_F(ConnectTest, TailSortIsTheSelectionSortWithItsSwap) {
  // A braced list is evaluated left to right, so the drivers are installed as A, C, B. Choosing B
  // for the first place swaps it with A and gives B, C, A; C and A have equal versions and stay
  // put. A stable sort would give B, A, C, so the expected order pins the swap itself.
  for (auto* d : {&Driver("A", 1), &Driver("C", 1), &Driver("B", 2)}) d->Supports = false;
  EFI_HANDLE device = Device();
  EXPECT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(Tried(Log), (std::vector<std::string>{"B", "C", "A"}));
}

TEST_F(ConnectTest, ContextDriversComeBeforeTheSortedTail) {
  auto& context = Driver("context", 1);
  context.Supports = false;
  Driver("high", 9).Supports = false;
  EFI_HANDLE device = Device();
  // The list of driver handles ends at a null entry. By version alone, 9 would come before 1, so
  // the expected order shows that the caller's list takes precedence.
  EFI_HANDLE list[] = {context.Handle(), nullptr};
  EXPECT_EQ(ConnectController(device, list, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(Tried(Log), (std::vector<std::string>{"context", "high"}));
}

TEST_F(ConnectTest, OverridesComeInTheirOrderBeforeTheTail) {
  // Given the highest binding version of all, yet expected last: the version decides the order
  // within the tail and does not lift a driver above an override.
  auto& tail = Driver("tail", 100);
  auto& bus = Driver("bus", 1);
  auto& famLow = Driver("famLow", 1);
  auto& famHigh = Driver("famHigh", 1);
  auto& famTie = Driver("famTie", 1);
  // One image with two binding handles, named by the platform.
  auto& plat1 = Driver("plat1", 1);
  // Passing plat1's handle as the image ties both bindings to one image. The platform list names
  // that image once, and both drivers are expected in its place.
  auto& plat2 = Driver("plat2", 1, true, plat1.Handle());
  // With every driver refusing, nobody takes the device, so the log shows the complete order and
  // the connect ends in EFI_NOT_FOUND.
  for (auto& d : Drivers) d->Supports = false;
  // These versions rank the family drivers, whose binding versions are all 1: 7 comes first, and
  // the two 3s keep the order in which they were installed, famLow before famTie.
  FamilyOverride low(3), high(7), tie(3);
  EFI_HANDLE h = famLow.Handle();
  ASSERT_EQ(InstallProtocolInterface(&h, &kFamilyOverrideGuid, EFI_NATIVE_INTERFACE, &low), EFI_SUCCESS);
  h = famHigh.Handle();
  ASSERT_EQ(InstallProtocolInterface(&h, &kFamilyOverrideGuid, EFI_NATIVE_INTERFACE, &high), EFI_SUCCESS);
  h = famTie.Handle();
  ASSERT_EQ(InstallProtocolInterface(&h, &kFamilyOverrideGuid, EFI_NATIVE_INTERFACE, &tie), EFI_SUCCESS);
  PlatformOverride platform;
  platform.List.Images = {plat1.Handle()};
  NewHandle(kPlatformOverrideGuid, &platform.Protocol);
  BusOverride busOverride;
  busOverride.List.Images = {bus.Handle()};
  EFI_HANDLE device = Device();
  // The bus override goes on the controller itself, since it speaks for that one device; the
  // platform override sits on a handle of its own.
  ASSERT_EQ(InstallProtocolInterface(&device, &kBusOverrideGuid, EFI_NATIVE_INTERFACE, &busOverride.Protocol),
            EFI_SUCCESS);
  EXPECT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(Tried(Log), (std::vector<std::string>{"plat1", "plat2", "famHigh", "famLow", "famTie", "bus", "tail"}));
  (void)tail;
  (void)plat2;
}

TEST_F(ConnectTest, FamilyOverrideWhoseBindingIsAlreadyPlacedEndsItsPasses) {
  auto& driver = Driver("driver", 1);
  driver.Supports = false;
  // The same binding published again on a handle that also carries a family
  // override; the caller's list has placed it already.
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(InstallProtocolInterface(&second, &kDriverBindingGuid, EFI_NATIVE_INTERFACE, &driver.Binding), EFI_SUCCESS);
  FamilyOverride family(1);
  family.Handle = second;
  // Passes that kept finding this override would reach the tenth call, where it uninstalls itself.
  // The test then fails on the call count below instead of hanging.
  family.LastCall = 10;
  ASSERT_EQ(InstallProtocolInterface(&second, &kFamilyOverrideGuid, EFI_NATIVE_INTERFACE, &family.Protocol),
            EFI_SUCCESS);
  EFI_HANDLE device = Device();
  EFI_HANDLE list[] = {driver.Handle(), nullptr};
  EXPECT_EQ(ConnectController(device, list, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(family.Calls, 1) << "one pass places it, the next finds no family driver";
  EXPECT_EQ(Tried(Log), std::vector<std::string>{"driver"});
}

TEST_F(ConnectTest, DriverArrivingDuringTheAttemptRestartsIt) {
  Driver("early", 1).Supports = false;
  // Created but not installed; the override publishes it during the first attempt. Its version 2
  // puts it ahead of "early" once the attempt restarts.
  auto& late = Driver("late", 2, false);
  InstallingOverride platform;
  platform.Late = &late;
  NewHandle(kPlatformOverrideGuid, &platform.Protocol);
  EFI_HANDLE device = Device();
  ASSERT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(platform.Calls, 2) << "one attempt abandoned, one complete";
  EXPECT_EQ(Tried(Log), (std::vector<std::string>{"late", "early"})) << "nothing was tried in the abandoned attempt";
  EXPECT_EQ(late.StartedOn, std::vector<EFI_HANDLE>{device});
}

TEST_F(ConnectTest, FailedStartIsNotRetriedAndEndNodeRemainderCountsAsSuccess) {
  auto& failing = Driver("failing", 5);
  failing.StartResult = EFI_DEVICE_ERROR;
  EFI_HANDLE device = Device();
  EXPECT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // One Supported and one Start: a driver whose Start failed is not asked again in the same
  // connect.
  EXPECT_EQ(Log, (std::vector<std::string>{"failing.Supported", "failing.Start"}));
  EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  // The same failed start, but a remaining path that is just an end node turns the result into
  // success.
  EXPECT_EQ(ConnectController(device, nullptr, &end, FALSE), EFI_SUCCESS);
}

TEST_F(ConnectTest, NoSuitableDriverAndBadControllers) {
  EFI_HANDLE device = Device();
  EXPECT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_NOT_FOUND) << "no driver binding at all";
  EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EXPECT_EQ(ConnectController(device, nullptr, &end, FALSE), EFI_NOT_FOUND) << "no binding: the end node is moot";
  Driver("picky", 1).Supports = false;
  // The end node counts as success once a driver binding exists, even though that driver declines
  // the device.
  EXPECT_EQ(ConnectController(device, nullptr, &end, FALSE), EFI_SUCCESS);
  HandleRecord foreign{};
  EXPECT_EQ(ConnectController(&foreign, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConnectController(nullptr, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
  // The node claims a length of 2, less than its own 4-byte header. The connect is expected to
  // report this as EFI_OUT_OF_RESOURCES, not as an invalid parameter.
  EFI_DEVICE_PATH_PROTOCOL malformed = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, {2, 0}};
  EXPECT_EQ(ConnectController(device, nullptr, &malformed, FALSE), EFI_OUT_OF_RESOURCES);
}

TEST_F(ConnectTest, RecursiveConnectReachesTheChildrenAfterTheParent) {
  auto& bus = Driver("bus", 2);
  bus.ChildrenToCreate = 2;
  auto& leaf = Driver("leaf", 1);
  leaf.Supports = false;  // says no; the log shows it was asked for each child
  EFI_HANDLE device = Device();
  ASSERT_EQ(ConnectController(device, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_EQ(bus.Children.size(), 2u);
  // Parent: bus, then leaf; each child (no kDeviceGuid, so bus refuses): bus, leaf.
  EXPECT_EQ(Tried(Log), (std::vector<std::string>{"bus", "leaf", "bus", "leaf", "bus", "leaf"}));
  EXPECT_EQ(Log[1], "bus.Start");
}

TEST_F(ConnectTest, SecurityRefusalStopsTheConnect) {
  Driver("driver", 1);
  Security security;
  security.Answer = EFI_SECURITY_VIOLATION;
  NewHandle(kSecurity2Guid, &security.Protocol);
  std::vector<UINT8> path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  // Fills the vendor node up to its declared 20 bytes: 4 of header and 16 of GUID. The end node
  // then brings the path to 24 bytes.
  path.resize(20);
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EFI_HANDLE device = Device();
  ASSERT_EQ(InstallProtocolInterface(&device, &kDevicePathGuid, EFI_NATIVE_INTERFACE, path.data()), EFI_SUCCESS);
  EXPECT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Log.empty()) << "no driver was asked";
  // With a remaining path (not recursive) the authorised path is the join.
  std::vector<UINT8> remaining = path;
  security.Answer = EFI_SUCCESS;
  EXPECT_EQ(ConnectController(device, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(remaining.data()), FALSE),
            EFI_SUCCESS);
  // Recursive, the controller's own path is what is authorised (the driver
  // holds the device by now, so nothing more starts).
  EXPECT_EQ(ConnectController(device, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(remaining.data()), TRUE),
            EFI_NOT_FOUND);
  // The first 24 is the refused call. The join drops the first path's end node: 20 + 20 + 4 = 44.
  // The recursive call passes the controller's own 24 bytes again.
  EXPECT_EQ(security.PathSizes, (std::vector<UINTN>{24, 44, 24}));
}

TEST_F(ConnectTest, DisconnectOfUnmanagedOrForeignDriver) {
  EFI_HANDLE device = Device();
  EXPECT_EQ(DisconnectController(device, nullptr, nullptr), EFI_SUCCESS) << "nobody manages it";
  auto& driver = Driver("driver", 1);
  auto& other = Driver("other", 1);
  other.Supports = false;
  ASSERT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The status tells the cases apart: a real driver that does not manage the device gives
  // EFI_NOT_FOUND, while a handle without a driver binding is EFI_INVALID_PARAMETER.
  EXPECT_EQ(DisconnectController(device, other.Handle(), nullptr), EFI_NOT_FOUND);
  EFI_HANDLE notADriver = NewHandle(kGuidA, Iface(1));
  EXPECT_EQ(DisconnectController(device, notADriver, nullptr), EFI_INVALID_PARAMETER);
  HandleRecord foreign{};
  EXPECT_EQ(DisconnectController(&foreign, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DisconnectController(device, nullptr, &foreign), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DisconnectController(device, driver.Handle(), notADriver), EFI_NOT_FOUND) << "not the driver's child";
  driver.StopResult = EFI_DEVICE_ERROR;
  EXPECT_EQ(DisconnectController(device, nullptr, nullptr), EFI_NOT_FOUND) << "every Stop failed";
  driver.StopResult = EFI_SUCCESS;
  ASSERT_EQ(DisconnectController(device, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(driver.StartedOn.empty());
}

TEST_F(ConnectTest, DisconnectOfOneChildStopsTheParentOnlyWithTheLastChild) {
  auto& bus = Driver("bus", 1);
  bus.ChildrenToCreate = 2;
  EFI_HANDLE device = Device();
  ASSERT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(bus.Children.size(), 2u);
  EFI_HANDLE first = bus.Children[0];
  EFI_HANDLE second = bus.Children[1];
  ASSERT_EQ(DisconnectController(device, nullptr, first), EFI_SUCCESS);
  // Stop was called once, for the first child alone, so the bus driver still holds the device.
  EXPECT_EQ(bus.StopCalls, (std::vector<std::vector<EFI_HANDLE>>{{first}}));
  EXPECT_EQ(bus.StartedOn, std::vector<EFI_HANDLE>{device});
  ASSERT_EQ(DisconnectController(device, nullptr, second), EFI_SUCCESS);
  // Taking the last child leads to two more calls: one for that child, then one with an empty list
  // that releases the controller itself.
  EXPECT_EQ(bus.StopCalls, (std::vector<std::vector<EFI_HANDLE>>{{first}, {second}, {}}));
  EXPECT_TRUE(bus.StartedOn.empty());
  EXPECT_EQ(DisconnectController(device, bus.Handle(), nullptr), EFI_NOT_FOUND) << "no longer managing";
}

TEST_F(ConnectTest, DisconnectStopsAllChildrenThenTheController) {
  auto& bus = Driver("bus", 1);
  bus.ChildrenToCreate = 3;
  EFI_HANDLE device = Device();
  ASSERT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // A copy, so the expected handles stay whatever stopping does to the driver's own list.
  auto children = bus.Children;
  Log.clear();
  ASSERT_EQ(DisconnectController(device, nullptr, nullptr), EFI_SUCCESS);
  // The number after Stop is the count of children passed: all three in one call, then none for
  // the controller.
  EXPECT_EQ(Log, (std::vector<std::string>{"bus.Stop3", "bus.Stop0"}));
  EXPECT_EQ(bus.StopCalls.front(), children);
  for (EFI_HANDLE child : children) EXPECT_EQ(CheckHandle(child), EFI_INVALID_PARAMETER);
}

TEST_F(ConnectTest, UninstallForcesTheDriverOffOrIsDeniedWhenItRefuses) {
  auto& driver = Driver("driver", 1);
  EFI_HANDLE device = Device();
  // The second interface keeps the handle alive once the device interface is gone, so the last
  // lookup answers EFI_UNSUPPORTED and not EFI_INVALID_PARAMETER.
  EFI_HANDLE keep = device;
  ASSERT_EQ(InstallProtocolInterface(&keep, &kGuidA, EFI_NATIVE_INTERFACE, Iface(1)), EFI_SUCCESS);
  ASSERT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_SUCCESS);
  driver.StopResult = EFI_DEVICE_ERROR;
  Log.clear();
  EXPECT_EQ(UninstallProtocolInterface(device, &kDeviceGuid, Iface(10)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Log, (std::vector<std::string>{"driver.Stop0", "driver.Supported", "driver.Start"}))
      << "stop refused, then the reconnect tries again (and the driver finds it holds the device)";
  EXPECT_EQ(driver.StartedOn, std::vector<EFI_HANDLE>{device});
  driver.StopResult = EFI_SUCCESS;
  ASSERT_EQ(UninstallProtocolInterface(device, &kDeviceGuid, Iface(10)), EFI_SUCCESS);
  EXPECT_TRUE(driver.StartedOn.empty());
  VOID* found = nullptr;
  EXPECT_EQ(HandleProtocol(device, &kDeviceGuid, &found), EFI_UNSUPPORTED);
}

TEST_F(ConnectTest, ChildOrExclusiveOpenWithoutDriverDeniesUninstallAndReinstall) {
  EFI_HANDLE agent = NewHandle(kGuidB, Iface(2));
  EFI_HANDLE child = NewHandle(kChildGuid, Iface(3));
  struct Case {
    const char* What;
    EFI_HANDLE Controller;
    UINT32 Attributes;
  } cases[] = {
      {"child open", child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER},
      {"exclusive open", nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE},
  };
  for (const Case& c : cases) {
    EFI_HANDLE device = Device();
    VOID* found = nullptr;
    ASSERT_EQ(OpenProtocol(device, &kDeviceGuid, &found, agent, c.Controller, c.Attributes), EFI_SUCCESS) << c.What;
    // Adds a by-handle open beside the one under test. The refused removals may drop this one,
    // which is why a single open is expected afterwards.
    ASSERT_EQ(HandleProtocol(device, &kDeviceGuid, &found), EFI_SUCCESS);
    EXPECT_EQ(UninstallProtocolInterface(device, &kDeviceGuid, Iface(10)), EFI_ACCESS_DENIED) << c.What;
    EXPECT_EQ(ReinstallProtocolInterface(device, &kDeviceGuid, Iface(10), Iface(11)), EFI_ACCESS_DENIED) << c.What;
    auto opens = Opens(device, kDeviceGuid);
    ASSERT_EQ(opens.size(), 1u) << c.What << ": the by-handle open went, the other stays";
    EXPECT_EQ(opens[0].Attributes, c.Attributes) << c.What;
    ASSERT_EQ(OpenProtocol(device, &kDeviceGuid, &found, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
    EXPECT_EQ(found, Iface(10)) << c.What << ": the interface is untouched";
  }
}

// Every way of taking an interface from its driver, on the device interface.
struct Removal {
  const char* What;
  std::function<EFI_STATUS(EFI_HANDLE device, EFI_HANDLE agent)> Remove;
};
// The order matters: the expected statuses in StopThatRemovesTheInterfaceItselfEndsTheRemoval are
// matched to these entries by index.
const Removal kRemovals[] = {
    {"uninstall",
     [](EFI_HANDLE device, EFI_HANDLE) { return UninstallProtocolInterface(device, &kDeviceGuid, Iface(10)); }},
    {"reinstall", [](EFI_HANDLE device,
                     EFI_HANDLE) { return ReinstallProtocolInterface(device, &kDeviceGuid, Iface(10), Iface(11)); }},
    {"exclusive open",
     [](EFI_HANDLE device, EFI_HANDLE agent) {
       // Starts as a non-null pointer, so the null check below proves that the failing open
       // cleared it.
       VOID* found = Iface(9);
       EFI_STATUS status = OpenProtocol(device, &kDeviceGuid, &found, agent, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE);
       if (status == EFI_UNSUPPORTED) EXPECT_EQ(found, nullptr);
       return status;
     }},
};

TEST_F(ConnectTest, DriverKeepingTheDeviceAfterAReportedStopCountsAsRefusing) {
  auto& driver = Driver("driver", 1);
  EFI_HANDLE device = Device();
  EFI_HANDLE agent = NewHandle(kGuidB, Iface(2));
  ASSERT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_SUCCESS);
  for (const Removal& removal : kRemovals) {
    // It gives in at the fourth stop, which a removal asking again would reach.
    driver.StopsKeepingTheDevice = 3;
    Log.clear();
    EXPECT_EQ(removal.Remove(device, agent), EFI_ACCESS_DENIED) << removal.What;
    // Exactly one Stop per removal: the driver's word is checked against what it still holds, and
    // a driver that kept the device is not asked a second time.
    EXPECT_EQ(std::count(Log.begin(), Log.end(), "driver.Stop0"), 1) << removal.What;
    EXPECT_EQ(driver.StartedOn, std::vector<EFI_HANDLE>{device}) << removal.What;
  }
  driver.StopsKeepingTheDevice = 0;
}

TEST_F(ConnectTest, StopThatRemovesTheInterfaceItselfEndsTheRemoval) {
  auto& driver = Driver("driver", 1);
  EFI_HANDLE agent = NewHandle(kGuidB, Iface(2));
  driver.AfterStop = [](EFI_HANDLE controller) {
    EXPECT_EQ(UninstallProtocolInterface(controller, &kDeviceGuid, Iface(10)), EFI_SUCCESS);
  };
  // In the order of kRemovals. Uninstall and reinstall no longer find the interface they were to
  // change; the exclusive open finds a handle without that protocol.
  const EFI_STATUS expected[] = {EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_UNSUPPORTED};
  for (size_t i = 0; i < std::size(kRemovals); ++i) {
    EFI_HANDLE device = Device();
    EFI_HANDLE same = device;  // a second interface keeps the handle alive
    ASSERT_EQ(InstallProtocolInterface(&same, &kGuidA, EFI_NATIVE_INTERFACE, Iface(1)), EFI_SUCCESS);
    ASSERT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_SUCCESS);
    EXPECT_EQ(kRemovals[i].Remove(device, agent), expected[i]) << kRemovals[i].What;
    VOID* found = nullptr;
    EXPECT_EQ(HandleProtocol(device, &kDeviceGuid, &found), EFI_UNSUPPORTED) << kRemovals[i].What;
  }
}

// The first pair's removal stops the driver, whose Stop removes the second
// pair itself: the handle empties early, yet the failed call must put the
// first pair back on the same, still valid handle.
TEST_F(ConnectTest, UninstallMultipleWhoseStopRemovesALaterPairKeepsTheHandle) {
  auto& driver = Driver("driver", 1);
  EFI_HANDLE device = Device();
  EFI_HANDLE same = device;
  ASSERT_EQ(InstallProtocolInterface(&same, &kGuidA, EFI_NATIVE_INTERFACE, Iface(1)), EFI_SUCCESS);
  ASSERT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_SUCCESS);
  driver.AfterStop = [](EFI_HANDLE controller) {
    EXPECT_EQ(UninstallProtocolInterface(controller, &kGuidA, Iface(1)), EFI_SUCCESS);
  };
  EXPECT_EQ(BootServices->UninstallMultipleProtocolInterfaces(device, &kDeviceGuid, Iface(10), &kGuidA, Iface(1),
                                                              nullptr),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(CheckHandle(device), EFI_SUCCESS) << "the handle must survive the rollback";
  VOID* found = nullptr;
  EXPECT_EQ(HandleProtocol(device, &kDeviceGuid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(10));
  EXPECT_EQ(HandleProtocol(device, &kGuidA, &found), EFI_UNSUPPORTED) << "the driver removed A itself";
  std::vector<EFI_HANDLE> handles = AllHandleList();
  // Listed once: the rollback neither lost the handle nor entered it a second time.
  EXPECT_EQ(std::count(handles.begin(), handles.end(), device), 1);
}

TEST_F(ConnectTest, ReinstallReconnectsTheDriver) {
  auto& driver = Driver("driver", 1);
  EFI_HANDLE device = Device();
  ASSERT_EQ(ConnectController(device, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Log.clear();
  ASSERT_EQ(ReinstallProtocolInterface(device, &kDeviceGuid, Iface(10), Iface(11)), EFI_SUCCESS);
  // The old interface is released before the driver is offered the new one.
  EXPECT_EQ(Log, (std::vector<std::string>{"driver.Stop0", "driver.Supported", "driver.Start"}));
  EXPECT_EQ(driver.StartedOn, std::vector<EFI_HANDLE>{device});
}

TEST_F(ConnectTest, ChangedHandlesAreConnectedAfterTheKey) {
  auto& driver = Driver("driver", 1);
  EFI_HANDLE before = Device();
  // Taken between the two devices, so just the second counts as changed. The driver would accept
  // both, so a connect that ignored the key would show up in StartedOn.
  UINT64 key = HandleChangeCounter;
  EFI_HANDLE after = Device();
  ConnectChangedHandles(key);
  EXPECT_EQ(driver.StartedOn, std::vector<EFI_HANDLE>{after});
  (void)before;
}

}  // namespace
