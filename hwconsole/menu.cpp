/*
 * Builds and runs a numbered text console. The constructors allocate menus, items, commands and
 * arguments on the heap with fixed-size text fields, and menu_add_submenu links each submenu to
 * its parent so the user can go back up. menu_execute reads lines, moves between menus by number
 * or keyword, and passes a chosen command together with the whole input line to cmd_menu_exec.
 * That function walks the line's tokens with arg_next and arg_copy, prompts for any argument still
 * missing, converts each with arg_convert, calls the handler with the value array and then frees
 * the text copies. parse_u32 serves both numeric arguments and menu numbers.
 */
#include "menu.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isOpener(char c) { return c == '"' || c == '(' || c == '[' || c == '{'; }
bool isCloser(char c) { return c == '"' || c == ')' || c == ']' || c == '}'; }

// Copies src into a fixed field, always terminated.
template <size_t N>
void setField(char (&field)[N], const char* src) {
  // snprintf cuts at N-1 characters, so an overlong title or name is truncated rather than
  // overrunning the field; a null source gives an empty field.
  std::snprintf(field, N, "%s", src ? src : "");
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base parse_u32 uses, so a non-digit always ends the number; letters of
  // either case give 10 to 35, e.g. 'f' and 'F' both give 15.
  return 99;
}

// Reads one line for an argument prompt or the menu prompt.
bool readUserLine(char* buf) {
  std::fflush(stdout);
  return menu_readline(stdin, buf, MENU_LINE_LEN);
}

void showTree(const menu_t* menu, const std::string& tabs, int* commands) {
  for (int i = 0; i < menu->count; i++) {
    const menu_item_t* item = menu->items[i];
    if (item->kind == MENU_ITEM_SUBMENU) {
      std::printf("%s<%s>\n", tabs.c_str(), item->title);
      // Nested menus get one more tab of indent; numbering restarts at 1 within each menu,
      // matching what menu_show prints there.
      showTree(item->target.menu, tabs + "\t", commands);
      continue;
    }
    const cmd_t* c = item->target.cmd;
    std::printf("%s\t%d) %s\n", tabs.c_str(), i + 1, item->title);
    std::printf("%s\t   %s - %s\n", tabs.c_str(), c->name, c->description);
    for (int a = 0; a < c->argc; a++)
      std::printf("%s\t\t%s - %s\n", tabs.c_str(), c->args[a]->name, c->args[a]->prompt);
    std::printf("\n");
    (*commands)++;
  }
}

}  // namespace

const char* parse_u32(const char* text, int base, uint32_t* value) {
  const char* p = text;
  *value = 0;
  while (std::isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // The prefix counts only when a hex digit follows, so "0x" alone parses under base 0 as octal
  // "0" and stops at the 'x'.
  bool hexPrefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2]) < 16;
  // Base 0 picks the base from the text: "0x1f" is hex, "017" is octal (15), "17" is decimal.
  if (base == 0) base = hexPrefix ? 16 : (p[0] == '0' ? 8 : 10);
  if (base == 16 && hexPrefix) p += 2;
  // With nothing convertible, text itself is returned (not the position after any sign or blanks)
  // so callers can detect it, with *value left 0.
  if (digitValue(*p) >= base) return text;
  uint64_t v = 0;
  bool overflow = false;
  for (; digitValue(*p) < base; p++) {
    v = v * base + digitValue(*p);
    // Clamping v keeps later digits from growing it further, so the 64-bit accumulator cannot wrap
    // however many digits follow; the loop still consumes them all.
    if (v > 0xffffffffu) {
      overflow = true;
      v = 0xffffffffu;
    }
  }
  uint32_t r = static_cast<uint32_t>(v);
  // Overflow wins over the sign, so "-4294967296" gives 0xffffffff; otherwise a minus wraps, e.g.
  // "-5" gives 0xfffffffb.
  if (overflow)
    r = 0xffffffffu;
  else if (negative)
    r = 0u - r;
  *value = r;
  return p;
}

bool menu_readline(FILE* in, char* buf, size_t size) {
  if (!std::fgets(buf, static_cast<int>(size), in)) {
    buf[0] = '\0';
    return false;
  }
  size_t n = std::strlen(buf);
  // A full buffer without a line end (n == size-1) means the line was longer; when the line is
  // exactly size-1 characters, only its '\n' is drained.
  if (n > 0 && buf[n - 1] == '\n') {
    buf[n - 1] = '\0';
  } else if (n == size - 1) {
    // Overlong: keep what fits, drop the rest of the line.
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {}
  }
  return true;
}

menu_t* menu_new(const char* title) {
  menu_t* m = new menu_t{};
  setField(m->title, title);
  return m;
}

menu_item_t* menu_item_new(const char* title) {
  menu_item_t* it = new menu_item_t{};
  setField(it->title, title);
  return it;
}

void menu_add_submenu(menu_t* menu, menu_t* submenu, const char* title) {
  menu_item_t* it = menu_item_new(title);
  it->kind = MENU_ITEM_SUBMENU;
  it->target.menu = submenu;
  // The parent link lets "up" or 99 return here, makes menu_show offer that choice, and limits
  // cmd_show_menutree's total to the root.
  submenu->parent = menu;
  menu->items[menu->count++] = it;
}

void menu_add_cmd(menu_t* menu, cmd_t* command, const char* title) {
  menu_item_t* it = menu_item_new(title);
  it->kind = MENU_ITEM_CMD;
  it->target.cmd = command;
  menu->items[menu->count++] = it;
}

cmd_t* cmd_new(const char* name, const char* description, cmd_fn_t function) {
  cmd_t* c = new cmd_t{};
  setField(c->name, name);
  setField(c->description, description);
  c->function = function;
  return c;
}

arg_t* arg_new(int32_t kind, const char* name, const char* prompt) {
  arg_t* a = new arg_t{};
  a->kind = kind;
  setField(a->name, name);
  setField(a->prompt, prompt);
  return a;
}

void cmd_add_arg(cmd_t* command, int32_t kind, const char* name, const char* prompt) {
  command->args[command->argc++] = arg_new(kind, name, prompt);
}

cmdlist_t* cmdlist_new() { return new cmdlist_t{}; }

void cmdlist_append(cmdlist_t* list, cmd_t* command) { list->cmds[list->count++] = command; }

// Returns the start of the token after the one at text, skipping the blanks between, and never
// returns the token at text itself. A token opening with a quote or bracket runs to the first
// closer of any of the four kinds. Example: from `dev2file "a b" 10` it returns `"a b" 10`, and
// from there `10`.
const char* arg_next(const char* text) {
  if (!text || !*text) return nullptr;
  const char* p = text;
  if (isOpener(*p)) {
    p++;
    while (*p && !isCloser(*p)) p++;
    if (!*p) return nullptr;  // group never closed
    p++;
  } else {
    while (*p && !isBlank(*p)) p++;
  }
  while (isBlank(*p)) p++;
  // Only trailing blanks, or nothing at all, give nullptr, which makes cmd_menu_exec prompt for
  // the remaining arguments.
  return *p ? p : nullptr;
}

// Copies one token without its grouping characters; out must hold the token plus a terminator,
// which cmd_menu_exec ensures by bounding the rest of the line first.
void arg_copy(char* out, const char* token) {
  const char* p = token;
  if (isOpener(*p)) {
    p++;
    while (*p && !isCloser(*p)) *out++ = *p++;
  } else {
    while (*p && !isBlank(*p)) *out++ = *p++;
  }
  *out = '\0';
}

char* arg_dupstring(const char* text) {
  size_t n = std::strlen(text);
  // Text longer than ARG_TEXT_MAX, or a failed malloc, gives nullptr, which arg_convert reports as
  // an invalid argument.
  if (n > static_cast<size_t>(ARG_TEXT_MAX)) return nullptr;
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

void arg_freestring(char* copy) { std::free(copy); }

int arg_convert(const char* text, arg_value_t* value, int32_t kind) {
  if (kind == ARG_HEX || kind == ARG_NUM) {
    uint32_t v;
    // ARG_HEX reads base 16 with an optional 0x; ARG_NUM reads C notation. The whole text must be
    // consumed, so "12abc" or "12 " is rejected.
    const char* end = parse_u32(text, kind == ARG_HEX ? 16 : 0, &v);
    if (end == text || *end != '\0') return -1;
    *value = v;
    return 0;
  }
  if (kind == ARG_TEXT) {
    char* copy = arg_dupstring(text);
    if (!copy) return -1;
    *value = reinterpret_cast<arg_value_t>(copy);
    return 0;
  }
  return -1;
}

int32_t cmd_menu_exec(cmd_t* command, const char* line) {
  if (!command || !line) return -1;
  // Zeroed so that unset slots read 0 and cleanup frees only converted text arguments.
  arg_value_t values[CMD_MAX_ARGS] = {};
  bool isText[CMD_MAX_ARGS] = {};
  int32_t result = -1;
  // Skips the first word of the line, which is the command name or menu number, so the tokens
  // after it fill the arguments in order; extra tokens are ignored.
  const char* tok = arg_next(line);
  int i = 0;
  for (; i < command->argc; i++) {
    const arg_t* a = command->args[i];
    char text[MENU_LINE_LEN];
    if (tok) {
      // Bounds the whole rest of the line, not just this token, so arg_copy always fits into text.
      if (std::strlen(tok) > static_cast<size_t>(ARG_TEXT_MAX)) {
        std::puts("Error: argument is too long");
        goto done;
      }
      arg_copy(text, tok);
      tok = arg_next(tok);
    } else {
      std::puts(a->prompt);
      // An empty reply counts as a failure and the command is not run.
      if (!readUserLine(text) || text[0] == '\0') {
        std::puts("Error reading line from user");
        goto done;
      }
    }
    if (arg_convert(text, &values[i], a->kind) != 0) {
      std::printf("Error: invalid argument: %s\n", text);
      goto done;
    }
    // Set only after a successful conversion, so cleanup frees exactly the copies that were made.
    isText[i] = a->kind == ARG_TEXT;
  }
  // On any earlier error the goto skips this line, so result stays -1.
  result = command->function(values);
done:
  for (int k = 0; k < CMD_MAX_ARGS; k++)
    if (isText[k]) arg_freestring(reinterpret_cast<char*>(values[k]));
  return result;
}

cmd_t* cmd_lookup(const cmdlist_t* list, const char* line) {
  if (!list || !line || std::strlen(line) >= static_cast<size_t>(MENU_LINE_LEN)) return nullptr;
  size_t n = 0;
  while (line[n] && !isBlank(line[n])) n++;
  for (int i = 0; i < list->count; i++) {
    cmd_t* c = list->cmds[i];
    // Compares the full first word, so "pee" and "peekx" both miss "peek"; the first match in list
    // order wins.
    if (std::strlen(c->name) == n && std::strncmp(c->name, line, n) == 0) return c;
  }
  return nullptr;
}

void menu_show(const menu_t* menu) {
  std::printf("\n");
  std::printf(" %s\n", menu->title);
  for (int i = 0; i < menu->count; i++) std::printf("%d) %s\n", i + 1, menu->items[i]->title);
  std::printf("\n");
  std::puts("0|menu >> Repeat this menu");
  if (menu->parent) std::puts("99|up >>> Return to the last menu");
  std::puts("help >>>> List all commands");
  std::puts("q|Q >>>>> Quit");
  std::printf("\n");
}

void cmd_showlist(const cmdlist_t* list) {
  std::printf("\nList of available commands:\r\n");
  for (int i = 0; i < list->count; i++) {
    const cmd_t* c = list->cmds[i];
    std::string left = c->name;
    for (int a = 0; a < c->argc; a++) {
      left += " <";
      left += c->args[a]->name;
      left += ">";
    }
    // The do-while always adds at least one space, so a left part of 30 or more characters is
    // still separated from its description; shorter ones are padded to column 30.
    do left += ' ';
    while (left.size() < 30);
    std::printf("%s%s\n", left.c_str(), c->description);
  }
}

void cmd_show_menutree(const menu_t* menu) {
  int commands = 0;
  showTree(menu, "", &commands);
  // Only a call on a top-level menu prints a total, counted across all nested menus.
  if (!menu->parent) std::printf("\nTotal Commands:  %d\n", commands);
}

void menu_execute(menu_t* root, cmdlist_t* list) {
  menu_t* current = root;
  menu_show(current);
  char line[MENU_LINE_LEN];
  for (;;) {
    std::printf("> ");
    if (!readUserLine(line)) break;  // end of input quits like "q"
    if (line[0] == '\0') {
      std::puts("Error: user input was NULL");
      continue;
    }
    // Lines starting with '#' or '/' are skipped as comments.
    if (line[0] == '#' || line[0] == '/') continue;
    if (std::strcmp(line, "q") == 0 || std::strcmp(line, "Q") == 0) break;
    uint32_t u;
    const char* end = parse_u32(line, 0, &u);
    // Only a whole-line number counts. It passes through int32_t, so "-1" and "0xffffffff" both
    // give -1 and fall through to name lookup like any non-number.
    int64_t number = (end != line && *end == '\0') ? static_cast<int32_t>(u) : -1;
    // Keywords and the numbers 0 and 99 are checked before item numbers, so they never select an
    // item.
    if (std::strcmp(line, "menu") == 0 || number == 0) {
      menu_show(current);
    } else if (std::strcmp(line, "up") == 0 || number == 99) {
      if (current->parent) {
        current = current->parent;
        menu_show(current);
      } else {
        std::printf("Error: already at the top level\r\n");
      }
    } else if (std::strcmp(line, "help") == 0) {
      cmd_showlist(list);
    } else if (number >= 1 && number <= current->count) {
      menu_item_t* item = current->items[number - 1];
      if (item->kind == MENU_ITEM_SUBMENU) {
        current = item->target.menu;
        menu_show(current);
      } else {
        // The whole line is passed on, so with peek as item 1, "1 1000" reads address 0x1000 and
        // "1" alone prompts for the address.
        cmd_menu_exec(item->target.cmd, line);
      }
    } else if (cmd_t* c = cmd_lookup(list, line)) {
      cmd_menu_exec(c, line);
    } else {
      std::printf("Error: not a valid entry\r\n");
    }
  }
  std::fflush(stdout);
}
