/*
 * Decodes an /api/update body: a JSON list of records whose "Value" may be numeric or a string.
 * The first JSON value is parsed in place with rapidjson SAX events. UpdateEvents hands each
 * element of the top-level array to a SampleCollector, checks it with Read under a numeric and a
 * text reading, and keeps it in kept_ and texts_ while charging its memory to the caller's budget
 * callback. Finish chooses the outcome from the first mismatch seen under each reading: wrong root
 * type, a numeric mismatch, a list neither reading accepts, over budget, a text list or a numeric
 * list.
 */
#include "http/push_decode.h"

#include "common/format.h"
#include "common/json_read.h"
#include "http/upload_decode.h"

namespace http {
namespace {

// The member key is used as written. For example, "Value" gives "...MetricValue.Value".
std::string MismatchText(std::string_view key) {
  return "json: cannot unmarshal into Go struct field MetricValue." + std::string(key);
}

// One record of the list as both readings see it: numeric "Value"s first, text "Value"s when the
// first mismatch of the numeric reading is a "Value" given as a string.
struct RecordReading {
  // Points into the SampleMembers passed to Read, so RecordDone copies the key out before the next
  // record is collected.
  const SampleMember* numeric_bad = nullptr;  // the first member the numeric reading refuses
  bool numeric_bad_is_text_value = false;
  const SampleMember* text_bad = nullptr;  // the first member the text reading refuses
  bool element_bad = false;                // neither an object nor null
};

bool StringOrNull(const SampleMember& v) {
  return v.kind == SampleMember::kString || v.kind == SampleMember::kNull;
}
// Unsigned numbers pass only up to INT64_MAX, so 9223372036854775808 is refused while
// 9223372036854775807 passes.
bool IntOrNull(const SampleMember& v) {
  return v.kind == SampleMember::kNull || v.kind == SampleMember::kInt64 ||
         (v.kind == SampleMember::kUint64 && v.u <= static_cast<uint64_t>(INT64_MAX));
}
// Accepts doubles as well, so 1.5 passes for "Value" but fails IntOrNull for "Timestamp".
bool NumberOrNull(const SampleMember& v) {
  return v.kind == SampleMember::kNull || v.kind == SampleMember::kInt64 ||
         v.kind == SampleMember::kUint64 || v.kind == SampleMember::kDouble;
}

RecordReading Read(const SampleMembers& s) {
  RecordReading r;
  // A null element is no mismatch under either reading; its record is read with every field empty.
  if (s.element == SampleMember::kNull) return r;
  if (s.element != SampleMember::kObject) {
    r.element_bad = true;
    return r;
  }
  // The members that count, in document order.
  const SampleMember* in_order[kSampleFields];
  int fields[kSampleFields];
  int n = 0;
  for (int f = 0; f < kSampleFields; ++f) {
    if (s.field[f].kind == SampleMember::kAbsent) continue;
    int at = n++;
    while (at > 0 && in_order[at - 1]->order > s.field[f].order) {
      in_order[at] = in_order[at - 1];
      fields[at] = fields[at - 1];
      --at;
    }
    in_order[at] = &s.field[f];
    fields[at] = f;
  }
  for (int k = 0; k < n; ++k) {
    const SampleMember& v = *in_order[k];
    bool numeric_ok = true, text_ok = true;
    switch (fields[k]) {
      case kFieldMetric:
      case kFieldEndpoint:
      case kFieldTags: numeric_ok = text_ok = StringOrNull(v); break;
      case kFieldTimestamp: numeric_ok = text_ok = IntOrNull(v); break;
      case kFieldValue:
        numeric_ok = NumberOrNull(v);
        text_ok = StringOrNull(v);
        break;
      // MetricType and Frequency leave text_ok true, so they never count against the text reading.
      case kFieldMetricType: numeric_ok = StringOrNull(v); break;  // text records have none
      case kFieldFrequency: numeric_ok = IntOrNull(v); break;
    }
    if (!numeric_ok && !r.numeric_bad) {
      r.numeric_bad = &v;
      // Set only when the numeric reading's first refusal is a "Value" given as a string, which is
      // the one case where the text reading may take over.
      r.numeric_bad_is_text_value = fields[k] == kFieldValue && v.kind == SampleMember::kString;
    }
    if (!text_ok && !r.text_bad) r.text_bad = &v;
  }
  return r;
}

// Kinds other than the three numeric ones, such as null or absent, give 0.
double NumberOf(const SampleMember& v) {
  switch (v.kind) {
    case SampleMember::kInt64: return static_cast<double>(v.i);
    case SampleMember::kUint64: return static_cast<double>(v.u);
    case SampleMember::kDouble: return v.d;
    default: return 0;
  }
}

// The parse events of an /api/update list, read as they come: records are kept up to the first
// whose "Metric" or "Endpoint" is empty (which the route refuses); later ones are read for form.
class UpdateEvents : public SampleScalarEvents<UpdateEvents> {
  friend class SampleScalarEvents<UpdateEvents>;

 public:
  UpdateEvents(const std::function<bool(int64_t)>& charge, std::string_view text,
               rapidjson::InsituStringStream& in)
      : charge_(charge), text_(text), in_(in) {}

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (in_record_) record_.Key(std::string_view(s, n));
    return true;
  }
  bool StartObject() { return Open(true); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(false); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  // A root that is neither null nor an array is refused first. A numeric mismatch that is not a
  // string "Value" then refuses with that key. If the text reading also failed somewhere, the
  // answer is kNotUnique. Otherwise the kept records become text records. A null root or a clean
  // list returns kept_ as the numeric list.
  void Finish(UpdateDecode& out) {
    if (root_ != SampleMember::kNull && root_ != SampleMember::kArray) {
      out.failure = UpdateDecodeFailure::kBadType;
      out.error = "json: cannot unmarshal non-array into Go value of type []MetricValue";
      return;
    }
    if (numeric_bad_seen_) {
      if (!numeric_bad_is_text_value_) {
        out.failure = UpdateDecodeFailure::kBadType;
        out.error = MismatchText(numeric_bad_);
        return;
      }
      if (text_bad_seen_) {
        out.failure = UpdateDecodeFailure::kNotUnique;
        out.error = MismatchText(text_bad_);
        return;
      }
      // Charges the whole text list at once; kept_ is still held while it is built, so both lists
      // are counted.
      if (!Charge(static_cast<int64_t>(kept_.size() * sizeof(StringMetricValue)))) {
        out.failure = UpdateDecodeFailure::kBadType;
        out.over_budget = true;
        return;
      }
      out.body.text_values = true;
      out.body.text.reserve(kept_.size());
      for (size_t i = 0; i < kept_.size(); ++i) {
        MetricValue& m = kept_[i];
        // texts_[i] belongs to kept_[i], because Keep pushes the two together.
        out.body.text.push_back(StringMetricValue{std::move(m.Metric), std::move(m.Endpoint),
                                                  std::move(m.Tags), std::move(texts_[i]),
                                                  m.Timestamp});
      }
      return;
    }
    out.body.numeric = std::move(kept_);
  }

  bool over_budget() const { return over_budget_; }

 private:
  // A scalar at depth 0 sets root_, so a body such as 5 is refused by Finish. A scalar directly
  // inside the array is a whole record of its own.
  bool Scalar(const SampleMember& v) {
    if (in_record_) {
      record_.Scalar(v);
      return RecordDone();
    }
    if (depth_ == 0) {
      root_ = v.kind;
    } else if (depth_ == 1 && root_ == SampleMember::kArray) {
      record_.Begin();
      record_.Scalar(v);
      in_record_ = true;
      return RecordDone();
    }
    return true;
  }

  // depth_ counts only the levels outside records; nesting inside a record is tracked by the
  // SampleCollector.
  bool Open(bool object) {
    if (in_record_) {
      record_.Open(object);
      return true;
    }
    if (depth_ == 1 && root_ == SampleMember::kArray) {
      record_.Begin();
      record_.Open(object);
      in_record_ = true;
      return true;
    }
    if (depth_ == 0) root_ = object ? SampleMember::kObject : SampleMember::kArray;
    ++depth_;
    return true;
  }

  bool Close() {
    if (in_record_) {
      record_.Close();
      return RecordDone();
    }
    --depth_;
    return true;
  }

  // Called after each event inside a record, and returns true until the collector reports the
  // record complete.
  bool RecordDone() {
    if (!record_.Done()) return true;
    in_record_ = false;
    const SampleMembers& s = record_.members();
    RecordReading r = Read(s);
    // An element that is neither an object nor null counts against both readings, with an empty
    // key.
    if (!numeric_bad_seen_ && (r.element_bad || r.numeric_bad)) {
      numeric_bad_seen_ = true;
      numeric_bad_ = r.numeric_bad ? std::string(r.numeric_bad->key) : std::string();
      numeric_bad_is_text_value_ = !r.element_bad && r.numeric_bad_is_text_value;
    }
    if (!text_bad_seen_ && (r.element_bad || r.text_bad)) {
      text_bad_seen_ = true;
      text_bad_ = r.text_bad ? std::string(r.text_bad->key) : std::string();
    }
    // Once no reading can accept the list, Drop frees what was kept and refunds its charge.
    // Parsing continues so the rest of the text is still checked for syntax.
    if (numeric_bad_seen_ && (!numeric_bad_is_text_value_ || text_bad_seen_)) {
      return Drop();  // the list is refused: nothing is kept
    }
    // After a record with an empty "Metric" or "Endpoint", later records are read only for form.
    if (stopped_keeping_) return true;  // the route refuses the list at the last kept record
    MetricValue m;
    std::string text;
    if (s.element == SampleMember::kObject) {
      auto str = [&](int f) { return s.field[f].kind == SampleMember::kString ? s.field[f].text : std::string_view(); };
      m.Metric = str(kFieldMetric);
      m.Endpoint = str(kFieldEndpoint);
      m.Tags = str(kFieldTags);
      m.MetricType = str(kFieldMetricType);
      m.Value = NumberOf(s.field[kFieldValue]);
      text = str(kFieldValue);
      const SampleMember& ts = s.field[kFieldTimestamp];
      m.Timestamp = ts.kind == SampleMember::kInt64 ? ts.i : static_cast<int64_t>(ts.u);
      const SampleMember& fr = s.field[kFieldFrequency];
      m.Frequency = fr.kind == SampleMember::kInt64 ? fr.i : static_cast<int64_t>(fr.u);
    }
    // The record with the empty field is itself kept. With three records where the second is
    // empty, records one and two are kept.
    if (m.Metric.empty() || m.Endpoint.empty()) stopped_keeping_ = true;  // the route stops here
    return Keep(std::move(m), std::move(text));
  }

  // Positive deltas reserve budget and negative ones release it, and held_ tracks the net so Drop
  // can refund it all. A zero delta or no callback succeeds untracked. A refusal sets
  // over_budget_, and the false return aborts the parse.
  bool Charge(int64_t delta) {
    if (delta == 0 || !charge_) return true;
    if (charge_(delta)) {
      held_ += delta;
      return true;
    }
    over_budget_ = true;
    return false;
  }

  bool Drop() {
    if (kept_.empty()) return true;
    std::vector<MetricValue>().swap(kept_);
    std::vector<std::string>().swap(texts_);
    return Charge(-held_);
  }

  bool Keep(MetricValue m, std::string text) {
    // Each slot costs one entry in each of the two parallel vectors.
    constexpr int64_t kSize = sizeof(MetricValue) + sizeof(std::string);
    if (kept_.size() == kept_.capacity()) {
      // While the vectors grow their old and new blocks are both held (a long list is counted
      // ahead once and grows once). A text list made from them at the end is charged then.
      int64_t old_cap = static_cast<int64_t>(kept_.capacity());
      int64_t new_cap = NextListCapacity(old_cap, text_, in_.Tell(), counted_);
      // The new block is charged before reserving and the old one refunded after. Growing from 4
      // to 8 slots charges 8*kSize, then refunds 4*kSize.
      if (!Charge(new_cap * kSize)) return false;
      kept_.reserve(static_cast<size_t>(new_cap));
      texts_.reserve(static_cast<size_t>(new_cap));
      if (!Charge(-old_cap * kSize)) return false;
    }
    // Adds the heap bytes of m's strings plus text's buffer when its capacity exceeds 15.
    int64_t heap = static_cast<int64_t>(HeapBytes(m)) + (text.capacity() > 15 ? static_cast<int64_t>(text.capacity()) + 1 : 0);
    if (!Charge(heap)) return false;
    kept_.push_back(std::move(m));
    texts_.push_back(std::move(text));
    return true;
  }

  const std::function<bool(int64_t)>& charge_;
  std::string_view text_;
  rapidjson::InsituStringStream& in_;
  bool counted_ = false;  // the list's length was counted ahead
  unsigned depth_ = 0;
  SampleMember::Kind root_ = SampleMember::kAbsent;
  bool in_record_ = false;
  SampleCollector record_;
  // The first mismatch of each reading (the key as written; "" for a record of another type).
  bool numeric_bad_seen_ = false;
  std::string numeric_bad_;
  bool numeric_bad_is_text_value_ = false;
  bool text_bad_seen_ = false;
  std::string text_bad_;
  bool stopped_keeping_ = false;
  std::vector<MetricValue> kept_;
  std::vector<std::string> texts_;  // each kept record's "Value" when it is a string
  int64_t held_ = 0;
  bool over_budget_ = false;
};

}  // namespace

// Returns the prefix of text that ends the first JSON value, leading whitespace included. "  [1,2]
// x" gives "  [1,2]" and "true false" gives "true". Whitespace only, or a value that never closes,
// returns all of text, leaving the parser to report the error.
std::string_view FirstJsonValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return text;
  char c = text[i];
  if (c != '[' && c != '{' && c != '"') {
    size_t j = i;
    while (j < text.size() && std::string_view(" \t\r\n[]{},:\"").find(text[j]) == std::string_view::npos) ++j;
    return text.substr(0, j);
  }
  int depth = 0;
  bool in_string = false;
  // Counts brackets and braces without matching their kinds, and inside strings skips the
  // character after each backslash.
  for (size_t j = i; j < text.size(); ++j) {
    char d = text[j];
    if (in_string) {
      if (d == '\\') ++j;
      else if (d == '"') {
        in_string = false;
        if (depth == 0) return text.substr(0, j + 1);
      }
      continue;
    }
    if (d == '"') in_string = true;
    else if (d == '[' || d == '{') ++depth;
    else if (d == ']' || d == '}') {
      if (--depth == 0) return text.substr(0, j + 1);
    }
  }
  return text;
}

UpdateDecode DecodeUpdateBodyInPlace(std::string& body, const std::function<bool(int64_t)>& charge) {
  UpdateDecode out;
  size_t n = FirstJsonValue(body).size();
  // Only an empty body gives n equal to 0, which answers "EOF".
  if (n == 0) {
    out.failure = UpdateDecodeFailure::kBadType;
    out.error = "EOF";
    return out;
  }
  // Makes room before any pointer into body is taken, since that step may reallocate.
  jsonr::MakeRoomForInPlaceParse(body);
  // The terminator stops the parse after the first value, so trailing data is never read.
  if (n < body.size()) body[n] = '\0';  // only the first value is read
  rapidjson::InsituStringStream in(body.data());
  UpdateEvents events(charge, std::string_view(body.data(), n), in);
  jsonr::Scratch scratch;
  constexpr unsigned kFlags = jsonr::kParseFlags | rapidjson::kParseInsituFlag;
  auto r = jsonr::ParseStream<kFlags>(in, n, events, scratch);
  if (r.IsError()) {
    out.failure = UpdateDecodeFailure::kBadType;
    // Parse errors include aborts from a refused charge; over_budget tells those apart.
    out.over_budget = events.over_budget();
    out.error = jsonr::ParseErrorText(r);
    return out;
  }
  events.Finish(out);
  return out;
}

UpdateDecode DecodeUpdateBody(std::string_view body) {
  std::string text;
  text.reserve(body.size() + jsonr::kInPlaceRoom);
  text.assign(body);
  // An empty callback makes every Charge succeed, so nothing is counted.
  return DecodeUpdateBodyInPlace(text, {});
}

}  // namespace http
