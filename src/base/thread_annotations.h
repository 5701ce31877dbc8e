// Clang's thread-safety annotations: which lock guards a field, which lock a
// function needs held or takes. A clang build with -Wthread-safety checks
// them at every call and every access; other compilers see nothing.
//
// The lock types that carry them are in base/mutex.h (the standard ones
// carry none, so clang cannot follow them).
#pragma once

#if defined(__clang__)
#define TAVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVIK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock; name is how reports call it ("mutex").
#define TAVIK_CAPABILITY(name) TAVIK_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its lifetime (a scoped lock).
#define TAVIK_SCOPED_CAPABILITY TAVIK_THREAD_ANNOTATION(scoped_lockable)

// The field is read with the lock held (shared or exclusive) and written
// with it held exclusively.
#define TAVIK_GUARDED_BY(x) TAVIK_THREAD_ANNOTATION(guarded_by(x))
// The same for what the pointer (or smart pointer) field points to.
#define TAVIK_PT_GUARDED_BY(x) TAVIK_THREAD_ANNOTATION(pt_guarded_by(x))

// The function needs the locks held exclusively, or at least shared.
#define TAVIK_REQUIRES(...) TAVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVIK_REQUIRES_SHARED(...) TAVIK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the locks (exclusively or shared) and returns with
// them held, or releases them; a scoped lock's member names none.
#define TAVIK_ACQUIRE(...) TAVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVIK_ACQUIRE_SHARED(...) TAVIK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TAVIK_RELEASE(...) TAVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TAVIK_RELEASE_SHARED(...) TAVIK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns value (a try-lock).
#define TAVIK_TRY_ACQUIRE(...) TAVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TAVIK_TRY_ACQUIRE_SHARED(...) TAVIK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The function must be called without the locks (it takes them itself).
#define TAVIK_EXCLUDES(...) TAVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Turns the check off for one function the analysis cannot follow. Every use
// says beside it why the function is safe all the same.
#define TAVIK_NO_THREAD_SAFETY_ANALYSIS TAVIK_THREAD_ANNOTATION(no_thread_safety_analysis)
