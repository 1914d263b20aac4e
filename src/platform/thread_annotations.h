// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// lock guards a member, which locks a function takes or needs. Other
// compilers see nothing. The build "clang thread safety" of scripts/test.sh
// turns every finding into an error.
#ifndef DAVORUV_PLATFORM_THREAD_ANNOTATIONS_H_
#define DAVORUV_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define DAVORUV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DAVORUV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DAVORUV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DAVORUV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DAVORUV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DAVORUV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) DAVORUV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DAVORUV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES(...) DAVORUV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DAVORUV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS DAVORUV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // DAVORUV_PLATFORM_THREAD_ANNOTATIONS_H_
