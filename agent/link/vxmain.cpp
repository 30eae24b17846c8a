// vxagent entry: banner, process-wide set-up, the link manager, tear-down.
// Command-line arguments are ignored.
#include "engine/vxtestbuf.h"
#include "link/vxinfo.h"
#include "link/vxlm.h"
#include "runtime/exectime.h"
#include "runtime/file.h"
#include "runtime/socketglobal.h"

int main() {
  // Console lines must reach a pipe or log collector as they happen, not
  // when a block buffer fills: the agent normally never exits.
  setvbuf(fileOut(), nullptr, _IOLBF, 0);
  fileWriteOut("Product ................. %s\n", vxInfoProductStr());
  fileWriteOut("Build time .............. %s\n", vxInfoBuildTimeStr());
  fileWriteOut("Build for platform ...... %s\n", vxInfoBuildPlatform());
  fileWriteOut("Using compiler .......... %s\n", vxInfoBuildCompiler());
  fileWriteOut("Trace level ............. %s\n", vxInfoTraceLevel());

  dmplexerEnableLog(0);
  flowEnableLog(0);
  vxLmEnableLog(0);
  vxLmClkSyncEnableLog(0);
  vxeEnableLog(1);

  execTimeInit();
  socketGlobalInit(nullptr);
  vxTestBufInit(nullptr);

  vxLinkMgr();

  execTimeCleanup();
  socketGlobalCleanup(nullptr);
  vxTestBufCleanup();
  return 0;
}
