// JSON views of the controller-link records for vxwire: one object per
// record, members named like the record fields, as the record tables
// (wiretables.h) give them. Decoding never fails; a record that failed to
// decode gets an "error" member. Encoding throws WireJsonError for members
// that do not fit their field.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codec/cfgval.h"
#include "codec/cmd.h"
#include "codec/result.h"
#include "link/lmmsg.h"

using json = nlohmann::ordered_json;

struct WireJsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the bytes are, and who sent a link message: its payload is then a
// command (the controller) or a result (the agent).
enum class WireAs { Link, Cmd, Res, Cfg };
enum class WireFrom { None, Controller, Agent };

json cfgValToJson(const CfgVal& v);
json cmdToJson(const Cmd& c);
json resToJson(const Res& r);
json lmMsgToJson(const LmMsg& m);

// Fill an initialised (zeroed) record from an object. Members left out keep
// the record's initial values.
void cfgValFromJson(const json& j, CfgVal* v);
void cmdFromJson(const json& j, Cmd* c);  // the record is initialised here (cmdInit)
void resFromJson(const json& j, Res* r);  // the record is initialised here (resInit)
// m from lmMsgNew. The payload comes from "payload" (hex) or from the
// record in "command" or "result"; given both, the payload is taken and the
// record must agree with it (encode to it, or be its decoded view). A sender
// other than None admits only its own record member.
void lmMsgFromJson(const json& j, LmMsg* m, WireFrom from = WireFrom::None);

// One element at the decoder's position, as vxwire prints it: the record's
// view, with an "error" member holding a failure (a link message's payload
// failure inside its "command" or "result"). Returns the element's status.
Status wireDecodeElement(WireAs as, WireFrom from, MsgDecoder* d, json* view);
// Appends the encoding of one view to out; throws WireJsonError (out then
// holds a partial encoding, for the caller to discard). The view that
// wireDecodeElement gives of an element the agent would write the same way
// encodes back to the element's bytes; so does that of any link message.
void wireEncodeElement(WireAs as, WireFrom from, const json& view, Buf* out);

// The deepest nesting of arrays and objects taken from JSON input: room for
// the agent's 32 Loops inside one another (two levels each) in a script.
// nlohmann-json parses and frees deeper input without recursion, but copies,
// compares and prints it recursively.
inline constexpr size_t WIRE_JSON_MAX_DEPTH = 128;
// Throws WireJsonError when the JSON text (one value or several) nests
// arrays and objects deeper than WIRE_JSON_MAX_DEPTH; for input to check
// before it is parsed.
void wireJsonCheckDepth(std::string_view text);

std::string hexOf(const uint8_t* bytes, uint32_t count, const char* sep = "");
// Status name ("E_BADMSG"), or the number as text past the table.
std::string statusName(Status s);
