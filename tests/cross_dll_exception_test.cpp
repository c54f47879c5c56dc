// Exceptions and std::string crossing our library boundaries, as they do in the module: thrown
// in one binary, caught by type in another. On Windows this holds only when every binary shares
// one C++ runtime (libgcc's unwinder and libstdc++'s type identities as DLLs); with a private
// copy in any of them the first crossing exception aborts the process or misses its handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "active_object.h"
#include "lifecycle.h"
#include "module_library.h"
#include "qel2_module.h"
#include "tarv_testing.h"

namespace {

using ::testing::HasSubstr;

struct Unowned : std::enable_shared_from_this<Unowned> {};

// Runs `task` on a fresh active object, then a marker task, and answers what the worker wrote
// to standard error meanwhile. The marker proves the worker survived the first task.
std::string stderrOfTaskOnWorker(const std::function<void()>& task) {
  auto activeObject =
      kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("CROSS_DLL");
  auto markerRan = std::make_shared<kiv::testing::Latch>();
  ::testing::internal::CaptureStderr();
  activeObject->post(task);
  activeObject->post([markerRan] { markerRan->open(); });
  const bool survived = markerRan->wait();
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(survived) << "the worker did not run the task after the throwing one";
  return written;
}

// Thrown by this program's task, caught by type inside ao.ActiveObject, which reads what().
TEST(CrossDllException, TaskExceptionIsCaughtByTypeInTheActiveObjectLibrary) {
  const std::string written =
      stderrOfTaskOnWorker([] { throw std::runtime_error("thrown by a task of the test"); });
  EXPECT_THAT(written, HasSubstr("thrown by a task of the test"));
}

// std::bad_weak_ptr as the module meets it (shared_from_this of an object nobody owns): raised
// inside the C++ runtime, unwound through this program's task, caught in ao.ActiveObject.
TEST(CrossDllException, BadWeakPtrFromTheRuntimeCrossesTaskAndLibrary) {
  const std::string written = stderrOfTaskOnWorker([] {
    Unowned unowned;
    (void)unowned.shared_from_this();
  });
  EXPECT_THAT(written, HasSubstr("bad_weak_ptr"));
}

TEST(CrossDllException, BadWeakPtrFromTheRuntimeIsCaughtHere) {
  Unowned unowned;
  EXPECT_THROW((void)unowned.shared_from_this(), std::bad_weak_ptr);
}

// Thrown inside qel2.client with a message built there, caught here by its exact type.
TEST(CrossDllException, FrameworkExceptionsArriveWithTypeAndMessage) {
  const std::string missing = "no-such-module-library-here";
  try {
    kiv::iface::qel2::ModuleLibrary library(missing);
    FAIL() << "loading " << missing << " did not throw";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr(missing));
  }

  struct NotRegistered : kiv::iface::qel2::IModule {
    void initModule() override {}
    void infraRegisterModule() override {}
    void registerModule() override {}
    void connectModule() override {}
    void recoverInternalModule() override {}
    void recoverSynchronizeModule() override {}
    void recoverCleanupModule() override {}
    void startupExternalModule() override {}
    void prepareModule() override {}
    void startModule() override {}
    void stopModule() override {}
    void infraStopModule() override {}
    void disconnectModule() override {}
    void terminateModule() override {}
  } stranger;
  EXPECT_THROW(kiv::iface::qel2::confirmationCount(stranger, kiv::iface::qel2::Step::Init),
               std::invalid_argument);
}

}  // namespace
