// Active-object library (ao.ActiveObject): one worker thread with a FIFO task queue, and the
// guarded-data holder Inner<T> that confines a class's changing data to that thread.
//
// Thread rules:
//   IObjectFactory::GetObjectFactory, createActiveObject   any thread
//   IActiveObject::post, isAoThread                        any thread
//   Inner<T>::get                                          worker thread only (fatal otherwise)
//   Inner<T> construction and destruction                  any thread, no check
#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "dml_dus.h"
#include "platform_export.h"

#if defined(AO_ACTIVEOBJECT_BUILDING)
#define AO_ACTIVEOBJECT_API KIV_DLL_EXPORT
#else
#define AO_ACTIVEOBJECT_API KIV_DLL_IMPORT
#endif

namespace kiv::iface::ao {

// One worker thread and its task queue. Tasks run one at a time, exactly once each, in the
// order in which they were posted.
struct IActiveObject {
  virtual ~IActiveObject() = default;

  // The name given at creation. Any thread.
  virtual const std::string& name() const = 0;
  // Number of tasks posted and not yet started. A snapshot; any thread.
  virtual std::size_t pendingTasks() const = 0;
  // Number of tasks the worker has finished running so far. A snapshot; any thread.
  virtual std::size_t executedTasks() const = 0;

  // Copies `task` into the queue and returns at once; never runs it inline, also when called
  // on the worker thread. Any thread.
  virtual void post(const std::function<void()>& task) = 0;
  // True exactly when the caller runs on this active object's worker thread. Any thread.
  virtual bool isAoThread() const = 0;
};

struct AO_ACTIVEOBJECT_API IObjectFactory {
  virtual ~IObjectFactory() = default;

  // Creates an active object whose worker is named after `name` where the OS allows.
  // It lives as long as any holder keeps a reference. Any thread.
  virtual std::shared_ptr<IActiveObject> createActiveObject(const std::string& name) = 0;

  static std::shared_ptr<IObjectFactory> GetObjectFactory();
};

// The error code and component of every fatal report the module makes.
inline constexpr int kFatalErrorCode = 11504;
inline constexpr const char* kModuleComponent = "TARV";

// Writes a fatal report through the diagnostics library. Does not return: the library stops
// the process, and should it ever come back the process is stopped here.
[[noreturn]] inline void reportFatal(const char* file, int line, const char* function,
                                     const char* message) {
  dus_sds_log(file, line, function, kModuleComponent,
              dus_sds_fatal(1, kFatalErrorCode, "%s", message));
  std::abort();
}

// Operation guard: an operation that must itself run on the worker thread starts with
//   KIV_AO_REQUIRE_AO_THREAD(activeObject, "ns::Class::operation");
// It tests the owner's own active-object reference and reports under the operation's name,
// file and line.
inline void requireAoThread(const IActiveObject& activeObject, const char* function,
                            const char* file, int line) {
  if (!activeObject.isAoThread()) {
    reportFatal(file, line, function, "This call must be scheduled in ao thread");
  }
}

#define KIV_AO_REQUIRE_AO_THREAD(activeObject, function) \
  ::kiv::iface::ao::requireAoThread(*(activeObject), (function), __FILE__, __LINE__)

namespace detail {

template <typename T, typename = void>
struct HasQualifiedName : std::false_type {};
template <typename T>
struct HasQualifiedName<T, std::void_t<decltype(T::qualifiedName)>> : std::true_type {};

}  // namespace detail

// Holder of a class's changing data; any T will do. The fatal reports of get() carry a
// function name that is the same on every compiler (no type information, no compiler macro):
//  - a T that names itself with
//      static constexpr const char* qualifiedName = "ns::Class::InnerData";
//    is reported as "kiv::iface::ao::Inner<struct ns::Class::InnerData>::get";
//  - any other T is reported as "kiv::iface::ao::Inner<T>::get".
template <typename T>
class Inner {
 public:
  explicit Inner(std::shared_ptr<IActiveObject> activeObject)
      : activeObject_(std::move(activeObject)), data_() {}

  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  // Worker thread only. Both checks are made on every call.
  T& get() {
    if (!activeObject_) {
      reportFatal(__FILE__, __LINE__, reportedName().c_str(),
                  "The inner data is not associated with an active object.");
    }
    if (!activeObject_->isAoThread()) {
      reportFatal(__FILE__, __LINE__, reportedName().c_str(),
                  "Illegal access: active object thread required");
    }
    return data_;
  }

  // Direct access without the thread check, for the owner's destructor only.
  T& dataForDestruction() { return data_; }

  // The function name of get()'s fatal reports (see above).
  static const std::string& reportedName() {
    static const std::string name = makeReportedName();
    return name;
  }

 private:
  static std::string makeReportedName() {
    if constexpr (detail::HasQualifiedName<T>::value) {
      return std::string("kiv::iface::ao::Inner<struct ") + T::qualifiedName + ">::get";
    } else {
      return "kiv::iface::ao::Inner<T>::get";
    }
  }

  // Declared in this order so that the data goes before the active-object reference.
  std::shared_ptr<IActiveObject> activeObject_;
  T data_;
};

}  // namespace kiv::iface::ao
