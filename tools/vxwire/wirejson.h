// JSON views of the controller-link records for vxwire: one object per
// record, members named like the record fields. Decoding never fails; a
// record that failed to decode gets an "error" member. Encoding throws
// WireJsonError for members that do not fit their field.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "codec/cfgval.h"
#include "codec/cmd.h"
#include "codec/result.h"
#include "link/lmmsg.h"

using json = nlohmann::ordered_json;

struct WireJsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

json cfgValToJson(const CfgVal& v);
json cmdToJson(const Cmd& c);
json resToJson(const Res& r);
json lmMsgToJson(const LmMsg& m);

// Fill an initialised (zeroed) record from an object. Members left out keep
// the record's initial values.
void cfgValFromJson(const json& j, CfgVal* v);
void cmdFromJson(const json& j, Cmd* c);      // the record is initialised here (cmdInit)
void resFromJson(const json& j, Res* r);      // the record is initialised here (resInit)
void lmMsgFromJson(const json& j, LmMsg* m);  // m from lmMsgNew

std::string hexOf(const uint8_t* bytes, uint32_t count, const char* sep = "");
// Status name ("E_BADMSG"), or the number as text past the table.
std::string statusName(Status s);
