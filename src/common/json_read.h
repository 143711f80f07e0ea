// Helpers for reading the system's JSON inputs with RapidJSON: members are found by exact key
// first, then without regard to ASCII letter case; unknown members are ignored by callers;
// a value of the wrong JSON type is an error; integers and floats are told apart.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace jsonr {

using Value = rapidjson::Value;

// Every parse: UTF-8 checked, nesting kept on the heap (deep input never costs stack). Anything
// after the value but white space is an error. Numbers reach the handler as their text and are
// read by ReadNumber (see Relay): doubles correctly rounded (RapidJSON 1.1.0's own full-precision
// reading gets some of them wrong, 0E57 read as 1e31), integers told from floats, and integer
// literals beyond 64 bits (the writer prints integral doubles below 1e21 as plain digits, such
// as 100000000000000000000) read as doubles; a field that wants an integer then reports the
// number with its key.
inline constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                        rapidjson::kParseValidateEncodingFlag |
                                        rapidjson::kParseNumbersAsStringsFlag;
// Texts nested deeper than this are refused.
inline constexpr unsigned kMaxDepth = 1024;

// A RapidJSON input stream over a text that need not end in NUL.
class TextStream {
 public:
  using Ch = char;
  explicit TextStream(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}
  Ch Peek() const { return p_ != end_ ? *p_ : '\0'; }
  Ch Take() { return p_ != end_ ? *p_++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(p_ - begin_); }
  bool AtEnd() const { return p_ == end_; }
  // Writing is for in-place parsing only, which this stream does not do.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;
};

// The number a JSON number literal (its syntax checked) stands for: an integer when it has
// neither fraction nor exponent and fits 64 bits (kInt64 for a negative one, else kUint64),
// else the nearest double (a value below the smallest double reads as zero); kTooBig beyond the
// largest double.
struct Number {
  enum Kind { kInt64, kUint64, kDouble, kTooBig } kind = kDouble;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};
Number ReadNumber(std::string_view text);

// Whether a decoded string holds a UTF-16 surrogate (ED A0..BF): the reader checks the raw bytes
// and refuses a lone high surrogate escape, but decodes a lone low one (\udc00-\udfff) into such
// bytes, which are not UTF-8. Raw input never holds them (checked, or ASCII).
inline bool HasDecodedSurrogate(std::string_view s) {
  for (size_t i = s.find('\xED'); i != std::string_view::npos && i + 1 < s.size();
       i = s.find('\xED', i + 1)) {
    if (static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  }
  return false;
}

// Passes the events of a parse on to h: refuses nesting beyond kMaxDepth, strings that decode to
// a surrogate (HasDecodedSurrogate) and turns number texts into numbers (ReadNumber).
template <class Handler>
class Relay {
 public:
  explicit Relay(Handler& h) : h_(h) {}
  bool Null() { return h_.Null(); }
  bool Bool(bool b) { return h_.Bool(b); }
  bool Int(int i) { return h_.Int(i); }
  bool Uint(unsigned u) { return h_.Uint(u); }
  bool Int64(int64_t i) { return h_.Int64(i); }
  bool Uint64(uint64_t u) { return h_.Uint64(u); }
  bool Double(double d) { return h_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Number v = ReadNumber({s, n});
    switch (v.kind) {
      case Number::kInt64: return h_.Int64(v.i);
      case Number::kUint64: return h_.Uint64(v.u);
      case Number::kDouble: return h_.Double(v.d);
      case Number::kTooBig: break;
    }
    too_big_ = true;
    return false;
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    if (HasDecodedSurrogate({s, n})) {
      bad_text_ = true;
      return false;
    }
    return h_.String(s, n, copy);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (HasDecodedSurrogate({s, n})) {
      bad_text_ = true;
      return false;
    }
    return h_.Key(s, n, copy);
  }
  bool StartObject() { return ++depth_ <= kMaxDepth && h_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) { --depth_; return h_.EndObject(n); }
  bool StartArray() { return ++depth_ <= kMaxDepth && h_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { --depth_; return h_.EndArray(n); }
  bool TooDeep() const { return depth_ > kMaxDepth; }
  bool TooBig() const { return too_big_; }
  bool BadText() const { return bad_text_; }

 private:
  Handler& h_;
  unsigned depth_ = 0;
  bool too_big_ = false;
  bool bad_text_ = false;
};

// Memory for the work of parses: a pool whose first block is inside it, so a short text
// allocates nothing. Clear gives back what a long text took beyond the first block.
class Scratch {
 public:
  Scratch() : pool_(first_, sizeof first_) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  rapidjson::MemoryPoolAllocator<>& pool() { return pool_; }
  void Clear() { pool_.Clear(); }

 private:
  alignas(8) char first_[512];
  rapidjson::MemoryPoolAllocator<> pool_;
};

// Runs a SAX parse of a whole text of size bytes from in into h, with the reader's working
// stack in scratch (given back at the end). On failure the result says why (see
// ParseErrorText); a text with bytes after its value fails too. Flags other than kParseFlags are
// for handlers that bound the nesting themselves: one that refuses every nested value may drop
// kParseIterativeFlag (the recursive reader is faster, and then never recurses deeper than one
// level).
template <unsigned kFlags = kParseFlags, class Stream, class Handler>
rapidjson::ParseResult ParseStream(Stream& in, size_t size, Handler& h, Scratch& scratch) {
  static_assert(kFlags & rapidjson::kParseNumbersAsStringsFlag, "numbers are read by ReadNumber");
  rapidjson::ParseResult r;
  bool too_deep = false, too_big = false, bad_text = false;
  {
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>>
        reader(&scratch.pool(), 256);
    Relay<Handler> relay(h);
    r = reader.template Parse<kFlags>(in, relay);
    too_deep = relay.TooDeep();
    too_big = relay.TooBig();
    bad_text = relay.BadText();
  }
  scratch.Clear();
  if (r.IsError()) {
    if (bad_text) {
      return rapidjson::ParseResult(rapidjson::kParseErrorStringUnicodeSurrogateInvalid, r.Offset());
    }
    if (too_deep) return rapidjson::ParseResult(rapidjson::kParseErrorTermination, r.Offset());
    if (too_big) return rapidjson::ParseResult(rapidjson::kParseErrorNumberTooBig, r.Offset());
    return r;
  }
  // The reader stops at a NUL byte as at the end of the text.
  if (in.Tell() != size) {
    return rapidjson::ParseResult(rapidjson::kParseErrorDocumentRootNotSingular, in.Tell());
  }
  return r;
}

template <unsigned kFlags = kParseFlags, class Handler>
rapidjson::ParseResult ParseSax(std::string_view text, Handler& h, Scratch& scratch) {
  TextStream in(text);
  return ParseStream<kFlags>(in, text.size(), h, scratch);
}

// Makes room after s for an in-place parse of it: with SSE2 the reader scans whole aligned
// 16-byte blocks, which may reach up to 15 bytes past the terminating NUL. Reallocates (a copy)
// only when the room is missing; bodies read for such parses are read with it.
inline constexpr size_t kInPlaceRoom = 15;
inline void MakeRoomForInPlaceParse(std::string& s) {
  if (s.capacity() < s.size() + kInPlaceRoom) s.reserve(s.size() + kInPlaceRoom);
}

// The number of objects of at least min_bytes among the elements still to come of the array
// that rest is inside (rest begins between two of its elements and its syntax is not checked):
// what a decoder of a long list reserves for once, instead of growing step by step. Objects
// too short to be kept are not counted, so that cheap ones never make it reserve much.
size_t CountObjectsAhead(std::string_view rest, size_t min_bytes);

// "<what went wrong> at offset N"; a handler's stop reads as too deep a nesting.
std::string ParseErrorText(const rapidjson::ParseResult& r);

// Parses whole JSON texts into a tree. The tree of one parse lives until the next Parse, Clear
// or the parser's end. Its memory starts in a block inside the parser (a short text allocates
// nothing there); Clear gives back what a large text took beyond it.
class Parser {
 public:
  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Status Parse(std::string_view text);
  const Value& root() const { return doc_; }
  void Clear();

 private:
  alignas(8) char first_[1024];
  rapidjson::MemoryPoolAllocator<> pool_;
  rapidjson::Document doc_;
  Scratch scratch_;
};

// The member named key of object obj: an exact match wins, else the first case-insensitive
// match; nullptr when there is none.
const Value* Find(const Value& obj, std::string_view key);

// The text of a string value (which may hold NUL bytes).
inline std::string_view View(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Typed reads. A JSON null leaves the target unchanged (as an absent key does).
// Errors name the key path given in `what`.
Status ReadString(const Value& e, std::string_view what, std::string& out);
Status ReadBool(const Value& e, std::string_view what, bool& out);
Status ReadInt(const Value& e, std::string_view what, int64_t& out);  // integers only
Status ReadInt32(const Value& e, std::string_view what, int32_t& out);
Status ReadDouble(const Value& e, std::string_view what, double& out);  // any number
Status ReadStringList(const Value& e, std::string_view what, std::vector<std::string>& out);

// The member named key (found as by Find) read by the type of out; an absent member leaves out
// unchanged. Errors name `what`.
Status ReadMember(const Value& obj, std::string_view key, std::string_view what, std::string& out);
Status ReadMember(const Value& obj, std::string_view key, std::string_view what, bool& out);
Status ReadMember(const Value& obj, std::string_view key, std::string_view what, int64_t& out);
Status ReadMember(const Value& obj, std::string_view key, std::string_view what, int32_t& out);
Status ReadMember(const Value& obj, std::string_view key, std::string_view what, double& out);
Status ReadMember(const Value& obj, std::string_view key, std::string_view what,
                  std::vector<std::string>& out);

}  // namespace jsonr
