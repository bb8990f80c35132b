// How the speech framework library's functions are declared to its two sides.
//
// The library builds them as ordinary exported definitions. Everyone else sees weak references: a
// program that does not load the library still links and runs, and each such function's address is
// then null. That is how the speech worker meets an optional system framework: it proves by name
// (dlsym over the loaded images) that the framework is present before it calls any of these.
//
// The library's classes with virtual functions define everything inline (their destructors
// included), so that their type information is emitted wherever it is used and a program without
// the library never needs a symbol from it.
#pragma once

#if defined(PELLORA_SPEECH_FRAMEWORK_BUILD)
#define PELLORA_SPEECH_API __attribute__((visibility("default")))
#else
#define PELLORA_SPEECH_API __attribute__((weak))
#endif
