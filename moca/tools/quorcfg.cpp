// quorcfg: shows and changes the MoCA interface's stored static
// configuration, and restores the default configuration.
#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "QuorLib.h"
#include "quortool.h"

namespace {

// Kind picks how a value is parsed, stored and printed. Unsigned and Signed occupy a 4-byte word
// in the record; Text is the one byte-array field, mocapassword.
enum class Kind { Unsigned, Signed, Text };
// Check picks the test takeValue applies: None accepts any parsed value, Range needs lo <= v <=
// hi, and Either needs v == lo or v == hi. Length bounds a text value's length, and a numeric
// entry marked Length would be refused outright.
enum class Check { None, Range, Either, Length };

// One parameter option. Its id fixes its bit in the selection masks and its
// place in printing and merging; values are checked against [lo, hi] (or
// "lo or hi", or a text length within [lo, hi]).
struct Param {
  int id;
  const char* name;
  size_t offset;  // of its field in the static configuration record
  Kind kind;
  Check check;
  // Bounds are int64_t so that a signed -1 and an unsigned value up to 0xFFFFFFFF both compare
  // correctly in takeValue without wrapping.
  int64_t lo, hi;
  // A format containing 'x' receives the raw unsigned word, and any other format receives the word
  // reinterpreted as int32_t (see printParam).
  const char* format;
  const char* help;
  const char* valueTag;  // shown after the option in the help text
};

// F turns a field name into its byte offset inside QuorStaticCfg, which wordAt, setWord and textAt
// add to a record's address.
#define F(field) offsetof(QuorStaticCfg, field)
// Entries must stay in id order with kParams[i].id == i + 1, because main maps a getopt value back
// with kParams[c - kLongBase - 1] and walk prints in array order. Example: mocaversion accepts
// only 17 or 32, which it prints as 0x11 or 0x20.
constexpr Param kParams[] = {
    {1, "mocaversion", F(mocaversion), Kind::Unsigned, Check::Either, 17, 32, "mocaversion = 0x%02x\n",
     "Gets/sets MoCA version (0x11 or 0x20)", "[=VALUE]"},
    {2, "testmode", F(testmode), Kind::Unsigned, Check::Range, 0, 15, "testmode = %d\n", "Gets/sets test mode (0-12)",
     "[=VALUE]"},
    {3, "testparam1", F(testparam1), Kind::Unsigned, Check::None, 0, 0, "testparam1 = 0x%08x\n",
     "Gets/sets test parameter 1", "[=VALUE]"},
    {4, "testparam2", F(testparam2), Kind::Unsigned, Check::None, 0, 0, "testparam2 = 0x%08x\n",
     "Gets/sets test parameter 2", "[=VALUE]"},
    {5, "testparam3", F(testparam3), Kind::Unsigned, Check::None, 0, 0, "testparam3 = 0x%08x\n",
     "Gets/sets test parameter 3", "[=VALUE]"},
    {6, "testparam4", F(testparam4), Kind::Unsigned, Check::None, 0, 0, "testparam4 = 0x%08x\n",
     "Gets/sets test parameter 4", "[=VALUE]"},
    {7, "turbomode", F(turbomode), Kind::Unsigned, Check::Range, 0, 1, "turbomode = %d\n", "Gets/sets turbo mode (0-1)",
     "[=VALUE]"},
    {8, "miipauseprilevel", F(miipauseprilevel), Kind::Signed, Check::Range, -1, 4, "miipauseprilevel = %d\n",
     "Gets/sets MII pause priority level(-1,0-4)", "[=VALUE]"},
    {9, "miispeed", F(miispeed), Kind::Unsigned, Check::Range, 1, 4, "miispeed = %1d\n", "Gets/sets MII speed (1-4)",
     "[=VALUE]"},
    {10, "policingmode", F(policingmode), Kind::Unsigned, Check::Range, 0, 1, "policingmode = %d\n",
     "Gets/sets policing mode (0-1)", "[=VALUE]"},
    {11, "pqosclassifymode", F(pqosclassifymode), Kind::Unsigned, Check::Range, 0, 1, "pqosclassifymode = %d\n",
     "Gets/sets PQoS classification mode(0-1)", "[=VALUE]"},
    {12, "retxpriority", F(retxpriority), Kind::Unsigned, Check::Range, 0, 15, "retxpriority = 0x%1x\n",
     "Gets/sets retransmission priority(0-15)", "[=VALUE]"},
    {13, "txpriorityper", F(txpriorityper), Kind::Unsigned, Check::Range, 0, 15, "txpriorityper = 0x%1x\n",
     "Gets/sets transmission priority PER(0-15)", "[=VALE]"},
    {14, "failovermode", F(failovermode), Kind::Unsigned, Check::Range, 0, 1, "failovermode = %d\n",
     "Gets/sets failover mode (0-1)", "[=VALUE]"},
    {15, "handoffmode", F(handoffmode), Kind::Unsigned, Check::Range, 0, 1, "handoffmode = %d\n",
     "Gets/sets handoff mode (0-1)", "[=VALUE]"},
    {16, "initialrole", F(initialrole), Kind::Unsigned, Check::Range, 0, 2, "initialrole = %d\n",
     "Gets/sets initial role(0-2)", "[=VALUE]"},
    {17, "lmomode", F(lmomode), Kind::Unsigned, Check::Range, 0, 240, "lmomode = %d\n", "Gets/sets LMO mode (0-1)",
     "[=VALUE]"},
    {18, "mocapassword", F(mocapassword), Kind::Text, Check::Length, 12, 17, "mocapassword = %s\n",
     "Gets/sets MoCA password(length <=17)", "[=VALUE]"},
    {19, "preferrednc", F(preferrednc), Kind::Unsigned, Check::Range, 0, 1, "preferrednc = %d\n",
     "Gets/sets preferred NC mode (0-1)", "[=VALUE]"},
    {20, "securitymode", F(securitymode), Kind::Unsigned, Check::Range, 0, 1, "securitymode = %d\n",
     "Gets/sets security mode (0-1)", "[=VALUE]"},
    {21, "networksearch", F(networksearch), Kind::Unsigned, Check::Range, 0, 1, "networksearch = %d\n",
     "Gets/sets network search mode (0-1)", "[=VALUE]"},
    {22, "freqplan", F(freqplan), Kind::Unsigned, Check::Range, 0, 6, "freqplan = %d\n",
     "Gets/sets frequency plan (0-5)", "[=VALUE]"},
    {23, "channelmask", F(channelmask), Kind::Unsigned, Check::None, 0, 0, "channelmask = 0x%08x\n",
     "Gets/sets channel mask", "[=VALUE]"},
    {24, "lof", F(lof), Kind::Signed, Check::None, 0, 0, "lof = %d\n", "Gets/sets last operating frequency",
     "[=VALUE]"},
    {25, "primchnoffset", F(primchnoffset), Kind::Unsigned, Check::None, 0, 0, "primchnoffset = 0x%08x\n",
     "Gets/sets primary channel offset mask", "[=VALUE]"},
    {26, "secchnoffset", F(secchnoffset), Kind::Unsigned, Check::None, 0, 0, "secchnoffset = 0x%08x\n",
     "Gets/sets secondary channel offset mask", "[=VALUE]"},
    {27, "beacontxpower", F(beacontxpower), Kind::Unsigned, Check::Range, 0, 10, "beacontxpower = %d\n",
     "Gets/sets beacon TX power (0-10)", "[=VALUE]"},
    {28, "taboomask", F(taboomask), Kind::Unsigned, Check::None, 0, 0, "taboomask = 0x%06x\n", "Gets/sets taboo mask",
     "[=VALUE]"},
    {29, "taboooffset", F(taboooffset), Kind::Unsigned, Check::None, 0, 0, "taboooffset = %d\n",
     "Gets/sets taboo offset", "[=VALUE]"},
    {30, "tlpmin", F(tlpmin), Kind::Unsigned, Check::None, 0, 0, "tlpmin = %d\n",
     "Gets/sets Min Time of Listening Phase (0-95)", "[=VALUE]"},
    {31, "tlpmax", F(tlpmax), Kind::Unsigned, Check::None, 0, 0, "tlpmax = %d\n",
     "Gets/sets Max Time of Listening Phase (0-95)", "[=VALUE]"},
    {32, "encwordlennper", F(encwordlennper), Kind::Unsigned, Check::None, 0, 0, "encwordlennper = %d\n",
     "Gets/sets encoding word length for NPER", "[=VALUE]"},
    {33, "encwordlenvlper", F(encwordlenvlper), Kind::Unsigned, Check::None, 0, 0, "encwordlenvlper = %d\n",
     "Gets/sets encoding word length for VLPER", "[=VALUE]"},
    {34, "featureflags", F(featureflags), Kind::Unsigned, Check::None, 0, 0, "featureflags = %d\n",
     "Gets/sets PHY feature enable flags", "[=VALUE]"},
    {35, "maxtxpower", F(maxtxpower), Kind::Unsigned, Check::Range, 0, 10, "maxtxpower = %d\n",
     "Gets/sets maximum TX power (0-10)", "[=VALUE]"},
    {36, "phymargin", F(phymargin), Kind::Unsigned, Check::Range, 0, 0x7fffffff, "phymargin = %d\n",
     "Gets/sets PHY margin for 50MHz channel", "[=VALUE]"},
    {37, "phymarginnper", F(phymarginnper), Kind::Unsigned, Check::Range, 0, 0x7fffffff, "phymarginnper = %d\n",
     "Gets/sets PHY margin for 100MHz NPER", "[=VALUE]"},
    {38, "phymarginvlper", F(phymarginvlper), Kind::Unsigned, Check::Range, 0, 0x7fffffff, "phymarginvlper = %d\n",
     "Gets/sets PHY margin for 100MHz VLPER", "[=VALUE]"},
    {39, "tpcmode", F(tpcmode), Kind::Unsigned, Check::None, 0, 0, "tpcmode = %d\n", "Gets/sets TPC mode", "[=VALUE]"},
    {40, "tpcphyrate50", F(tpcphyrate50), Kind::Unsigned, Check::None, 0, 0, "tpcphyrate50 = %d\n",
     "Gets/sets TPC target PHY rate for 50MHz", "[=VALUE]"},
    {41, "tpcphyratenper", F(tpcphyratenper), Kind::Unsigned, Check::None, 0, 0, "tpcphyratenper = %d\n",
     "Gets/sets TPC target PHY rate for 100MHz NPER", "[=VALUE]"},
    {42, "tpcphyratevlper", F(tpcphyratevlper), Kind::Unsigned, Check::None, 0, 0, "tpcphyratevlper = %d\n",
     "Gets/sets TPC target PHY rate for 100MHz VLPER", "[=VALUE]"},
    {43, "mocaseqnummr", F(mocaseqnummr), Kind::Unsigned, Check::None, 0, 0, "mocaseqnummr = %d\n",
     "Gets/sets MoCA Reset sequence number", "[=VALUE]"},
};
#undef F
constexpr int kParamCount = sizeof kParams / sizeof kParams[0];
// The 43 ids fill bits 0..31 of g_maskLow and bits 0..10 of g_maskHigh. The assert keeps main's
// option array size and this mask layout in step with the table.
static_assert(kParamCount == 43);
// Restore takes the id after the table, giving getopt value 1044. selectParam is never called with
// it.
constexpr int kRestoreId = 44;
// The password field's full size, used to zero the field and to bound reads of it, so a read stops
// at the field's end even when no terminator is present.
constexpr size_t kPasswordSize = sizeof(QuorStaticCfg::mocapassword);

// getopt_long values of the long-only options: parameters are kLongBase + id.
constexpr int kLongBase = 1000;

QuorIf g_QuorIf;
// Record read from the daemon: set mode merges into it and writes it back, and every print reads
// from it.
QuorStaticCfg g_quorCfgParams_get;
// Holds only values parsed from the command line. main zeroes it, so a parameter selected without
// a value stays 0 here.
QuorStaticCfg g_quorCfgParams_set;
// Option flags set by main. -g and -s refuse each other at parse time, but -a sets g_get without
// that check.
int g_get, g_set, g_all, g_list, g_do_restore, g_iface;
const char* g_ifname;
uint32_t g_maskLow, g_maskHigh;  // bit (id - 1) for ids 1..32, bit (id - 33) for 33..44

// Example: id 5 sets bit 4 of g_maskLow, and id 35 sets bit 2 of g_maskHigh.
void selectParam(int id) {
  if (id <= 32)
    g_maskLow |= 1u << (id - 1);
  else
    g_maskHigh |= 1u << (id - 33);
}
bool selected(int id) { return id <= 32 ? (g_maskLow >> (id - 1)) & 1 : (g_maskHigh >> (id - 33)) & 1; }

// Copies exactly 4 bytes, so every non-text field the table names must be a 4-byte integer. memcpy
// avoids alignment and aliasing casts.
uint32_t wordAt(const QuorStaticCfg& cfg, const Param& p) {
  uint32_t w;
  memcpy(&w, reinterpret_cast<const char*>(&cfg) + p.offset, 4);
  return w;
}
void setWord(QuorStaticCfg* cfg, const Param& p, uint32_t w) { memcpy(reinterpret_cast<char*>(cfg) + p.offset, &w, 4); }
char* textAt(QuorStaticCfg* cfg, const Param& p) { return reinterpret_cast<char*>(cfg) + p.offset; }

// Builds the help from the table, so each parameter's line comes from its name, valueTag and help.
// It exits with status 1, also for --help.
[[noreturn]] void usage(const char* prog) {
  printf("Usage: %s [OPTION]...\n\nOptions:\n", prog);
  auto line = [](const char* option, const char* desc) { quortool::helpLine(stdout, option, desc, 30); };
  line("-i <iface>", "Selects Quor interface to use");
  line("-L", "Lists all Quor interfaces");
  line("-g, --get", "Gets the Quor configuration");
  line("-s, --set", "Sets the Quor configuration");
  line("-a, --all", "Specifies all parameters (for read only)");
  for (const Param& p : kParams) {
    char col[64];
    // 64 bytes hold the indent, "--", the longest name and "[=VALUE]"; snprintf truncates anything
    // longer.
    snprintf(col, sizeof col, "    --%s%s", p.name, p.valueTag);
    line(col, p.help);
  }
  line("    --restore", "Restores to the default configuration");
  line("-?, --help", "Displays this help page");
  printf("\nNote: Must use quorrst for changes to take effect.\n\n");
  exit(1);
}

// Validates an option's value and stores it in the set record; false when
// the value is not acceptable.
bool takeValue(const Param& p, const char* value) {
  // The length must lie in [lo, hi], which is 12 to 17 for the password. The field is zeroed first
  // so a shorter value leaves no bytes of an earlier one, and no terminator is written beyond that
  // zeroing.
  if (p.kind == Kind::Text) {
    size_t len = strlen(value);
    if (len < static_cast<size_t>(p.lo) || len > static_cast<size_t>(p.hi)) return false;
    char* field = textAt(&g_quorCfgParams_set, p);
    memset(field, 0, kPasswordSize);
    memcpy(field, value, len);
    return true;
  }
  int64_t v;
  // Signed values are parsed as int32_t and unsigned ones as uint32_t, then both widen to int64_t.
  // For miipauseprilevel, "-1" gives v = -1, which lies inside [-1, 4] and is stored as the word
  // 0xFFFFFFFF.
  if (p.kind == Kind::Signed) {
    int32_t s;
    if (!quortool::parseS32(value, &s)) return false;
    v = s;
  } else {
    uint32_t u;
    if (!quortool::parseU32(value, &u)) return false;
    v = u;
  }
  switch (p.check) {
    case Check::None: break;
    case Check::Range:
      if (v < p.lo || v > p.hi) return false;
      break;
    case Check::Either:
      if (v != p.lo && v != p.hi) return false;
      break;
    // Only the Text entry carries Length, and it has already returned above.
    case Check::Length: return false;
  }
  setWord(&g_quorCfgParams_set, p, static_cast<uint32_t>(v));
  return true;
}

void printParam(const Param& p, QuorStaticCfg* cfg) {
  if (p.kind == Kind::Text) {
    // Bounded: the daemon's text need not be terminated.
    printf("mocapassword = %.*s\n", static_cast<int>(strnlen(textAt(cfg, p), kPasswordSize)), textAt(cfg, p));
    return;
  }
  uint32_t w = wordAt(*cfg, p);
  // Hex formats receive the word as uint32_t and decimal ones as int32_t, so a signed field
  // holding 0xFFFFFFFF prints as -1.
  if (strchr(p.format, 'x') != nullptr)
    printf(p.format, w);
  else
    printf(p.format, static_cast<int32_t>(w));
}

// Copies a selected value into the current record when it differs; true
// when it did.
bool mergeParam(const Param& p) {
  // A set-record password shorter than lo counts as no change, as does an identical string. An
  // example of the short case is the empty one left when --mocapassword had no value.
  if (p.kind == Kind::Text) {
    char* cur = textAt(&g_quorCfgParams_get, p);
    const char* neu = textAt(&g_quorCfgParams_set, p);
    size_t newLen = strnlen(neu, kPasswordSize);
    size_t oldLen = strnlen(cur, kPasswordSize);
    if (newLen < static_cast<size_t>(p.lo) || newLen > static_cast<size_t>(p.hi)) return false;
    if (newLen == oldLen && memcmp(neu, cur, oldLen) == 0) return false;
    memset(cur, 0, kPasswordSize);
    memcpy(cur, neu, newLen);
    return true;
  }
  // The set-record word is copied even when the option had no value, in which case it is the 0
  // main wrote.
  uint32_t neu = wordAt(g_quorCfgParams_set, p);
  if (wordAt(g_quorCfgParams_get, p) == neu) return false;
  setWord(&g_quorCfgParams_get, p, neu);
  return true;
}

// The one walk over the selected parameters in id order: prints in get mode
// or on the print pass after a set, merges in set mode. True when a value
// changed.
bool walk(bool printPass) {
  // Get and set exclude each other except when -a adds g_get to -s. In that case this pass prints
  // and never merges.
  bool changed = false;
  for (const Param& p : kParams) {
    if (!selected(p.id)) continue;
    if (g_get || printPass) printParam(p, &g_quorCfgParams_get);
    if (g_set && !g_get && !printPass && mergeParam(p)) changed = true;
  }
  return changed;
}

[[noreturn]] void closeAndExit(int status) {
  QuorLib_Close(&g_QuorIf);
  exit(status);
}

// Writes the default static, SAPM and RLAPM tables back as the current ones.
[[noreturn]] void restore() {
  // Flag 1 reads the default record, where 0 reads the current one. The Set results are not
  // checked, and each table is written before the next one is read.
  QuorStaticCfg cfg;
  if (QuorLib_GetStaticCfg(&g_QuorIf, 1, &cfg) != 0) closeAndExit(1);
  QuorLib_SetStaticCfg(&g_QuorIf, &cfg);

  // nothrow new yields nullptr on allocation failure instead of throwing, and the next line turns
  // that into exit status 1.
  std::unique_ptr<QuorSapmCfg> sapm(new (std::nothrow) QuorSapmCfg);
  if (!sapm || QuorLib_GetSapmCfg(&g_QuorIf, 1, sapm.get()) != 0) closeAndExit(1);
  QuorLib_SetSapmCfg(&g_QuorIf, sapm.get());

  std::unique_ptr<QuorRlapmCfg> rlapm(new (std::nothrow) QuorRlapmCfg);
  if (!rlapm || QuorLib_GetRlapmCfg(&g_QuorIf, 1, rlapm.get()) != 0) closeAndExit(1);
  QuorLib_SetRlapmCfg(&g_QuorIf, rlapm.get());
  // restore never returns to main, so any -s or -g on the same command line has no effect.
  closeAndExit(0);
}

// Set mode: merge the given values into the current record, store it when
// something changed, read it back and print the selected parameters.
bool setMode() {
  // Starts from the current record (flag 0) so that unselected parameters are written back
  // unchanged.
  if (QuorLib_GetStaticCfg(&g_QuorIf, 0, &g_quorCfgParams_get) != 0) return false;
  bool changed = walk(false);
  // Checked on the merged record whatever was selected, and before anything is stored. Example:
  // tlpmin 10 with tlpmax 10 fails, and nothing is written.
  if (!(g_quorCfgParams_get.tlpmin < g_quorCfgParams_get.tlpmax)) {
    puts("tlpmin >= tlpmax");
    return false;
  }
  // Only a changed record is stored. The read that follows makes the printout show what the daemon
  // holds, not only what was sent.
  if (changed && QuorLib_SetStaticCfg(&g_QuorIf, &g_quorCfgParams_get) != 0) return false;
  if (QuorLib_GetStaticCfg(&g_QuorIf, 0, &g_quorCfgParams_get) != 0) return false;
  walk(true);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  quortool::unbufferStdout();
  memset(&g_quorCfgParams_get, 0, sizeof g_quorCfgParams_get);
  memset(&g_quorCfgParams_set, 0, sizeof g_quorCfgParams_set);

  // 4 fixed options + 43 parameters + --restore + the terminating entry = 49 = kParamCount + 6.
  option longopts[kParamCount + 6];
  int n = 0;
  longopts[n++] = {"get", no_argument, nullptr, 'g'};
  longopts[n++] = {"set", no_argument, nullptr, 's'};
  longopts[n++] = {"all", no_argument, nullptr, 'a'};
  longopts[n++] = {"help", no_argument, nullptr, '?'};
  // Every parameter takes an optional argument: "--turbomode" only selects it, while
  // "--turbomode=1" also supplies a value. getopt_long attaches an optional value only when it is
  // written with '='.
  for (const Param& p : kParams) longopts[n++] = {p.name, optional_argument, nullptr, kLongBase + p.id};
  longopts[n++] = {"restore", no_argument, nullptr, kLongBase + kRestoreId};
  longopts[n] = {nullptr, 0, nullptr, 0};

  int c;
  // '?' is both --help's value and getopt's answer to an unknown option, so both reach usage.
  while ((c = getopt_long(argc, argv, "agi:Ls?", longopts, nullptr)) != -1) {
    switch (c) {
      case 'g':
        if (g_set) quortool::modeConflictExit();
        g_get = 1;
        break;
      case 's':
        if (g_get) quortool::modeConflictExit();
        g_set = 1;
        break;
      case 'a':
        g_all = 1;
        g_get = 1;
        // Selects all 44 mask bits (32 + 12) and forces get mode.
        g_maskLow = 0xffffffffu;
        g_maskHigh = 0xfffu;
        break;
      case 'i':
        g_iface = 1;
        g_ifname = optarg;
        break;
      case 'L': g_list = 1; break;
      case kLongBase + kRestoreId: g_do_restore = 1; break;
      default:
        // c in 1001..1043 maps back to its table entry. A value that fails validation ends in
        // usage with status 1.
        if (c > kLongBase && c <= kLongBase + kParamCount) {
          const Param& p = kParams[c - kLongBase - 1];
          selectParam(p.id);
          if (optarg != nullptr && !takeValue(p, optarg)) usage(argv[0]);
          break;
        }
        usage(argv[0]);
    }
  }

  // -L is handled before the interface is opened and takes precedence over every other option.
  if (g_list) quortool::listInterfacesAndExit();
  quortool::openOrExit(&g_QuorIf, g_ifname);
  // Restore runs before set or get mode and exits on its own.
  if (g_do_restore) restore();

  if (g_set) {
    if (!setMode()) {
      puts("quorcfg set failed");
      closeAndExit(1);
    }
    closeAndExit(0);
  }

  // Get mode with nothing selected prints every parameter.
  if (g_maskLow == 0 && g_maskHigh == 0) {
    g_maskLow = 0xffffffffu;
    g_maskHigh = 0xfffu;
  }
  if (QuorLib_GetStaticCfg(&g_QuorIf, 0, &g_quorCfgParams_get) != 0) {
    puts("Get quor configuration failed");
    closeAndExit(1);
  }
  walk(true);
  closeAndExit(0);
}
