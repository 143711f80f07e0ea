// The system's one JSON writer. Output form: keys in the order written, strings as UTF-8 with
// '<', '>' and '&' written as \u003c \u003e \u0026 and invalid UTF-8 replaced by U+FFFD,
// doubles as the shortest text that reads back to the same value (exponent form below 1e-6
// and from 1e21 on), integers as plain decimals. Callers write map keys in byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

void AppendJsonString(std::string& out, std::string_view s);

// Length of the valid UTF-8 sequence at s[i] (i < s.size()), or 0 when none begins there
// (overlong forms and surrogates are not valid).
size_t Utf8SequenceLength(std::string_view s, size_t i);
// s with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD, as the
// writer does; s itself when it is valid.
std::string ToValidUtf8(std::string_view s);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Returns false (and writes null) when v is not finite: JSON has no form for it.
  bool Double(double v);
  void Bool(bool v);
  void Null();
  // A value that is already JSON text.
  void Raw(std::string_view json);

 private:
  void Open(char c);
  void Close(char c);
  void Separator();

  std::string& out_;
  std::vector<bool> first_;  // one entry per open container: nothing written in it yet
  bool after_key_ = false;
};
