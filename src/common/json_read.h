// Helpers for reading the system's JSON inputs with simdjson: members are found by exact key
// first, then without regard to ASCII letter case; unknown members are ignored by callers;
// a value of the wrong JSON type is an error; integers and floats are told apart.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace jsonr {

using simdjson::dom::element;
using simdjson::dom::object;

// Parses a whole JSON text into parser's document. Integer literals beyond 64 bits (the
// writer prints integral doubles below 1e21 as plain digits, such as 100000000000000000000)
// are read as doubles instead of failing the text; a field that wants an integer then reports
// the number with its key.
simdjson::error_code Parse(simdjson::dom::parser& parser, std::string_view text, element& out);

// The text with every integer literal that fits neither int64 nor uint64 turned into a
// decimal literal (".0" appended); nothing when there is none. Strings are left alone.
std::optional<std::string> WidenBigIntegers(std::string_view text);

// The member named key: an exact match wins, else the first case-insensitive match.
std::optional<element> Find(object obj, std::string_view key);


// Typed reads. A JSON null leaves the target unchanged (as an absent key does).
// Errors name the key path given in `what`.
Status ReadString(element e, std::string_view what, std::string& out);
Status ReadBool(element e, std::string_view what, bool& out);
Status ReadInt(element e, std::string_view what, int64_t& out);  // integers only
Status ReadInt32(element e, std::string_view what, int32_t& out);
Status ReadDouble(element e, std::string_view what, double& out);  // any number
Status ReadStringList(element e, std::string_view what, std::vector<std::string>& out);

// The member named key (found as by Find) read by the type of out; an absent member leaves out
// unchanged. Errors name `what`.
Status ReadMember(object obj, std::string_view key, std::string_view what, std::string& out);
Status ReadMember(object obj, std::string_view key, std::string_view what, bool& out);
Status ReadMember(object obj, std::string_view key, std::string_view what, int64_t& out);
Status ReadMember(object obj, std::string_view key, std::string_view what, int32_t& out);
Status ReadMember(object obj, std::string_view key, std::string_view what, double& out);
Status ReadMember(object obj, std::string_view key, std::string_view what,
                  std::vector<std::string>& out);

}  // namespace jsonr
