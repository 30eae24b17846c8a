// Menu engine of the hardware console: numbered menus, commands with typed
// arguments, a tokenizer with grouping characters and the interactive loop.
// Records are built once and live until the program exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Limits of the records.
constexpr int MENU_MAX_ITEMS = 32;
constexpr int MENU_TITLE_LEN = 80;
constexpr int CMD_NAME_LEN = 32;
constexpr int CMD_DESC_LEN = 256;
constexpr int CMD_MAX_ARGS = 16;
constexpr int ARG_NAME_LEN = 32;
constexpr int ARG_PROMPT_LEN = 256;
constexpr int CMDLIST_MAX = 196;
// A text argument or typed argument token holds at most this many characters.
constexpr int ARG_TEXT_MAX = 127;
// Lines read from the terminal: up to 128 bytes including the line end.
constexpr int MENU_LINE_LEN = 128;

// Argument kinds.
constexpr int ARG_HEX = 1;   // hexadecimal number
constexpr int ARG_NUM = 2;   // number in C notation (decimal, 0x hex, 0 octal)
constexpr int ARG_TEXT = 3;  // text

// Item kinds.
constexpr int MENU_ITEM_SUBMENU = 0;
constexpr int MENU_ITEM_CMD = 1;

// One argument value as the handler sees it: the number, or for a text
// argument a pointer to a temporary copy (freed after the handler returns).
// A word wide enough for a pointer, which is 32 bits on the device.
using arg_value_t = uintptr_t;

using cmd_fn_t = int32_t (*)(arg_value_t* values);

struct menu_t;
struct cmd_t;

struct arg_t {
  int32_t kind;
  char name[ARG_NAME_LEN];
  char prompt[ARG_PROMPT_LEN];
};

struct cmd_t {
  char name[CMD_NAME_LEN];
  char description[CMD_DESC_LEN];
  int32_t argc;
  arg_t* args[CMD_MAX_ARGS];
  cmd_fn_t function;
};

struct menu_item_t {
  int32_t kind;
  char title[MENU_TITLE_LEN];
  union {
    menu_t* menu;
    cmd_t* cmd;
  } target;
};

struct menu_t {
  int32_t count;
  char title[MENU_TITLE_LEN];
  menu_item_t* items[MENU_MAX_ITEMS];
  menu_t* parent;
};

struct cmdlist_t {
  int32_t count;
  cmd_t* cmds[CMDLIST_MAX];
};

// Construction.
menu_t* menu_new(const char* title);
menu_item_t* menu_item_new(const char* title);
void menu_add_submenu(menu_t* menu, menu_t* submenu, const char* title);
void menu_add_cmd(menu_t* menu, cmd_t* command, const char* title);
cmd_t* cmd_new(const char* name, const char* description, cmd_fn_t function);
arg_t* arg_new(int32_t kind, const char* name, const char* prompt);
void cmd_add_arg(cmd_t* command, int32_t kind, const char* name, const char* prompt);
cmdlist_t* cmdlist_new();
void cmdlist_append(cmdlist_t* list, cmd_t* command);

// Running.
void menu_execute(menu_t* root, cmdlist_t* list);
void menu_show(const menu_t* menu);
void cmd_showlist(const cmdlist_t* list);
cmd_t* cmd_lookup(const cmdlist_t* list, const char* line);
int32_t cmd_menu_exec(cmd_t* command, const char* line);
void cmd_show_menutree(const menu_t* menu);

// Tokenizer and conversion.
const char* arg_next(const char* text);
void arg_copy(char* out, const char* token);
int arg_convert(const char* text, arg_value_t* value, int32_t kind);
char* arg_dupstring(const char* text);
void arg_freestring(char* copy);

// Reads one line into buf (size bytes, at least 2) without its line end. An
// overlong line keeps its first size-1 characters and the rest up to the
// line end is discarded. Returns false at end of input.
bool menu_readline(FILE* in, char* buf, size_t size);

// Parses a whole unsigned number the way a 32-bit strtoul does (saturating
// at 0xffffffff, "-n" wraps), identically on 32- and 64-bit hosts. Returns
// the position after the digits; equals text when nothing was converted.
const char* parse_u32(const char* text, int base, uint32_t* value);
