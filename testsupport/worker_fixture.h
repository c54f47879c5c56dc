// Fixture for tests of classes that live on an active object's worker thread.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <memory>
#include <type_traits>

#include "active_object.h"
#include "tarv_testing.h"

namespace kiv::testing {

// Runs `work` on `activeObject`'s worker and waits for it; an exception it throws is rethrown
// here. Stops the test program if the worker does not run it within kHangDeadline.
template <typename Work>
auto runOnWorker(kiv::iface::ao::IActiveObject& activeObject, Work work) -> decltype(work()) {
  using Result = decltype(work());
  auto promise = std::make_shared<std::promise<Result>>();
  std::future<Result> result = promise->get_future();
  activeObject.post([promise, work]() mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
        promise->set_value();
      } else {
        promise->set_value(work());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (result.wait_for(kHangDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the worker did not run the task in time";
    std::terminate();
  }
  return result.get();
}

// Waits until every task posted to `activeObject` before this call has run.
inline void flushWorker(kiv::iface::ao::IActiveObject& activeObject) {
  runOnWorker(activeObject, [] {});
}

class WorkerFixture : public ::testing::Test {
 protected:
  template <typename Work>
  auto onWorker(Work work) -> decltype(work()) {
    return runOnWorker(*activeObject, std::move(work));
  }

  void flush() { flushWorker(*activeObject); }

  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject =
      kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("TARV_MAINTENANCE");
};

}  // namespace kiv::testing
