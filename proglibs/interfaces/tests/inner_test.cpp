// Inner<T> and the operation guard, the thread discipline every class of the module relies on.
#include "active_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "fatal_report.h"
#include "worker_fixture.h"

namespace kiv::testing {
namespace {

using kiv::iface::ao::Inner;
using ::testing::IsEmpty;

// The plain members have no initialisers, so their first values depend wholly on how Inner
// constructs the struct; the pointer gives destruction something to release.
struct Probe {
  struct InnerData {
    static constexpr const char* qualifiedName = "kiv::testing::Probe::InnerData";
    bool flag;
    int count;
    std::shared_ptr<int> reference;
    std::vector<int> list;
  };
};

// Data of this test's own that does not name itself.
struct Unnamed {
  int count;
};

static_assert(kiv::iface::ao::detail::HasQualifiedName<Probe::InnerData>::value);
static_assert(!kiv::iface::ao::detail::HasQualifiedName<Unnamed>::value);

using InnerTest = WorkerFixture;

TEST(InnerNameTest, DataThatNamesItselfIsReportedUnderItsNameAnyOtherUnderAFixedOne) {
  EXPECT_EQ(Inner<Probe::InnerData>::reportedName(),
            "kiv::iface::ao::Inner<struct kiv::testing::Probe::InnerData>::get");
  EXPECT_EQ(Inner<Unnamed>::reportedName(), "kiv::iface::ao::Inner<T>::get");
  // A non-class type has no members to look up, so the trait's specialisation drops out and the
  // fixed name is used.
  EXPECT_EQ(Inner<int>::reportedName(), "kiv::iface::ao::Inner<T>::get");
}

TEST_F(InnerTest, DataThatDoesNotNameItselfIsHeldLikeAnyOther) {
  Inner<Unnamed> inner(activeObject);
  // Inner starts count at 0, so the first task yields 1; the second yields 2 because the data
  // outlives a task.
  EXPECT_EQ(onWorker([&] { return ++inner.get().count; }), 1);
  EXPECT_EQ(onWorker([&] { return ++inner.get().count; }), 2);
}

TEST_F(InnerTest, OnTheWorkerGetReturnsTheSameDataEveryCall) {
  Inner<Probe::InnerData> inner(activeObject);
  onWorker([&] {
    Probe::InnerData& first = inner.get();
    first.count = 41;
    // 41 becomes 42 only if this second get() refers to the same object as the first, and a later
    // task must still read 42.
    ++inner.get().count;
    EXPECT_EQ(&inner.get(), &first);
  });
  EXPECT_EQ(onWorker([&] { return inner.get().count; }), 42);
}

TEST_F(InnerTest, NewDataIsValueInitialised) {
  // Build the holder over garbage so that default- instead of value-initialisation shows.
  alignas(Inner<Probe::InnerData>) unsigned char storage[sizeof(Inner<Probe::InnerData>)];
  // Without value-initialisation, flag and count would keep these 0xA5 bytes, while the pointer
  // and vector have constructors that empty them either way.
  std::memset(storage, 0xA5, sizeof storage);
  auto* inner = new (storage) Inner<Probe::InnerData>(activeObject);
  onWorker([&] {
    const Probe::InnerData& data = inner->get();
    EXPECT_FALSE(data.flag);
    EXPECT_EQ(data.count, 0);
    EXPECT_EQ(data.reference, nullptr);
    EXPECT_THAT(data.list, IsEmpty());
  });
  // Placement new leaves destruction to the caller; without this call the holder's active-object
  // reference would never be released.
  inner->~Inner();
}

TEST_F(InnerTest, DestroyingAHolderOffTheWorkerReportsNothing) {
  RecordCapture capture;
  auto inner = std::make_unique<Inner<Probe::InnerData>>(activeObject);
  onWorker([&] { inner->get().reference = std::make_shared<int>(1); });
  // Runs the destructor on the test's thread while reference still owns an int; destruction does
  // not go through get(), so no thread check fires.
  inner.reset();
  EXPECT_THAT(capture.records(), IsEmpty());
}

TEST_F(InnerTest, TheGuardLetsTheWorkerThrough) {
  EXPECT_NO_FATAL_FAILURE(
      onWorker([&] { KIV_AO_REQUIRE_AO_THREAD(activeObject, "kiv::testing::Probe::operate"); }));
}

using InnerDeathTest = InnerTest;

TEST_F(InnerDeathTest, GetOffTheWorkerIsFatalUnderTheInstanceName) {
  Inner<Probe::InnerData> inner(activeObject);
  EXPECT_DEATH(inner.get(),
               IsFatalReport(innerFatal("kiv::testing::Probe::InnerData", kIllegalAccess)));
}

TEST_F(InnerDeathTest, GetWithoutAnActiveObjectIsFatal) {
  // Construction accepts null and only get() fails. Its null test comes before isAoThread(), which
  // would otherwise be called through an empty pointer.
  Inner<Probe::InnerData> inner(nullptr);
  // Reported from the check in the interface header.
  EXPECT_DEATH(inner.get(),
               IsFatalReport(innerFatal("kiv::testing::Probe::InnerData", kNotAssociated)));
}

TEST_F(InnerDeathTest, DataThatDoesNotNameItselfIsReportedUnderTheFixedName) {
  const std::string fixedName = "kiv::iface::ao::Inner<T>::get";
  Inner<Unnamed> offTheWorker(activeObject);
  EXPECT_DEATH(offTheWorker.get(),
               IsFatalReport("TARV", "interfaces/ao/active_object.h", fixedName, kIllegalAccess));
  Inner<Unnamed> unbound(nullptr);
  EXPECT_DEATH(unbound.get(),
               IsFatalReport("TARV", "interfaces/ao/active_object.h", fixedName, kNotAssociated));
}

// The macro expands __FILE__ where it is written, so the report names this test file, whereas
// get() reports the header that defines it.
TEST_F(InnerDeathTest, TheGuardReportsUnderTheOperationsOwnName) {
  EXPECT_DEATH(
      KIV_AO_REQUIRE_AO_THREAD(activeObject, "kiv::testing::Probe::operate"),
      IsFatalReport("TARV", "inner_test.cpp", "kiv::testing::Probe::operate", kMustBeScheduled));
}

}  // namespace
}  // namespace kiv::testing
