// ThreadSanitizer reports the time-zone state inside glibc's tzset as raced
// when two threads convert local times at once (submissions of different
// queues format their creation times concurrently). glibc guards that state
// with an internal lock that ThreadSanitizer cannot see, so the report is
// false; it is silenced here for the test programs only.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
#endif
