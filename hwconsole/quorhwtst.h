// quorhwtst: hardware test console for the MoCA chips. Command-line mode
// performs one register operation or test; -menu starts the interactive
// console built on the menu engine.
#pragma once

#include <cstdint>

#include "menu.h"

struct bsp_optDef {
  int id;
  const char* option;
  const char* args;
  const char* description;
};

constexpr int BSP_OPT_COUNT = 19;
extern const bsp_optDef bsp_optDefs[BSP_OPT_COUNT];

void bsp_showUsage(const char* program);

// Builds the console's menus; the command list receives all twelve commands.
menu_t* user_create_menu(cmdlist_t* list);

// Device scan, connection list and the tests.
void bsp_scanDevices(int fd);
void list_devices();
int bsp_testIO(int fd, uint32_t iterations);
int bsp_initStatus(int fd);
int runAVM(const char* name);

// Command handlers (values in argument order).
int32_t func_list(arg_value_t* values);
int32_t func_select(arg_value_t* values);
int32_t func_peek(arg_value_t* values);
int32_t func_poke(arg_value_t* values);
int32_t func_dump(arg_value_t* values);
int32_t func_fill(arg_value_t* values);
int32_t func_dev2file(arg_value_t* values);
int32_t func_file2dev(arg_value_t* values);
int32_t func_runAVM(arg_value_t* values);
int32_t func_halt(arg_value_t* values);
int32_t func_initStatus(arg_value_t* values);
int32_t func_testIO(arg_value_t* values);
