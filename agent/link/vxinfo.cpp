/*
 * Returns constant identification texts, all literals fixed when the file is compiled.
 */
#include "link/vxinfo.h"

// Two levels make the argument expand first, so VX_STR(__GNUC__) yields its number, not the macro
// name.
#define VX_STR2(x) #x
#define VX_STR(x) VX_STR2(x)

#if defined(__clang__)
#define VX_COMPILER "Clang [" VX_STR(__clang_major__) "." VX_STR(__clang_minor__) "]"
#elif defined(__GNUC__)
#define VX_COMPILER "GCC [" VX_STR(__GNUC__) "." VX_STR(__GNUC_MINOR__) "]"
#else
#define VX_COMPILER "unknown"
#endif

const char* vxInfoProductStr(void) { return "Vexil"; }
const char* vxInfoBuildTimeStr(void) { return __DATE__ " - " __TIME__; }
const char* vxInfoBuildPlatform(void) { return "Linux"; }
const char* vxInfoBuildCompiler(void) { return VX_COMPILER; }
const char* vxInfoTraceLevel(void) { return "disabled"; }
