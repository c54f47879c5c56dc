// Thread-safety annotations: which mutex guards a field, which mutex a function needs, takes,
// gives back or must not hold. Under clang they are its thread-safety attributes, checked by
// -Wthread-safety (scripts/lint.sh); other compilers see nothing. For the stand-ins, the tools
// and the benchmarks; the module takes no locks.
//
//   kiv::sync::Mutex mutex_;
//   std::vector<Record> records_ GUARDED_BY(mutex_);
//   void addLocked(Record record) REQUIRES(mutex_);
//
// A capability must be a type that says it is one: libstdc++'s std::mutex does not, so the
// annotated fields are guarded by kiv::sync::Mutex (annotated_mutex.h).
#pragma once

#if defined(__clang__)
#define TARV_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define TARV_THREAD_ANNOTATION(attribute)
#endif

// A type whose objects are capabilities (mutexes), and a guard that holds one for its scope.
#define CAPABILITY(name) TARV_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TARV_THREAD_ANNOTATION(scoped_lockable)

// A field read and written only with `mutex` held; a pointer whose target is.
#define GUARDED_BY(mutex) TARV_THREAD_ANNOTATION(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) TARV_THREAD_ANNOTATION(pt_guarded_by(mutex))

// A function called with the mutexes held, that takes them, that gives them back, that takes
// one when it answers `success`, or that must be called without them.
#define REQUIRES(...) TARV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TARV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TARV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function the analysis leaves alone; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS TARV_THREAD_ANNOTATION(no_thread_safety_analysis)
