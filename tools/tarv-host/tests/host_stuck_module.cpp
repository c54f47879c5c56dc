// A module library whose module never confirms its prepare step, for the host program's test
// of a step that is not confirmed in time. Every other step confirms at once.
#include <string>

#include "platform_export.h"
#include "qel2_module.h"

namespace {

class StuckModule : public kiv::iface::qel2::Module {
 public:
  StuckModule() : Module("TARV_MAINTENANCE") {}
  void prepareModule() override {}
};

StuckModule theModule;

}  // namespace

extern "C" KIV_DLL_EXPORT kiv::iface::qel2::IModule* GetQel2Module(const std::string& name) {
  return kiv::iface::qel2::Module::GetModule(name);
}
