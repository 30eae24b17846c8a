// Execution-time measurement entry points; this build measures nothing.
#pragma once

void execTimeInit(void);
void execTimeCleanup(void);
void execTimePrint(const char* label = nullptr);
