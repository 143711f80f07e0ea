// Counters, summaries and value functions, and the exposition formats: negotiation, text,
// delimited protocol buffers and gzip.
#include <gtest/gtest.h>

#include <cmath>

#include "prom/exposition.h"
#include "prom/prom.h"
#include "proto/metrics.pb.h"
#include "support/prom_decode.h"

namespace pb = io::prometheus::client;

namespace {

// Text is chosen for an empty, wildcard or text/plain header; the delimited protocol-buffer format
// needs the MetricFamily proto and the delimited encoding, which are matched case-insensitively
// and may have spaces after the semicolons.
TEST(Exposition, Negotiate) {
  const std::string proto =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  // In the version 0.0.5 case the unknown text version is refused, which leaves the
  // protocol-buffer entry as the only acceptable choice even at q=0.1.
  struct Case {
    std::string accept;
    prom::Format want;
  } cases[] = {
      {"", prom::Format::kText},
      {"*/*", prom::Format::kText},
      {"text/plain", prom::Format::kText},
      {"text/plain;version=0.0.4", prom::Format::kText},
      {proto, prom::Format::kProtoDelimited},
      // What Prometheus 2.42 sends with protobuf scraping on, and without it.
      {proto + ";q=0.8,application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.4,*/*;q=0.1",
       prom::Format::kProtoDelimited},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       prom::Format::kText},
      // Quality decides, not position; q=0 is refused.
      {"text/plain;q=0.3, " + proto + ";q=0.9", prom::Format::kProtoDelimited},
      {proto + ";q=0, text/plain", prom::Format::kText},
      {"Application/Vnd.Google.Protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
       prom::Format::kProtoDelimited},
      // Other protocol-buffer encodings and unknown text versions fall back to text.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       prom::Format::kText},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", prom::Format::kText},
      {"text/plain;version=0.0.5, " + proto + ";q=0.1", prom::Format::kProtoDelimited},
      {",,;;=,", prom::Format::kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    // SCOPED_TRACE adds the header to any failure message, so a failing row can be told apart from
    // the others.
    EXPECT_EQ(prom::Negotiate(c.accept), c.want);
  }
  // The content types put a space after each semicolon, unlike the compact forms accepted above.
  EXPECT_EQ(prom::ContentType(prom::Format::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(prom::ContentType(prom::Format::kProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
}

// A token counts only if it is exactly gzip in any letter case, so x-gzip does not count; q=0
// refuses it, and spaces around tokens and parameters are allowed.
TEST(Exposition, AcceptsGzip) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},         {"gzip", true},      {"deflate, gzip", true},
      {"gzip;q=0.5", true}, {"gzip;q=0", false}, {"identity", false},
      {"GZIP", true},      {"x-gzip", false},   {"br ,  gzip ; q=1.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(prom::AcceptsGzip(c.header), c.want);
  }
}

// The constant label handler is merged into every child of the counter family.
TEST(Exposition, CounterSummaryAndValueFuncText) {
  prom::Registry reg;
  prom::CounterVec requests("http_requests_total", "Total number of HTTP requests made.",
                            {"method", "code"}, {{"handler", "prometheus"}});
  prom::Summary sizes({"http_response_size_bytes", "The HTTP response sizes in bytes.",
                       {{"handler", "prometheus"}}, {{0.99, 0.001}, {0.5, 0.05}, {0.9, 0.01}}});
  prom::ValueFunc fds("process_open_fds", "Number of open file descriptors.",
                      prom::MetricType::kGauge, [] { return std::optional<double>(7); });
  // A value function that returns an empty optional is left out of the output, so process_max_fds
  // never appears.
  prom::ValueFunc gone("process_max_fds", "", prom::MetricType::kGauge,
                       [] { return std::optional<double>(); });
  for (prom::Collector* c : std::initializer_list<prom::Collector*>{&requests, &sizes, &fds, &gone}) {
    ASSERT_TRUE(reg.Register(c).ok());
  }

  // An empty summary shows NaN quantiles; an unset counter family shows nothing.
  EXPECT_EQ(reg.Gather(),
            "# HELP http_response_size_bytes The HTTP response sizes in bytes.\n"
            "# TYPE http_response_size_bytes summary\n"
            "http_response_size_bytes{handler=\"prometheus\",quantile=\"0.5\"} NaN\n"
            "http_response_size_bytes{handler=\"prometheus\",quantile=\"0.9\"} NaN\n"
            "http_response_size_bytes{handler=\"prometheus\",quantile=\"0.99\"} NaN\n"
            "http_response_size_bytes_sum{handler=\"prometheus\"} 0\n"
            "http_response_size_bytes_count{handler=\"prometheus\"} 0\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 7\n");

  requests.Inc({"get", "200"});
  requests.Inc({"get", "200"});
  requests.Add({"post", "500"}, 1);
  // A negative Add is ignored, so get/200 stays at 2 from the two Inc calls.
  requests.Add({"get", "200"}, -5);  // a counter never goes down
  requests.Inc({"get"});             // wrong arity: ignored
  EXPECT_EQ(requests.Get({"get", "200"}), 2);
  // Observing 1 to 100 gives a median of 50, a 0.9 quantile of 90, a 0.99 quantile of 99 and a sum
  // of 5050.
  for (int i = 1; i <= 100; ++i) sizes.Observe(i);
  std::string text = reg.Gather();
  // Label pairs are sorted by label name (code, handler, method), with the constant label placed
  // among the variable ones.
  EXPECT_NE(text.find("# TYPE http_requests_total counter\n"
                      "http_requests_total{code=\"200\",handler=\"prometheus\",method=\"get\"} 2\n"
                      "http_requests_total{code=\"500\",handler=\"prometheus\",method=\"post\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("http_response_size_bytes{handler=\"prometheus\",quantile=\"0.5\"} 50\n"
                      "http_response_size_bytes{handler=\"prometheus\",quantile=\"0.9\"} 90\n"
                      "http_response_size_bytes{handler=\"prometheus\",quantile=\"0.99\"} 99\n"
                      "http_response_size_bytes_sum{handler=\"prometheus\"} 5050\n"
                      "http_response_size_bytes_count{handler=\"prometheus\"} 100\n"),
            std::string::npos)
      << text;
}

TEST(Exposition, SummaryWindow) {
  // Quantiles cover the newest max_samples observations of the last max_age; count and sum
  // cover every observation.
  prom::Summary s({"x_seconds", "", {}, {{0.5, 0.05}}, std::chrono::seconds(600), 10});
  // 990 observations of 1 come first and the last ten are 1000; with max_samples 10 the window
  // holds only those ten, so the median is 1000 while count covers all 1000 observations.
  for (int i = 0; i < 1000; ++i) s.Observe(i < 990 ? 1 : 1000);
  prom::Registry reg;
  ASSERT_TRUE(reg.Register(&s).ok());
  std::string text = reg.Gather();
  EXPECT_NE(text.find("x_seconds{quantile=\"0.5\"} 1000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_count 1000\n"), std::string::npos) << text;

  // With a max_age of zero, the observation has already aged out by the time Gather runs, so the
  // quantile is NaN but the sum 3 and the count 1 remain.
  prom::Summary aged({"y_seconds", "", {}, {{0.5, 0.05}}, std::chrono::seconds(0), 10});
  aged.Observe(3);
  ASSERT_TRUE(reg.Register(&aged).ok());
  text = reg.Gather();
  EXPECT_NE(text.find("y_seconds{quantile=\"0.5\"} NaN\ny_seconds_sum 3\ny_seconds_count 1\n"),
            std::string::npos)
      << text;
}

TEST(Exposition, ProtoAndGzipCarryTheSameFamilies) {
  prom::Registry reg;
  prom::Gauge load("sys_host_loadavg1min", "node load avg 1 min");
  prom::GaugeVec df("sys_host_disk_df_free", "free", {"device", "mount"});
  prom::CounterVec req("http_requests_total", "requests", {"code", "method"},
                       {{"handler", "prometheus"}});
  prom::Summary dur({"http_request_duration_seconds", "latency", {{"handler", "prometheus"}},
                     {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}});
  for (prom::Collector* c : std::initializer_list<prom::Collector*>{&load, &df, &req, &dur}) {
    ASSERT_TRUE(reg.Register(c).ok());
  }
  load.Set(0.25);
  df.WithLabelValues({"/dev/sda1", "/"}).Set(12.5);
  df.WithLabelValues({"/dev/sdb", "/data"}).Set(1);
  req.Inc({"200", "get"});
  dur.Observe(0.002);

  std::string bin;
  prom::Encode(reg, prom::Format::kProtoDelimited, bin);
  std::vector<pb::MetricFamily> fams;
  ASSERT_TRUE(DecodeDelimited(bin, &fams));
  ASSERT_EQ(fams.size(), 4u);
  // The decoded families are sorted by name, and "http_request_" sorts before "http_requests"
  // because '_' is less than 's'.
  EXPECT_EQ(fams[0].name(), "http_request_duration_seconds");
  EXPECT_EQ(fams[0].type(), pb::SUMMARY);
  EXPECT_EQ(fams[0].metric(0).label(0).name(), "handler");
  EXPECT_EQ(fams[0].metric(0).summary().sample_count(), 1u);
  ASSERT_EQ(fams[0].metric(0).summary().quantile_size(), 3);
  EXPECT_EQ(fams[0].metric(0).summary().quantile(2).quantile(), 0.99);
  // With a single observation, every quantile equals it, so 0.99 reads 0.002.
  EXPECT_EQ(fams[0].metric(0).summary().quantile(2).value(), 0.002);
  EXPECT_EQ(fams[1].name(), "http_requests_total");
  EXPECT_EQ(fams[1].type(), pb::COUNTER);
  ASSERT_EQ(fams[1].metric(0).label_size(), 3);
  // Label index 1 is handler because protocol-buffer labels follow the same sorted order as text:
  // code, handler, method.
  EXPECT_EQ(fams[1].metric(0).label(1).value(), "prometheus");
  EXPECT_EQ(fams[1].metric(0).counter().value(), 1);
  EXPECT_EQ(fams[2].name(), "sys_host_disk_df_free");
  EXPECT_EQ(fams[2].help(), "free");
  ASSERT_EQ(fams[2].metric_size(), 2);
  // Metric 1 is the /dev/sdb child, because children are ordered by label value.
  EXPECT_EQ(fams[2].metric(1).label(1).value(), "/data");
  EXPECT_EQ(fams[2].metric(1).gauge().value(), 1);
  EXPECT_EQ(fams[3].name(), "sys_host_loadavg1min");
  EXPECT_EQ(fams[3].metric(0).label_size(), 0);
  EXPECT_EQ(fams[3].metric(0).gauge().value(), 0.25);

  std::string text;
  prom::Encode(reg, prom::Format::kText, text);
  // The text encoding is identical to Gather, so both paths produce the same exposition.
  EXPECT_EQ(text, reg.Gather());
  auto z = prom::Gzip(text);
  ASSERT_TRUE(z.ok());
  // Gzip output is smaller for this text and decompresses back to the original.
  EXPECT_LT(z->size(), text.size());
  EXPECT_EQ(Gunzip(*z), text);
  // Compressing an empty string also succeeds and round-trips to an empty string.
  auto empty = prom::Gzip("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(Gunzip(*empty), "");
}

}  // namespace
