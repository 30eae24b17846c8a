// The interactive menu loop fed arbitrary terminal input: lines of any
// length, groups never closed, numbers out of range, end of input anywhere.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "menu.h"

namespace {

int32_t touch(arg_value_t* v) {
  // Text arguments are heap copies; reading them all catches bad copies.
  volatile size_t n = std::strlen(reinterpret_cast<const char*>(v[2]));
  (void)n;
  return static_cast<int32_t>(v[0] + v[1]);
}

int32_t none(arg_value_t*) { return 0; }

struct Console {
  menu_t* root;
  cmdlist_t* list;
};

Console* build() {
  auto* c = new Console;
  c->root = menu_new("Root");
  menu_t* sub = menu_new("Sub");
  c->list = cmdlist_new();
  cmd_t* t = cmd_new("t", "three kinds", touch);
  cmd_add_arg(t, ARG_HEX, "h", "h: ");
  cmd_add_arg(t, ARG_NUM, "n", "n: ");
  cmd_add_arg(t, ARG_TEXT, "s", "s: ");
  cmd_t* z = cmd_new("z", "no arguments", none);
  cmdlist_append(c->list, t);
  cmdlist_append(c->list, z);
  menu_add_submenu(c->root, sub, "Sub");
  menu_add_cmd(c->root, t, "t");
  menu_add_cmd(sub, z, "z");
  menu_add_cmd(sub, t, "t");
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Console* console = [] {
    if (!std::freopen("/dev/null", "w", stdout)) std::perror("stdout");
    return build();
  }();
  if (size == 0) return 0;
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!in) return 0;
  FILE* saved = stdin;
  stdin = in;
  menu_execute(console->root, console->list);
  stdin = saved;
  std::fclose(in);
  return 0;
}
