// Four workers that end at once, then the process ends: run many times in a row, every run must
// exit with 0 (scripts/wine-loop.sh runs it under Wine).
//   exit_race        the four active objects are released here, then main returns
//   exit_race self   each worker releases its own active object; main waits for the released
//                    workers, then returns
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "active_object.h"
#include "ao_control.h"

int main(int argc, char** argv) {
  const bool releasedOnWorkers = argc > 1 && std::strcmp(argv[1], "self") == 0;
  std::vector<std::shared_ptr<kiv::iface::ao::IActiveObject>> objects;
  for (int i = 0; i < 4; ++i) {
    objects.push_back(
        kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("exit-race"));
  }
  if (!releasedOnWorkers) return 0;  // `objects` goes now, at the very end of main
  std::vector<std::future<void>> released;
  for (auto& object : objects) {
    auto done = std::make_shared<std::promise<void>>();
    released.push_back(done->get_future());
    kiv::iface::ao::IActiveObject& worker = *object;
    worker.post([last = std::move(object), done]() mutable {
      last.reset();  // the last reference, unless post has not returned yet
      done->set_value();
    });
  }
  for (auto& release : released) {
    if (release.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return 1;
  }
  return kiv::ao_control::awaitReleasedWorkers(std::chrono::seconds(60)) ? 0 : 1;
}
