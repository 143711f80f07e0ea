// Test helpers for reading recorded JSON: a parsed document and a lenient view of its values.
// A missing member or index gives an empty view (error() is true); reading an empty view, or
// one of another type, gives nothing (std::nullopt) or the type's zero value.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_read.h"

class JsonView {
 public:
  JsonView() = default;
  explicit JsonView(const jsonr::Value* v) : v_(v) {}

  bool error() const { return v_ == nullptr; }
  const jsonr::Value* value() const { return v_; }

  // The member with exactly this key, or the element at i.
  JsonView operator[](std::string_view key) const {
    if (!v_ || !v_->IsObject()) return {};
    for (auto it = v_->MemberBegin(); it != v_->MemberEnd(); ++it) {
      if (jsonr::View(it->name) == key) return JsonView(&it->value);
    }
    return {};
  }
  JsonView at(size_t i) const {
    if (!v_ || !v_->IsArray() || i >= v_->Size()) return {};
    return JsonView(&(*v_)[static_cast<rapidjson::SizeType>(i)]);
  }
  size_t size() const {
    if (v_ && v_->IsArray()) return v_->Size();
    if (v_ && v_->IsObject()) return v_->MemberCount();
    return 0;
  }
  bool is_array() const { return v_ && v_->IsArray(); }
  bool is_object() const { return v_ && v_->IsObject(); }
  std::vector<JsonView> items() const {
    std::vector<JsonView> out;
    if (is_array()) {
      for (const auto& e : v_->GetArray()) out.emplace_back(&e);
    }
    return out;
  }
  std::vector<std::pair<std::string_view, JsonView>> members() const {
    std::vector<std::pair<std::string_view, JsonView>> out;
    if (is_object()) {
      for (auto it = v_->MemberBegin(); it != v_->MemberEnd(); ++it) {
        out.emplace_back(jsonr::View(it->name), JsonView(&it->value));
      }
    }
    return out;
  }

  std::optional<std::string_view> str() const {
    if (!v_ || !v_->IsString()) return std::nullopt;
    return jsonr::View(*v_);
  }
  std::optional<int64_t> i64() const {
    if (!v_ || !v_->IsInt64()) return std::nullopt;
    return v_->GetInt64();
  }
  std::optional<double> num() const {
    if (!v_ || !v_->IsNumber()) return std::nullopt;
    return v_->GetDouble();
  }
  explicit operator std::string_view() const { return str().value_or(""); }
  explicit operator int64_t() const { return i64().value_or(0); }
  explicit operator double() const { return num().value_or(0); }
  explicit operator bool() const { return v_ && v_->IsBool() && v_->GetBool(); }

  // The value as compact JSON text.
  std::string Text() const {
    if (!v_) return "";
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    v_->Accept(w);
    return std::string(buf.GetString(), buf.GetSize());
  }

 private:
  const jsonr::Value* v_ = nullptr;
};

// A parsed document; each Parse replaces the last one (views of it end there).
class JsonDoc {
 public:
  // The root, or an empty view when text is not JSON.
  JsonView Parse(std::string_view text) {
    if (!parser_.Parse(text).ok()) return {};
    return JsonView(&parser_.root());
  }

 private:
  jsonr::Parser parser_;
};
