#include "http/upload_decode.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/json_read.h"
#include "grpc/transfer_wire.h"

namespace {

// The parse events of a batch, turned into a TransferRequest as they come. Only the sample being
// read and the samples kept are held; nested values are not built, only their types noted.
class BatchEvents : public SampleScalarEvents<BatchEvents> {
  friend class SampleScalarEvents<BatchEvents>;

 public:
  BatchEvents(const BatchDecodeOptions& opts, std::string_view text) : opts_(opts), text_(text) {}

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view key(s, n);
    if (in_sample_) {
      sample_.Key(key);
      return true;
    }
    cur_ = nullptr;
    if (depth_ != 1 || root_ != SampleMember::kObject) return true;
    static constexpr std::string_view kNames[kTop] = {"SessionId", "Ip", "Token", "MetricValues"};
    int f = kTop;
    bool exact = false;
    for (int i = 0; i < kTop && f == kTop; ++i) {
      if (key == kNames[i]) {
        f = i;
        exact = true;
      }
    }
    for (int i = 0; i < kTop && f == kTop; ++i) {
      if (EqualFold(key, kNames[i])) f = i;
    }
    if (f == kTop) return true;
    SampleMember& slot = top_[f];
    // An exact key replaces a case-folded one; otherwise the first member stays.
    if (slot.kind != SampleMember::kAbsent && (slot.exact || !exact)) return true;
    slot = SampleMember{};
    slot.kind = SampleMember::kNull;
    slot.exact = exact;
    cur_ = &slot;
    if (f == kValues) return Restart();
    return true;
  }
  bool StartObject() { return Open(true); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(false); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  BatchDecode Finish(const rapidjson::ParseResult& r) {
    BatchDecode out;
    if (r.IsError()) {
      out.over_budget = over_budget_;
      out.status = Error(Errc::kInvalid, jsonr::ParseErrorText(r));
      return out;
    }
    if (root_ != SampleMember::kObject) {
      out.status = Error(Errc::kInvalid,
                         "json: cannot unmarshal non-object into Go value of type TransferRequest");
      return out;
    }
    static constexpr const char* kWhat[kValues] = {"TransferRequest.SessionId", "TransferRequest.Ip",
                                                   "TransferRequest.Token"};
    std::string* targets[kValues] = {&out.batch.SessionId, &out.batch.Ip, &out.batch.Token};
    for (int f = 0; f < kValues; ++f) {
      const SampleMember& v = top_[f];
      if (v.kind == SampleMember::kString) {
        targets[f]->assign(v.text);
      } else if (v.kind != SampleMember::kAbsent && v.kind != SampleMember::kNull) {
        const char* type = v.kind == SampleMember::kArray    ? "array"
                           : v.kind == SampleMember::kObject ? "object"
                           : v.kind == SampleMember::kBool   ? "bool"
                                                             : "number";
        out.status = Error(Errc::kInvalid, Sprintf("json: cannot unmarshal %s into field %s of type string",
                                                   type, kWhat[f]));
        return out;
      }
    }
    const SampleMember& values = top_[kValues];
    if (values.kind != SampleMember::kAbsent && values.kind != SampleMember::kNull &&
        values.kind != SampleMember::kArray) {
      out.status = Error(Errc::kInvalid,
                         "json: cannot unmarshal non-array into Go struct field "
                         "TransferRequest.MetricValues");
      return out;
    }
    if (!sample_error_) {
      out.status = sample_error_;
      return out;
    }
    out.batch.values = std::move(kept_);
    out.batch.count = kept_count_;
    out.total = total_;
    out.refused = refused_;
    out.refused_sample = std::move(refused_sample_);
    return out;
  }

 private:
  enum { kSession, kIp, kToken, kValues, kTop };

  bool Scalar(const SampleMember& v) {
    if (in_sample_) {
      sample_.Scalar(v);
      return SampleDone();
    }
    if (depth_ == 0) {
      root_ = v.kind;
    } else if (depth_ == 1 && cur_) {
      bool exact = cur_->exact;
      *cur_ = v;
      cur_->exact = exact;
      cur_ = nullptr;
    } else if (depth_ == 2 && values_open_) {  // a sample that is not an object
      sample_.Begin();
      sample_.Scalar(v);
      in_sample_ = true;
      return SampleDone();
    }
    return true;
  }

  bool Open(bool object) {
    SampleMember::Kind k = object ? SampleMember::kObject : SampleMember::kArray;
    if (in_sample_) {
      sample_.Open(object);
      return true;
    }
    if (depth_ == 2 && values_open_) {
      sample_.Begin();
      sample_.Open(object);
      in_sample_ = true;
      return true;
    }
    if (depth_ == 0) {
      root_ = k;
    } else if (depth_ == 1 && cur_) {
      cur_->kind = k;
      values_open_ = cur_ == &top_[kValues] && !object;
      cur_ = nullptr;
    }
    ++depth_;
    return true;
  }

  bool Close() {
    if (in_sample_) {
      sample_.Close();
      return SampleDone();
    }
    if (--depth_ == 1) values_open_ = false;
    return true;
  }

  // A new "MetricValues" member counts from here: what the last one gave is dropped.
  bool Restart() {
    values_open_ = false;
    total_ = 0;
    refused_ = false;
    sample_error_ = OkStatus();
    return Drop();
  }

  bool Drop() {
    std::string().swap(*kept_);
    kept_count_ = 0;
    return Charge(-held_);
  }

  bool Charge(int64_t delta) {
    if (delta == 0 || !opts_.charge) return true;
    if (opts_.charge(delta)) {
      held_ += delta;
      return true;
    }
    over_budget_ = true;
    return false;
  }

  bool SampleDone() {
    if (!sample_.Done()) return true;
    in_sample_ = false;
    ++total_;
    if (!sample_error_) return true;  // the batch is refused already
    if (refused_) {  // read for form only
      sample_error_ = CheckSampleMembers(sample_.members());
      return true;
    }
    auto m = ViewSampleMembers(sample_.members());  // its texts are in the text
    if (!m) {
      sample_error_ = m.error();
      return Drop();
    }
    if (opts_.accept && !opts_.accept(*m)) {
      refused_ = true;
      auto cut = [](std::string_view t) { return std::string(t.substr(0, kRefusedTextBytes)); };
      refused_sample_ = MetricValue{cut(m->Metric), cut(m->Endpoint), cut(m->Tags), m->Value,
                                    m->Timestamp,   cut(m->MetricType), m->Frequency};
      return Drop();
    }
    return Keep(*m);
  }

  // The sample goes into the wire form at once. The list is reserved once at the text's size,
  // which it never outgrows (transfer_wire.h): no growth copies, and only the pages written
  // become resident, which is what is charged.
  bool Keep(const MetricValueView& m) {
    if (kept_->capacity() < text_.size()) kept_->reserve(text_.size());
    const size_t before = kept_->size();
    AppendSampleWire(*kept_, m);
    ++kept_count_;
    return Charge(static_cast<int64_t>(kept_->size() - before));
  }

  const BatchDecodeOptions& opts_;
  std::string_view text_;
  unsigned depth_ = 0;  // containers open outside the sample being read
  SampleMember::Kind root_ = SampleMember::kAbsent;
  SampleMember top_[kTop];
  SampleMember* cur_ = nullptr;  // the member whose value comes next, when it counts
  bool values_open_ = false;     // inside the "MetricValues" array that counts
  bool in_sample_ = false;
  SampleCollector sample_;
  int64_t total_ = 0;
  bool refused_ = false;
  Status sample_error_;
  std::shared_ptr<std::string> kept_ = std::make_shared<std::string>();  // wire entries
  int64_t kept_count_ = 0;
  MetricValue refused_sample_;
  int64_t held_ = 0;  // bytes charged for kept_
  bool over_budget_ = false;
};

}  // namespace

int64_t NextListCapacity(int64_t old_cap, std::string_view text, size_t at, bool& counted) {
  if (old_cap < 1024 || counted) return std::max<int64_t>(16, old_cap * 2);
  counted = true;
  // Only samples with a "Metric" and an "Endpoint" are kept past the first refused one:
  // {"metric":"a","endpoint":"e"} is the shortest.
  constexpr size_t kShortestKept = 29;
  if (at < text.size() && text[at] == '}') ++at;
  return old_cap + 1 + static_cast<int64_t>(jsonr::CountObjectsAhead(text.substr(at), kShortestKept));
}

BatchDecode DecodeTransferRequestInPlace(std::string& text, const BatchDecodeOptions& opts) {
  jsonr::MakeRoomForInPlaceParse(text);
  rapidjson::InsituStringStream in(text.data());  // the string's own NUL ends it
  BatchEvents events(opts, text);
  jsonr::Scratch scratch;
  constexpr unsigned kFlags = jsonr::kParseFlags | rapidjson::kParseInsituFlag;
  auto r = jsonr::ParseStream<kFlags>(in, text.size(), events, scratch);
  return events.Finish(r);
}

Result<TransferRequest> ParseTransferRequestJson(std::string_view json) {
  std::string text;
  text.reserve(json.size() + jsonr::kInPlaceRoom);
  text.assign(json);
  BatchDecode d = DecodeTransferRequestInPlace(text, {});
  if (!d.status) return d.status.error();
  TransferRequest req;
  req.SessionId = std::move(d.batch.SessionId);
  req.Ip = std::move(d.batch.Ip);
  req.Token = std::move(d.batch.Token);
  ReadSampleWire(*d.batch.values, [&req](const MetricValueView& m) {
    req.MetricValues.push_back(m.Copy());
    return true;
  });
  return req;
}
