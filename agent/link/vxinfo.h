// The agent's identification values (printed at start and reported to the
// controller on request).
#pragma once

const char* vxInfoProductStr(void);     // "Vexil"
const char* vxInfoBuildTimeStr(void);   // compiler date " - " compiler time
const char* vxInfoBuildPlatform(void);  // "Linux"
const char* vxInfoBuildCompiler(void);  // compiler name and "[major.minor]"
const char* vxInfoTraceLevel(void);     // "disabled"
