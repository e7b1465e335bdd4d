// Clang's thread-safety annotations, which let the compiler check which lock
// guards which member (-Wthread-safety). Other compilers see nothing.
//
//   Common::Mutex mutex;
//   int count GUARDED_BY(mutex);
//   void Bump() EXCLUDES(mutex) { Common::MutexLock guard(&mutex); ++count; }
#pragma once

#if defined(__clang__)
#define PN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) PN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PN_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS PN_THREAD_ANNOTATION(no_thread_safety_analysis)
