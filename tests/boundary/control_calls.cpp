// A library that does what the module must never do: it calls the stand-ins through their
// control headers, beside two calls through interface headers. The module's import check,
// run on this library, must name exactly the control calls.
#include "active_object.h"
#include "ao_control.h"
#include "broker_control.h"
#include "dml_dus.h"
#include "dus_control.h"
#include "engine_simulator.h"
#include "lifecycle.h"
#include "module_library.h"
#include "platform_export.h"

extern "C" KIV_DLL_EXPORT int useControlInterfaces() {
  // Interface headers: declared, not reported.
  int sum = trace_enabled(1);
  sum += kiv::iface::ao::IObjectFactory::GetObjectFactory() ? 1 : 0;
  // Control headers, in namespaces of their own and in the interface's own namespace.
  kiv::tuifi::resetEngine();
  sum += kiv::dml::traceLevel();
  sum += static_cast<int>(kiv::ao_control::liveActiveObjects("TARV_MAINTENANCE").size());
  kiv::broker_control::setRegistrationListener(nullptr);
  sum += kiv::iface::qel2::stepName(kiv::iface::qel2::Step::Init)[0];
  sum += static_cast<int>(kiv::iface::qel2::ModuleLibrary::besideProgram("k540wtz").size());
  return sum;
}
