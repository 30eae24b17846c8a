/*
 * Exercises the console's command menus: the tokenizer that splits a line into words and bracketed
 * or quoted groups, conversion of those words to hex, number or text values, lookup of a command
 * by its first word, execution that takes arguments from the line and prompts for the rest, and
 * the printed lists and menus. Records are built through keep() so they stay alive across every
 * test, since lists and menus hold their pointers. The fixtures feed standard input and compare
 * captured output byte for byte, while record() and recordText() leave the decoded arguments in
 * seen for checking.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "menu.h"
#include "stdio_fixture.h"

namespace {

// Menu records live as long as the program, as in the console.
template <typename T>
T* keep(T* record) {
  // The registry is a leaked static, so no destructor ever runs at exit while lists and menus may
  // still point at the kept records.
  static auto* records = new std::vector<void*>;  // never destroyed: stays reachable
  records->push_back(record);
  return record;
}

// Walks tokens the way the menu code does: the line itself is the first token and arg_next()
// yields the next or null. For "peek 1000" it copies "peek", moves to "1000", then stops.
std::vector<std::string> tokens(const char* line) {
  std::vector<std::string> out;
  for (const char* t = line; t; t = arg_next(t)) {
    char buf[256];
    arg_copy(buf, t);
    out.push_back(buf);
  }
  return out;
}

// Handler that records what it was given.
std::vector<std::string> seen;
// Formats the first three values as decimal strings, so hex input "1000" shows up as "4096". The
// distinct return value 7 lets tests check that cmd_menu_exec passes the handler's result through.
int32_t record(arg_value_t* v) {
  seen.clear();
  for (int i = 0; i < 3; i++) seen.push_back(std::to_string(v[i]));
  return 7;
}
int32_t recordText(arg_value_t* v) {
  // The first value holds the text argument's string pointer, so it is cast back to characters;
  // the return 5 tells it apart from record().
  seen = {reinterpret_cast<const char*>(v[0]), std::to_string(v[1]), std::to_string(v[2])};
  return 5;
}
int32_t noop(arg_value_t*) { return 0; }

}  // namespace

// The cases show that runs of spaces and tabs collapse, trailing blanks add no empty token, the
// bracket or quote marks are dropped, and an empty quoted group still yields an empty token.
TEST(MenuTokenizer, SplitsWordsAndGroups) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"peek 1000", {"peek", "1000"}},
      {"dev2file \"my file\" 0 10", {"dev2file", "my file", "0", "10"}},
      {"cmd   a\t\tb  ", {"cmd", "a", "b"}},
      {"x (a b) [c d] {e f}", {"x", "a b", "c d", "e f"}},
      {"x (mixed \" closers", {"x", "mixed ", "closers"}},  // any closer ends any group
      {"x \"\" y", {"x", "", "y"}},
      {"single", {"single"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.line), c.want) << c.line;
}

// An unclosed quote swallows the rest of the line as one token, after which arg_next() returns
// null, as it does on an empty line and when only blanks follow the last word.
TEST(MenuTokenizer, UnclosedGroupRunsToTheEndAndEndsTheLine) {
  const char* line = "x \"never closed 1 2";
  const char* t = arg_next(line);
  ASSERT_NE(t, nullptr);
  char buf[64];
  arg_copy(buf, t);
  EXPECT_STREQ(buf, "never closed 1 2");
  EXPECT_EQ(arg_next(t), nullptr);
  EXPECT_EQ(arg_next(""), nullptr);
  EXPECT_EQ(arg_next("last   "), nullptr);
}

// ARG_HEX reads base 16 with or without 0x, while ARG_NUM follows C prefixes, so "010" is octal 8
// and "09" fails. Any trailing character, even a space, rejects the word, and kinds outside the
// known ones return -1.
TEST(MenuConvert, NumbersByKind) {
  struct Case {
    const char* text;
    int kind;
    int rc;
    uint32_t value;
  } cases[] = {
      {"1000", ARG_HEX, 0, 0x1000},
      {"0x1f", ARG_HEX, 0, 0x1f},
      {"DeadBeef", ARG_HEX, 0, 0xdeadbeef},
      {"zz", ARG_HEX, -1, 0},
      {"10 ", ARG_HEX, -1, 0},
      {"", ARG_HEX, -1, 0},
      {"12", ARG_NUM, 0, 12},
      {"0x10", ARG_NUM, 0, 16},
      {"010", ARG_NUM, 0, 8},
      {"0", ARG_NUM, 0, 0},
      {"09", ARG_NUM, -1, 0},
      {"12abc", ARG_NUM, -1, 0},
      {"-1", ARG_NUM, 0, 0xffffffff},
      {"4294967295", ARG_NUM, 0, 0xffffffff},
      // Out of range saturates as a 32-bit strtoul does, on every word size.
      {"100000000", ARG_HEX, 0, 0xffffffff},
      {"99999999999", ARG_NUM, 0, 0xffffffff},
      {"7", 4, -1, 0},
      {"7", 0, -1, 0},
  };
  for (const Case& c : cases) {
    // Starting from a nonzero value proves that a successful conversion of "0" really writes the
    // result.
    arg_value_t v = 12345;
    EXPECT_EQ(arg_convert(c.text, &v, c.kind), c.rc) << c.text << " kind " << c.kind;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// Text values are heap copies returned through the value slot and released with arg_freestring();
// 127 characters are accepted and 128 rejected, both by arg_convert and by arg_dupstring.
TEST(MenuConvert, TextIsCopiedUpTo127Characters) {
  arg_value_t v = 0;
  ASSERT_EQ(arg_convert("my file", &v, ARG_TEXT), 0);
  char* copy = reinterpret_cast<char*>(v);
  EXPECT_STREQ(copy, "my file");
  arg_freestring(copy);

  std::string max(127, 'a'), over(128, 'a');
  ASSERT_EQ(arg_convert(max.c_str(), &v, ARG_TEXT), 0);
  arg_freestring(reinterpret_cast<char*>(v));
  EXPECT_EQ(arg_convert(over.c_str(), &v, ARG_TEXT), -1);
  EXPECT_EQ(arg_dupstring(over.c_str()), nullptr);
}

// Lookup compares only the first word, exactly and case-sensitively; with two "peek" entries the
// one appended first is returned.
TEST(MenuLookup, FirstWordExactAndCaseSensitive) {
  cmdlist_t* list = keep(cmdlist_new());
  cmd_t* peek = keep(cmd_new("peek", "read", noop));
  cmd_t* peek2 = keep(cmd_new("peek", "shadowed", noop));
  cmd_t* pk = keep(cmd_new("pk", "short", noop));
  cmdlist_append(list, peek);
  cmdlist_append(list, peek2);
  cmdlist_append(list, pk);
  EXPECT_EQ(cmd_lookup(list, "peek"), peek);
  EXPECT_EQ(cmd_lookup(list, "peek 1000"), peek);
  EXPECT_EQ(cmd_lookup(list, "pk\t1"), pk);
  EXPECT_EQ(cmd_lookup(list, "Peek"), nullptr);
  EXPECT_EQ(cmd_lookup(list, "pee"), nullptr);
  EXPECT_EQ(cmd_lookup(list, "peeks"), nullptr);
  // Five characters of "peek " plus 123 digits make 128, one past the longest accepted line;
  // dropping one digit makes it match again.
  std::string longLine = "peek " + std::string(123, '1');  // 128 characters
  EXPECT_EQ(cmd_lookup(list, longLine.c_str()), nullptr);
  longLine.pop_back();
  EXPECT_EQ(cmd_lookup(list, longLine.c_str()), peek);
}

class MenuExec : public StdioTest {
 protected:
  cmd_t* cmd = nullptr;
  void SetUp() override {
    // The first two arguments are hex and the third a number, so the same answer text can decode
    // differently depending on position.
    cmd = keep(cmd_new("poke", "write", record));
    cmd_add_arg(cmd, ARG_HEX, "addr", "Enter address");
    cmd_add_arg(cmd, ARG_HEX, "data", "Enter data value (hex, example 0f0f0f0f): ");
    cmd_add_arg(cmd, ARG_NUM, "n", "Enter n: ");
  }
};

TEST_F(MenuExec, ArgumentsOnTheLineAndPrompted) {
  // Only the address comes from the line, so "0f0f" answers the data prompt as hex 3855 and "0x20"
  // answers n as 32. Each prompt is followed by a newline in the output.
  feed("0f0f\n0x20\n");
  capture();
  EXPECT_EQ(cmd_menu_exec(cmd, "poke 1000"), 7);
  EXPECT_EQ(output(), "Enter data value (hex, example 0f0f0f0f): \nEnter n: \n");
  EXPECT_EQ(seen, (std::vector<std::string>{"4096", "3855", "32"}));

  capture();
  // A line that does not start with the command name still runs it, with every argument prompted;
  // the fed input is already used up, so reading the address fails.
  EXPECT_EQ(cmd_menu_exec(cmd, "2"), -1);  // menu number: everything prompted, input ends
  EXPECT_EQ(output(), "Enter address\nError reading line from user\n");
}

TEST_F(MenuExec, Errors) {
  struct Case {
    const char* line;
    const char* input;
    const char* want;
  } cases[] = {
      {"poke zz", "", "Error: invalid argument: zz\n"},
      {"poke 1 2 3x", "", "Error: invalid argument: 3x\n"},
      {"poke 1", "\n", "Enter data value (hex, example 0f0f0f0f): \nError reading line from user\n"},
      {"poke 1", "xyz\n", "Enter data value (hex, example 0f0f0f0f): \nError: invalid argument: xyz\n"},
  };
  // Errors echo the offending word, even when earlier words parsed, as "3x" shows; an empty answer
  // counts as a read failure.
  for (const Case& c : cases) {
    feed(c.input);
    capture();
    EXPECT_EQ(cmd_menu_exec(cmd, c.line), -1) << c.line;
    EXPECT_EQ(output(), c.want) << c.line;
  }
  // A 128-character argument is rejected as too long before any prompt or conversion.
  std::string longArg = "poke " + std::string(128, '1');
  capture();
  EXPECT_EQ(cmd_menu_exec(cmd, longArg.c_str()), -1);
  EXPECT_EQ(output(), "Error: argument is too long\n");
}

TEST_F(MenuExec, GroupedTextArgument) {
  cmd_t* d = keep(cmd_new("dev2file", "copy", recordText));
  cmd_add_arg(d, ARG_TEXT, "file name", "Enter file name: ");
  cmd_add_arg(d, ARG_HEX, "addr", "Enter start address: ");
  cmd_add_arg(d, ARG_HEX, "count", "Enter count: ");
  capture();
  // The quoted group fills the text argument, and "10" is hex 16; with all three on the line
  // nothing is prompted.
  EXPECT_EQ(cmd_menu_exec(d, "dev2file \"my file\" 0 10"), 5);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"my file", "0", "16"}));
}

TEST_F(MenuExec, OverlongAnswerIsCutAndItsRestDiscarded) {
  cmd_t* d = keep(cmd_new("runAVM", "run", recordText));
  cmd_add_arg(d, ARG_TEXT, "file name", "Enter file name: ");
  cmd_add_arg(d, ARG_HEX, "a", "a: ");
  cmd_add_arg(d, ARG_HEX, "b", "b: ");
  // The 300-character answer is cut to 127 characters and the rest of that input line discarded,
  // so "5" and "6" still answer the next two prompts.
  feed(std::string(300, 'f') + "\n5\n6\n");
  capture();
  EXPECT_EQ(cmd_menu_exec(d, "runAVM"), 5);
  // The captured output is collected only to end the capture; its content is not checked here.
  output();
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(127, 'f'), "5", "6"}));
}

TEST(MenuShow, ListPaddingAndMenus) {
  cmdlist_t* list = keep(cmdlist_new());
  cmd_t* peek = keep(cmd_new("peek", "read memory or register", noop));
  cmd_add_arg(peek, ARG_HEX, "addr", "Enter address: ");
  cmd_t* wide = keep(cmd_new("dev2file", "copy device memory to file", noop));
  cmd_add_arg(wide, ARG_TEXT, "file name", "p");
  cmd_add_arg(wide, ARG_HEX, "addr", "p");
  cmd_add_arg(wide, ARG_HEX, "count", "p");
  cmdlist_append(list, peek);
  cmdlist_append(list, wide);
  ::testing::internal::CaptureStdout();
  // Name and argument placeholders are padded to 30 columns before the description; "peek <addr>"
  // is 11 characters followed by 19 spaces, while the longer dev2file line gets a single space.
  cmd_showlist(list);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nList of available commands:\r\n"
            "peek <addr>                   read memory or register\n"
            "dev2file <file name> <addr> <count> copy device memory to file\n");

  menu_t* root = keep(menu_new("Root"));
  menu_t* sub = keep(menu_new("Sub"));
  menu_add_submenu(root, sub, "Go down");
  menu_add_cmd(sub, peek, "read register");
  ::testing::internal::CaptureStdout();
  // Only a submenu shows the "99|up" line; the root menu omits it.
  menu_show(root);
  menu_show(sub);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n Root\n1) Go down\n\n0|menu >> Repeat this menu\nhelp >>>> List all commands\n"
            "q|Q >>>>> Quit\n\n"
            "\n Sub\n1) read register\n\n0|menu >> Repeat this menu\n99|up >>> Return to the last menu\n"
            "help >>>> List all commands\nq|Q >>>>> Quit\n\n");

  ::testing::internal::CaptureStdout();
  // The tree prints each submenu label, its numbered commands, the command's name and help, then
  // each argument with its prompt, ending with a count of commands.
  cmd_show_menutree(root);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "<Go down>\n"
            "\t\t1) read register\n"
            "\t\t   peek - read memory or register\n"
            "\t\t\taddr - Enter address: \n"
            "\n"
            "\nTotal Commands:  1\n");
}

class MenuLoop : public StdioTest {
 protected:
  menu_t* root = nullptr;
  menu_t* sub = nullptr;
  cmdlist_t* list = nullptr;
  void SetUp() override {
    root = keep(menu_new("Root"));
    sub = keep(menu_new("Sub"));
    list = keep(cmdlist_new());
    cmd_t* peek = keep(cmd_new("peek", "read", record));
    cmd_add_arg(peek, ARG_HEX, "addr", "Enter address: ");
    cmd_add_arg(peek, ARG_HEX, "b", "b: ");
    cmd_add_arg(peek, ARG_HEX, "c", "c: ");
    cmdlist_append(list, peek);
    menu_add_cmd(root, peek, "read");
    // Items 1 to 4 all run peek, which makes the submenu item number 5.
    for (int i = 0; i < 3; i++) menu_add_cmd(root, peek, "read again");
    menu_add_submenu(root, sub, "Sub menu");
    menu_add_cmd(sub, peek, "read");
  }
  std::string show(const menu_t* m) {
    ::testing::internal::CaptureStdout();
    menu_show(m);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(MenuLoop, ReservedInputsNumbersAndCommands) {
  std::string rootMenu = show(root), subMenu = show(sub);
  // Both "99" and "up" fail at the root, an empty line reports null input, and lines beginning
  // with "#" or "/" only cause a new prompt. "42" and "nope" are rejected, "5" enters Sub, and "0"
  // and "menu" repeat it. After "help" lists the commands, "peek 1 2 3" runs with no prompts, "99"
  // returns to Root, and "q" ends the loop before the last line.
  feed("99\nup\n\n# comment\n/ also ignored\n42\nnope\n5\n0\nmenu\nhelp\npeek 1 2 3\n99\nq\nnever read\n");
  capture();
  menu_execute(root, list);
  EXPECT_EQ(output(), rootMenu +
                          "> Error: already at the top level\r\n> Error: already at the top level\r\n"
                          "> Error: user input was NULL\n> > > Error: not a valid entry\r\n"
                          "> Error: not a valid entry\r\n> " +
                          subMenu + "> " + subMenu + "> " + subMenu +
                          "> \nList of available commands:\r\n"
                          "peek <addr> <b> <c>           read\n"
                          "> > " +
                          rootMenu + "> ");
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(MenuLoop, NumberRunsCommandWithPromptsAndEndOfInputQuits) {
  // Menu item 1 prompts for all three hex arguments, so "a", "b" and "c" arrive as 10, 11 and 12;
  // the end of input after the unterminated "c" then ends the loop.
  feed("1\na\nb\nc");  // last line without line end, then end of input
  capture();
  menu_execute(root, list);
  std::string out = output();
  EXPECT_EQ(out, show(root) + "> Enter address: \nb: \nc: \n> ");
  EXPECT_EQ(seen, (std::vector<std::string>{"10", "11", "12"}));
}
