// config.hpp: every VMNET_* switch of the build, one line each, and what the
// code sees of them; the CMake options that set them are in CMakeLists.txt.
//
// Compile definitions, set by CMake for the sources:
//   VMNET_COMPILER          the compiler of hot code is built (option VMNET_COMPILE, x86-64 with Xbyak)
//   VMNET_COMPILE_EAGER     every address a run comes to is compiled at once (tests)
//   VMNET_GENERIC_DISPATCH  every instruction takes the interpreter's generic path (tests)
//   VMNET_STRESS_ENGINE     every machine run goes to the engine's workers in short slices (tests)
//   VMNET_WATCH_SOON        every run is watched for endless loops almost at once (fuzz builds)
//   VMNET_VERSION           the version the tools print
// CMake options that choose the build rather than the code:
//   BUILD_TESTING (CMake's own), VMNET_BENCH, VMNET_FUZZ  build the tests, the benchmarks, the fuzz harnesses
//   VMNET_SANITIZE, VMNET_TSAN                            build with ASan and UBSan, or with TSan
//   VMNET_STATIC                                          link the program statically
#pragma once

namespace config {

#ifdef VMNET_COMPILER
inline constexpr bool compiler = true;
#else
inline constexpr bool compiler = false;
#endif

#ifdef VMNET_COMPILE_EAGER
inline constexpr bool compileEager = true;
#else
inline constexpr bool compileEager = false;
#endif

#ifdef VMNET_GENERIC_DISPATCH
inline constexpr bool genericDispatch = true;
#else
inline constexpr bool genericDispatch = false;
#endif

#ifdef VMNET_STRESS_ENGINE
inline constexpr bool stressEngine = true;
#else
inline constexpr bool stressEngine = false;
#endif

#ifdef VMNET_WATCH_SOON
inline constexpr bool watchSoon = true;
#else
inline constexpr bool watchSoon = false;
#endif

}  // namespace config
