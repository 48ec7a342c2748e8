// The thread-safety annotations of clang's -Wthread-safety: under clang (the
// ThreadSanitizer tree) the libraries that ask for it check them, a finding failing the
// build; for another compiler they are empty.
//
// The analysis does not follow recursion: a recursive lock that it knows is held is
// never taken again in the same function, and a function called under the lock requires
// it rather than taking it once more. A call that takes the lock again at run time (a
// callback, a wrapper called from a worker) is one the analysis does not see: it
// follows calls only by their declarations.
#pragma once

#if defined(__clang__)
#define OXA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OXA_THREAD_ANNOTATION(x)
#endif
#define OXA_CAPABILITY(x) OXA_THREAD_ANNOTATION(capability(x))
#define OXA_SCOPED_CAPABILITY OXA_THREAD_ANNOTATION(scoped_lockable)
#define OXA_GUARDED_BY(x) OXA_THREAD_ANNOTATION(guarded_by(x))
#define OXA_REQUIRES(...) OXA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OXA_ACQUIRE(...) OXA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OXA_RELEASE(...) OXA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OXA_ASSERT_CAPABILITY(x) OXA_THREAD_ANNOTATION(assert_capability(x))
#define OXA_RETURN_CAPABILITY(x) OXA_THREAD_ANNOTATION(lock_returned(x))
#define OXA_NO_THREAD_SAFETY_ANALYSIS OXA_THREAD_ANNOTATION(no_thread_safety_analysis)
