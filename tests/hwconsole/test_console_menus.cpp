// The console's menus as built by user_create_menu: every title, command,
// description, argument kind and prompt, shown through cmd_show_menutree;
// how the file commands read their lines; and that scans and tests on the
// simulated chips (linked in) leave the active connection alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hwsim.h"
#include "quorhwtst.h"
#include "quorhwutil.h"

TEST(ConsoleMenus, TreeOfAllTwelveCommands) {
  static cmdlist_t* list = cmdlist_new();  // records live as long as the program
  static menu_t* root = user_create_menu(list);
  ASSERT_EQ(list->count, 12);
  const char* order[] = {"list",     "select",   "peek",   "poke", "dump",       "fill",
                         "dev2file", "file2dev", "runAVM", "halt", "initStatus", "testIO"};
  for (int i = 0; i < 12; i++) EXPECT_STREQ(list->cmds[i]->name, order[i]);
  const int kinds[][3] = {{0},
                          {ARG_NUM},
                          {ARG_HEX},
                          {ARG_HEX, ARG_HEX},
                          {ARG_HEX, ARG_HEX},
                          {ARG_HEX, ARG_HEX, ARG_HEX},
                          {ARG_TEXT, ARG_HEX, ARG_HEX},
                          {ARG_TEXT},
                          {ARG_TEXT},
                          {0},
                          {0},
                          {ARG_NUM}};
  for (int i = 0; i < 12; i++)
    for (int a = 0; a < list->cmds[i]->argc; a++) EXPECT_EQ(list->cmds[i]->args[a]->kind, kinds[i][a]) << order[i];

  ::testing::internal::CaptureStdout();
  cmd_show_menutree(root);
  std::string count = "Enter block length in DWORDS(hex, example 20): ";
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "<Device Connection>\n"
      "\t\t1) List available connections\n\t\t   list - List available connections\n\n"
      "\t\t2) Select active connection\n\t\t   select - Select active connection\n"
      "\t\t\tdevice - Enter connection ID from list of available connections: \n\n"
      "<Device Access Utilities>\n"
      "\t\t1) read register\n\t\t   peek - read memory or register\n\t\t\taddr - Enter address: \n\n"
      "\t\t2) write register\n\t\t   poke - write memory or register\n\t\t\taddr - Enter address\n"
      "\t\t\tdata - Enter data value (hex, example 0f0f0f0f): \n\n"
      "\t\t3) dump\n\t\t   dump - read memory block or registers\n\t\t\taddr - Enter address: \n"
      "\t\t\tcount - " +
          count +
          "\n\n"
          "\t\t4) fill\n\t\t   fill - fill memory block or registers\n\t\t\taddr - Enter address: \n"
          "\t\t\tcount - " +
          count +
          "\n\t\t\tvalue - Enter fill pattern (hex, example 0f0f0f0f): \n\n"
          "\t\t5) dev2file\n\t\t   dev2file - copy device memory to file\n\t\t\tfile name - Enter file name: \n"
          "\t\t\taddr - Enter start address: \n\t\t\tcount - " +
          count +
          "\n\n"
          "\t\t6) file2dev\n\t\t   file2dev - load device memory from file\n\t\t\tfile name - Enter file name: \n\n"
          "\t\t7) runAVM\n\t\t   runAVM - run AVM script\n\t\t\tfile name - Enter file name: \n\n"
          "<Control Access Utilities>\n"
          "\t\t1) halt CCPU\n\t\t   halt - halt CCPU\n\n"
          "<Tests>\n"
          "\t\t1) get initialization status\n\t\t   initStatus - get initialization status\n\n"
          "\t\t2) test device interfaces\n\t\t   testIO - test device interfaces\n"
          "\t\t\tIterations - Enter iterations: \n\n"
          "\nTotal Commands:  12\n");
}

// Lines read from scripts and load files are bounded by their buffers; the
// rest of an overlong line is dropped with it, so a value beyond the limit
// never runs as a line of its own.
TEST(ConsoleFiles, OverlongLinesAreCutAndTheirRestDropped) {
  char dir[] = "/tmp/hwcon-files-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/long.avm", load = std::string(dir) + "/long.txt";
  struct Case {
    std::string path, text;
    int32_t (*handler)(arg_value_t*);
    std::string want;
  } cases[] = {
      {script, "//" + std::string(300, ' ') + "0c480300 00000000 00000000 00000008\nshort\n", func_runAVM,
       "\nProcess transaction file: " + script + "\n\nScript process complete:\n    file_name: " + script +
           "\n    num lines: 2\n num commands: 0\n\n"},
      {load, "#" + std::string(300, ' ') + "0x0C480000, 5\n# end\n", func_file2dev,
       "--> fillFromFile() complete lineCount=2 addrCount=0\n"},
  };
  hDevice = -1;  // no device: any request would fail and show in the output
  for (const Case& c : cases) {
    FILE* f = std::fopen(c.path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(c.text.c_str(), f);
    std::fclose(f);
    arg_value_t values[CMD_MAX_ARGS] = {reinterpret_cast<arg_value_t>(c.path.c_str())};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(c.handler(values), 0) << c.path;
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want) << c.path;
    unlink(c.path.c_str());
  }
  rmdir(dir);
}

// The device scan, the initialisation report and the I/O test select the
// connections they need; afterwards the user's choice is back, whatever it
// was and whether or not the chips answered.
TEST(ConsoleState, ScansAndTestsKeepTheActiveConnection) {
  char node[] = "/tmp/hwcon-state-XXXXXX";
  hDevice = mkstemp(node);
  ASSERT_GE(hDevice, 0);
  hwsim::reset();
  struct Run {
    const char* what;
    const char* faults;
    int (*run)();
    int result;
  } runs[] = {
      {"scan", nullptr, [] { return bsp_scanDevices(hDevice); }, 0},
      {"scan, identity read failing", "read:0x0c1004f8", [] { return bsp_scanDevices(hDevice); }, -1},
      {"scan, no TQ3310", "no-tq3310", [] { return bsp_scanDevices(hDevice); }, 0},
      {"initStatus", nullptr, [] { return bsp_initStatus(hDevice); }, 0},
      {"testIO", nullptr, [] { return bsp_testIO(hDevice, 1); }, 0},
      {"testIO with a difference", "corrupt:0x0c480010", [] { return bsp_testIO(hDevice, 1); }, -1},
  };
  for (const Run& r : runs) {
    for (int conn : {CONN_TQ4420, CONN_TQ3310_GPIO, CONN_SERDES_TQ3310}) {
      hwsim::setFaults(r.faults);
      activeConnection = conn;
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(r.run(), r.result) << r.what;
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(activeConnection, conn) << r.what;
    }
  }
  hwsim::setFaults(nullptr);
  close(hDevice);
  unlink(node);
  hwsim::reset();
}
