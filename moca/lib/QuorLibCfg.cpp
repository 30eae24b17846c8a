// Configuration families: record get/set, multicast table and filter,
// SAPM/RLAPM extras, PHY modulation bitmask and transmit power variation.
#include <cstdio>
#include <cstring>

#include "QuorLib.h"
#include "QuorLibInternal.h"

using quor::args;
using quor::block;
using quor::call;
using quor::imm;

// The sizes fix the wire layout: getRecord sizes its reply area from sizeof(Rec), and the mcast
// get copies 388 bytes out of a 392-byte reply, so changing these structures changes what is sent
// and read.
static_assert(sizeof(QuorStaticCfg) == 188);
static_assert(sizeof(QuorMcastCfg) == 388);
static_assert(sizeof(QuorCfgV2) == 616);
static_assert(sizeof(QuorRlapmCfg) == 1352);
static_assert(sizeof(QuorSapmCfg) == 8264);
static_assert(sizeof(QuorSapmProfile) == 520);

namespace {

// One record family: get sends the selector and receives 4 + record bytes
// (the first word is not used); set sends the record and ignores its 4-byte
// reply. `name` is given for the families that print diagnostics.
struct Family {
  uint32_t getCmd;
  uint32_t setCmd;
  const char* name;
};

// Only kStatic and kCfgV2 carry a name, so only those families print on bad parameters or a failed
// get; the RLAPM and SAPM families return the same codes silently.
constexpr Family kStatic{QUOR_CMD_GET_STATIC_CFG, QUOR_CMD_SET_STATIC_CFG, "StaticCfg"};
constexpr Family kCfgV2{QUOR_CMD_GET_QUOR_CFG_V2, QUOR_CMD_SET_QUOR_CFG_V2, "QuorCfgV2"};
constexpr Family kRlapm{QUOR_CMD_GET_RLAPM_CFG, QUOR_CMD_SET_RLAPM_CFG, nullptr};
constexpr Family kSapm{QUOR_CMD_GET_SAPM_CFG, QUOR_CMD_SET_SAPM_CFG, nullptr};

void badParams(const char* verb, const Family& f, const void* rec, const void* h) {
  if (f.name != nullptr) std::printf("QuorLib_%s%s: Error! parameter setup is %p pctx is %p\n", verb, f.name, rec, h);
}

template <typename Rec>
int32_t getRecord(const Family& f, QuorIf* h, uint32_t selector, Rec* rec) {
  if (h == nullptr || rec == nullptr) {
    badParams("Get", f, rec, h);
    return -1;
  }
  // The reply area is the record plus the unused leading word, e.g. 188 + 4 = 192 bytes for
  // QuorStaticCfg; on success the record is copied from offset 4.
  constexpr uint32_t kArea = sizeof(Rec) + 4;
  auto reply = quor::area(kArea);
  if (!reply) return -1;
  // The record is cleared before the call, so after a failed call the caller holds zeros rather
  // than stale contents.
  std::memset(rec, 0, sizeof(Rec));
  const int32_t r = call(h, f.getCmd, args({selector}), reply.get(), kArea);
  if (r == 0) {
    std::memcpy(rec, reply.get() + 4, sizeof(Rec));
  } else if (f.name != nullptr) {
    std::printf("Get%s fail\n", f.name);
  }
  return r;
}

template <typename Rec>
int32_t setRecord(const Family& f, QuorIf* h, const Rec* rec) {
  if (h == nullptr || rec == nullptr) {
    badParams("Set", f, rec, h);
    return -1;
  }
  // The set reply is one word that is read and dropped; only call's return code reaches the
  // caller.
  uint32_t ignored = 0;
  return call(h, f.setCmd, block(rec, sizeof(Rec)), &ignored, sizeof ignored);
}

// Compares raw bytes of the whole structure, so the same addresses in a different slot order count
// as a different table.
bool sameTable(const QuorMcastCfg& a, const QuorMcastCfg& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" {

int32_t QuorLib_GetStaticCfg(QuorIf* h, uint32_t sel, QuorStaticCfg* cfg) { return getRecord(kStatic, h, sel, cfg); }
int32_t QuorLib_SetStaticCfg(QuorIf* h, const QuorStaticCfg* cfg) { return setRecord(kStatic, h, cfg); }
int32_t QuorLib_GetQuorCfgV2(QuorIf* h, uint32_t sel, QuorCfgV2* cfg) { return getRecord(kCfgV2, h, sel, cfg); }
int32_t QuorLib_SetQuorCfgV2(QuorIf* h, const QuorCfgV2* cfg) { return setRecord(kCfgV2, h, cfg); }
int32_t QuorLib_GetRlapmCfg(QuorIf* h, uint32_t sel, QuorRlapmCfg* cfg) { return getRecord(kRlapm, h, sel, cfg); }
int32_t QuorLib_SetRlapmCfg(QuorIf* h, const QuorRlapmCfg* cfg) { return setRecord(kRlapm, h, cfg); }
int32_t QuorLib_GetSapmCfg(QuorIf* h, uint32_t sel, QuorSapmCfg* cfg) { return getRecord(kSapm, h, sel, cfg); }
int32_t QuorLib_SetSapmCfg(QuorIf* h, const QuorSapmCfg* cfg) { return setRecord(kSapm, h, cfg); }

int32_t QuorLib_GetMcastCfg(QuorIf* h, uint32_t sel, QuorMcastCfg* cfg, uint32_t* count) {
  if (h == nullptr || cfg == nullptr || count == nullptr) {
    std::puts("QuorLib_GetMcastCfg: Error! parameter setup is NULL");
    return -1;
  }
  std::memset(cfg, 0, sizeof *cfg);
  // 98 words hold one leading word plus the 388-byte table; the leading word is skipped when
  // copying into cfg.
  uint32_t reply[98] = {};
  static_assert(sizeof reply == 392);
  // Any nonzero result is reduced to -1, leaving cfg zeroed and count unchanged.
  if (call(h, QUOR_CMD_GET_MCAST_CFG, args({sel}), reply, sizeof reply) != 0) return -1;
  std::memcpy(cfg, reply + 1, sizeof *cfg);
  *count = quor::mcastCount(*cfg);
  return 0;
}

int32_t QuorLib_SetMcastCfg(QuorIf* h, const QuorMcastCfg* cfg) {
  if (h == nullptr || cfg == nullptr) return -1;
  QuorMcastCfg table;
  uint32_t count = 0;
  // An identical current table returns 0 without sending anything.
  if (QuorLib_GetMcastCfg(h, QUOR_CFG_CURRENT, &table, &count) != 0) {
    std::puts("Get Current Mcast Cfg Error");
    return -1;
  }
  if (sameTable(*cfg, table)) return 0;
  // When the new table equals the default table, the default-set command is sent first and its
  // failure aborts; otherwise only the regular set command is sent.
  if (QuorLib_GetMcastCfg(h, QUOR_CFG_DEFAULT, &table, &count) != 0) {
    std::puts("Get Mcast Cfg Error");
    return -1;
  }
  uint32_t ignored = 0;
  if (sameTable(*cfg, table)) {
    const int32_t r = call(h, QUOR_CMD_SET_MCAST_CFG_DEFAULT, block(cfg, sizeof *cfg), &ignored, sizeof ignored);
    if (r != 0) return r;
  }
  return call(h, QUOR_CMD_SET_MCAST_CFG, block(cfg, sizeof *cfg), &ignored, sizeof ignored);
}

int32_t QuorLib_GetMcastFilterMode(QuorIf* h, uint32_t* mode) {
  if (mode == nullptr) return -1;
  // Only mode is checked; h is passed to fetch as given.
  return quor::fetch(h, QUOR_CMD_GET_MCAST_FILTER_MODE, imm(0), mode, quor::Copy::OnSuccess);
}

int32_t QuorLib_SetMcastFilterMode(QuorIf* h, uint32_t mode) {
  if (h == nullptr) return -1;
  QuorMcastCfg table;
  uint32_t count = 0;
  if (QuorLib_GetMcastCfg(h, QUOR_CFG_CURRENT, &table, &count) != 0) {
    std::puts("QuorLib_SetMcastFilterMode(): get mcast cfg error");
    return -1;
  }
  // Nothing is sent when the current table already holds this mode.
  if (table.filter_mode == mode) return 0;
  uint32_t ignored = 0;
  // Once the daemon accepts the mode, the stored table is rewritten with it through
  // QuorLib_SetMcastCfg, whose result is not returned, so the function reports 0 as soon as the
  // mode command succeeds.
  if (call(h, QUOR_CMD_SET_MCAST_FILTER_MODE, args({mode}), &ignored, sizeof ignored) != 0) return -1;
  table.filter_mode = mode;
  QuorLib_SetMcastCfg(h, &table);
  return 0;
}

int32_t QuorLib_SetMcastFilter(QuorIf* h, uint32_t high, uint32_t low, uint32_t add) {
  if (h == nullptr) return -1;
  QuorMcastCfg table;
  uint32_t count = 0;
  if (QuorLib_GetMcastCfg(h, QUOR_CFG_CURRENT, &table, &count) != 0) {
    std::puts("QuorLib_SetMcastFilter(): get mcast cfg error");
    return -1;
  }
  // QUOR_MCAST_ENTRIES serves as the not-found marker.
  uint32_t found = QUOR_MCAST_ENTRIES;
  if (add != 0) {
    // Add rejects a full table, and rejects an address already present among the first count
    // entries.
    if (count == QUOR_MCAST_ENTRIES) {
      std::puts("QuorLib_SetMcastFilter(): max entry reached");
      return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (table.addr_high[i] == high && table.addr_low[i] == low) {
        std::puts("QuorLib_SetMcastFilter(): entry already exists");
        return -1;
      }
    }
  } else {
    // Removal searches every slot, not only the counted ones, and stops at the first match.
    for (uint32_t i = 0; i < QUOR_MCAST_ENTRIES && found == QUOR_MCAST_ENTRIES; ++i)
      if (table.addr_high[i] == high && table.addr_low[i] == low) found = i;
    if (found == QUOR_MCAST_ENTRIES) {
      // The address is packed as octets 1-4 in high and octets 5-6 in the top half of low, so
      // those six octets are printed.
      std::printf("%02x:%02x:%02x:%02x:%02x:%02xdoes not exist\n", high >> 24, (high >> 16) & 0xff, (high >> 8) & 0xff,
                  high & 0xff, low >> 24, (low >> 16) & 0xff);
      return -1;
    }
  }
  uint32_t ignored = 0;
  // The local table is updated and stored only when the daemon accepts the filter command, and the
  // result returned is that command's, not the store's.
  const int32_t r = call(h, QUOR_CMD_SET_MCAST_FILTER, args({high, low, add}), &ignored, sizeof ignored);
  if (r == 0) {
    if (add != 0) {
      // The new entry takes the first slot after the counted ones; count is below
      // QUOR_MCAST_ENTRIES here because a full table was rejected above.
      table.addr_high[count] = high;
      table.addr_low[count] = low;
    } else {
      // Close the gap up to the last counted entry (or the entry itself when
      // it lies beyond the counted ones) and clear the freed position.
      const uint32_t last = (found < count ? count : found + 1) - 1;
      for (uint32_t i = found; i < last; ++i) {
        table.addr_high[i] = table.addr_high[i + 1];
        table.addr_low[i] = table.addr_low[i + 1];
      }
      table.addr_high[last] = 0;
      table.addr_low[last] = 0;
    }
    QuorLib_SetMcastCfg(h, &table);
  }
  return r;
}

int32_t QuorLib_GetSapmProfile(QuorIf* h, QuorSapmProfile* profile, int32_t index) {
  if (h == nullptr || profile == nullptr) return -1;
  std::memset(profile, 0, sizeof *profile);
  // The index goes as an immediate value, so -1 is sent as 0xffffffff; the reply is written
  // straight into profile.
  return call(h, QUOR_CMD_GET_SAPM_PROFILE, imm(static_cast<uint32_t>(index)), profile, sizeof *profile);
}

int32_t QuorLib_SetSapmProfile(QuorIf* h, QuorSapmProfile* profile, int32_t index) {
  // Accepts -1 through 15, and writes the index into the caller's profile before sending it.
  if (h == nullptr || profile == nullptr || index < -1 || index > 15) return -1;
  profile->index = index;
  return call(h, QUOR_CMD_SET_SAPM_PROFILE, block(profile, sizeof *profile));
}

int32_t QuorLib_GetSapmProfileID(QuorIf* h, int32_t* id) {
  if (h == nullptr || id == nullptr) return -1;
  *id = 0;
  return call(h, QUOR_CMD_GET_SAPM_PROFILE_ID, imm(0), id, sizeof *id);
}

int32_t QuorLib_SetSapmProfileID(QuorIf* h, int32_t id) {
  // Same -1 through 15 range as the profile index.
  if (h == nullptr || id < -1 || id > 15) return -1;
  return call(h, QUOR_CMD_SET_SAPM_PROFILE_ID, args({static_cast<uint32_t>(id)}));
}

int32_t QuorLib_SetSapmSocCfg(QuorIf* h) {
  if (h == nullptr) return -1;
  return call(h, QUOR_CMD_SET_SAPM_SOC_CFG, imm(0));
}

int32_t QuorLib_SetRlapmSoCCfg(QuorIf* h, const QuorRlapmCfg* table) {
  if (h == nullptr || table == nullptr) return -1;
  return call(h, QUOR_CMD_SET_RLAPM_SOC_CFG, block(table, sizeof *table));
}

int32_t QuorLib_SetPhyModBitmask(QuorIf* h, uint32_t w1, uint32_t w2, uint32_t w3) {
  if (h == nullptr) return -1;
  uint32_t ignored = 0;
  // The three words are sent as given and the one-word reply is dropped.
  return call(h, QUOR_CMD_SET_PHY_MOD_BITMASK, args({w1, w2, w3}), &ignored, sizeof ignored);
}

int32_t QuorLib_SetGetTxPwrVar(QuorIf* h, uint32_t w1, uint32_t w2, uint32_t* value) {
  if (value == nullptr) return -1;
  // value is both input and output: its current contents go as the third argument and the reply
  // replaces it; h is not checked here.
  return quor::fetch(h, QUOR_CMD_SET_GET_TX_PWR_VAR, args({w1, w2, *value}), value, quor::Copy::OnSuccess);
}

}  // extern "C"
