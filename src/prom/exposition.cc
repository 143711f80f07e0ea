/*
 * Chooses an exposition format from Accept headers, writes a registry in it and gzips the result.
 * ParseList splits a header into media ranges ordered by quality, and Negotiate and AcceptsGzip
 * scan that order. Encode either streams the registry's families through ProtoWriter, which builds
 * each MetricFamily message and appends it behind its varint length, or appends the registry's own
 * text rendering. Gzip compresses the finished body in one deflate call.
 */
#include "prom/exposition.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "proto/metrics.pb.h"

namespace prom {

namespace {

namespace pb = io::prometheus::client;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One element of an Accept or Accept-Encoding list: "type; k=v; q=0.5".
struct MediaRange {
  std::string_view type;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  double q = 1;

  // Parameter names match case-insensitively; an absent parameter yields an empty view, so
  // comparing it with a required value fails.
  std::string_view Param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (EqualFold(k, key)) return v;
    }
    return {};
  }
};

// Items without a type (as from ",," or a trailing comma) are dropped, parameters without "=" are
// ignored and quoted values lose their quotes; a q that does not parse becomes 0. The stable sort
// puts higher q first and keeps header order among ties: "a;q=0.5, b, c;q=0.9" yields b, c, a.
std::vector<MediaRange> ParseList(std::string_view header) {
  std::vector<MediaRange> out;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    MediaRange r;
    size_t semi = item.find(';');
    r.type = Trim(item.substr(0, semi));
    if (r.type.empty()) continue;
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view p = item.substr(0, semi);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = Trim(p.substr(0, eq)), v = Trim(p.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (EqualFold(k, "q")) {
        double q = 1;
        auto res = std::from_chars(v.data(), v.data() + v.size(), q);
        r.q = res.ec == std::errc() ? q : 0;
      } else {
        r.params.emplace_back(k, v);
      }
    }
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MediaRange& a, const MediaRange& b) { return a.q > b.q; });
  return out;
}

// Seven bits per byte, low group first, high bit set on every byte but the last: 300 becomes 0xAC
// 0x02.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The delimited protocol-buffer format.
class ProtoWriter final : public FamilyWriter {
 public:
  explicit ProtoWriter(std::string& out) : out_(out) {}

  // The message is reused for each family, so Clear drops the metrics of the previous one.
  void BeginFamily(std::string_view name, std::string_view help, MetricType type) override {
    family_.Clear();
    family_.set_name(std::string(name));
    family_.set_help(std::string(help));
    family_.set_type(static_cast<pb::MetricType>(type));
    type_ = type;
  }
  void Sample(std::span<const LabelPair> labels, double value) override {
    pb::Metric* m = NewMetric(labels);
    switch (type_) {
      case MetricType::kCounter: m->mutable_counter()->set_value(value); break;
      case MetricType::kGauge: m->mutable_gauge()->set_value(value); break;
      default: m->mutable_untyped()->set_value(value); break;
    }
  }
  void SummarySample(std::span<const LabelPair> labels, std::span<const QuantileValue> quantiles,
                     double sum, uint64_t count) override {
    pb::Summary* s = NewMetric(labels)->mutable_summary();
    s->set_sample_count(count);
    s->set_sample_sum(sum);
    for (const QuantileValue& q : quantiles) {
      pb::Quantile* pq = s->add_quantile();
      pq->set_quantile(q.quantile);
      pq->set_value(q.value);
    }
  }
  // Each family goes out as its length varint followed by the message bytes, the delimited framing
  // the content type names.
  void EndFamily() override {
    AppendVarint(out_, family_.ByteSizeLong());
    family_.AppendToString(&out_);
  }

 private:
  pb::Metric* NewMetric(std::span<const LabelPair> labels) {
    pb::Metric* m = family_.add_metric();
    for (const LabelPair& l : labels) {
      pb::LabelPair* p = m->add_label();
      p->set_name(std::string(l.name));
      p->set_value(ToValidUtf8(l.value));  // as in the text format
    }
    return m;
  }

  std::string& out_;
  pb::MetricFamily family_;
  MetricType type_ = MetricType::kUntyped;
};

}  // namespace

// The type matches case-insensitively but the proto, encoding and version values must match
// exactly; a range with q 0 or one naming nothing served here falls through to the next, and the
// text format is the fallback.
Format Negotiate(std::string_view accept) {
  for (const MediaRange& r : ParseList(accept)) {
    if (r.q <= 0) continue;
    if (EqualFold(r.type, "application/vnd.google.protobuf") &&
        r.Param("proto") == "io.prometheus.client.MetricFamily" &&
        r.Param("encoding") == "delimited") {
      return Format::kProtoDelimited;
    }
    if (EqualFold(r.type, "text/plain")) {
      std::string_view version = r.Param("version");
      if (version.empty() || version == "0.0.4") return Format::kText;
    }
  }
  return Format::kText;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  for (const MediaRange& r : ParseList(accept_encoding)) {
    // The first gzip range in quality order decides, so "gzip;q=0" refuses it.
    if (EqualFold(r.type, "gzip")) return r.q > 0;
  }
  return false;
}

std::string_view ContentType(Format f) {
  return f == Format::kProtoDelimited ? kProtoDelimitedContentType : kTextContentType;
}

// The protocol-buffer path streams families straight into out; the text path renders the whole
// exposition to a string first and then appends it.
void Encode(const Registry& registry, Format f, std::string& out) {
  if (f == Format::kProtoDelimited) {
    ProtoWriter w(out);
    registry.Collect(w);
  } else {
    out += registry.Gather();
  }
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // A gzip header and trailer (+16) around a 4 KiB window and small hash tables (memory level
  // 4) at the fastest level: an exposition repeats itself within a few lines, so it compresses
  // as well as with the defaults, and setting up zlib's default tables (about 260 KiB) would
  // cost several times the compression itself.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 12 + 16, 4, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error(Errc::kOther, "gzip: deflateInit2 failed");
  }
  std::string out;
  // deflateBound is an upper bound on the output for this input, so a single deflate call with
  // Z_FINISH can finish the stream; anything other than Z_STREAM_END is reported as an error.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error(Errc::kOther, "gzip: deflate failed");
  // The buffer is cut down to the bytes actually written.
  out.resize(n);
  return out;
}

}  // namespace prom
