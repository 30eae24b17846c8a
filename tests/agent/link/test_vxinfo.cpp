// Identification values reported in the banner and to the controller.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "link/vxinfo.h"

// The build time must look like "Mmm dd yyyy - hh:mm:ss" with a space-padded day. The expected
// compiler string is built from the compiler's own version macros, so it follows whatever compiler
// builds the test.
TEST(VxInfo, Values) {
  EXPECT_STREQ(vxInfoProductStr(), "Vexil");
  EXPECT_STREQ(vxInfoBuildPlatform(), "Linux");
  EXPECT_STREQ(vxInfoTraceLevel(), "disabled");
  EXPECT_TRUE(std::regex_match(std::string(vxInfoBuildTimeStr()),
                               std::regex(R"([A-Z][a-z]{2} [ 0-9]\d \d{4} - \d\d:\d\d:\d\d)")))
      << vxInfoBuildTimeStr();
#if defined(__clang__)
  std::string want = "Clang [" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "]";
#else
  std::string want = "GCC [" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "]";
#endif
  EXPECT_EQ(vxInfoBuildCompiler(), want);
}
