#include "ao_control.h"

#include <algorithm>
#include <mutex>

namespace kiv::ao_control {
namespace {

struct Created {
  std::mutex mutex;
  std::vector<std::weak_ptr<kiv::iface::ao::IActiveObject>> activeObjects;
};

Created& created() {
  static Created* instance = new Created;  // never destroyed: used until process exit
  return *instance;
}

}  // namespace

void recordCreated(const std::shared_ptr<kiv::iface::ao::IActiveObject>& activeObject) {
  Created& all = created();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.activeObjects.erase(
      std::remove_if(all.activeObjects.begin(), all.activeObjects.end(),
                     [](const auto& entry) { return entry.expired(); }),
      all.activeObjects.end());
  all.activeObjects.push_back(activeObject);
}

std::vector<std::shared_ptr<kiv::iface::ao::IActiveObject>> liveActiveObjects(
    const std::string& name) {
  std::vector<std::shared_ptr<kiv::iface::ao::IActiveObject>> result;
  Created& all = created();
  std::lock_guard<std::mutex> lock(all.mutex);
  for (const auto& entry : all.activeObjects) {
    if (auto activeObject = entry.lock(); activeObject && activeObject->name() == name) {
      result.push_back(std::move(activeObject));
    }
  }
  return result;
}

}  // namespace kiv::ao_control
