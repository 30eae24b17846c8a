// quorhwtst: hardware test console for the MoCA chips. Command-line mode
// performs one register operation or test; -menu starts the interactive
// console built on the menu engine.
#pragma once

#include <cstdint>

#include "menu.h"

struct bsp_optDef;

// Performs one command-line option on the opened driver (hDevice) with the
// two values of the command line (0 when missing). Returns 0, or -1 when a
// driver request failed or a test found a difference: the program then
// exits with status 1.
using bsp_optFn = int (*)(const bsp_optDef& opt, uint32_t first, uint32_t second);

// One command-line option: its usage line (argument shape and description)
// and what it does. Options without a handler (-h, -iface) are taken care of
// before the driver is opened.
struct bsp_optDef {
  int id;
  const char* option;
  const char* args;  // the values it takes, as the usage shows them
  const char* description;
  bsp_optFn run;
  int connection;      // the register path of reads and writes
  const char* format;  // the line a read or write prints: address, value
};

constexpr int BSP_OPT_COUNT = 19;
extern const bsp_optDef bsp_optDefs[BSP_OPT_COUNT];

// The table entry of a command-line option, or null.
const bsp_optDef* bsp_findOpt(const char* option);

void bsp_showUsage(const char* program);

// Builds the console's menus; the command list receives all twelve commands.
menu_t* user_create_menu(cmdlist_t* list);

// Device scan, connection list and the tests. The scan and the tests select
// the connections they need and give back the one that was active: they
// never change the user's choice. Each returns 0, or -1 when a driver
// request failed (bsp_testIO also when it found a difference).
int bsp_scanDevices(int fd);
void list_devices();
int bsp_testIO(int fd, uint32_t iterations);
int bsp_initStatus(int fd);
int runAVM(const char* name);

// Command-line options (values: first, second).
int opt_read(const bsp_optDef& opt, uint32_t addr, uint32_t count);
int opt_write(const bsp_optDef& opt, uint32_t addr, uint32_t value);
int opt_initStatus(const bsp_optDef& opt, uint32_t, uint32_t);
int opt_scanDevices(const bsp_optDef& opt, uint32_t, uint32_t);
int opt_testIO(const bsp_optDef& opt, uint32_t, uint32_t);
int opt_cfgSwitch(const bsp_optDef& opt, uint32_t, uint32_t);
int opt_dumpSwitch(const bsp_optDef& opt, uint32_t, uint32_t);
int opt_writeSwitch(const bsp_optDef& opt, uint32_t reg, uint32_t value);
int opt_menu(const bsp_optDef& opt, uint32_t, uint32_t);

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
