// The pure decoders of the push routes' bodies, as tables of cases.
#include "http/push_decode.h"
#include "http/upload_decode.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

namespace {

using http::UpdateDecodeFailure;

// FirstJsonValue returns the input up to the end of its first JSON value, keeping leading
// whitespace. Brackets inside strings and escaped quotes do not end the value. An unfinished value
// such as "[[" comes back whole, and empty input gives empty output.
TEST(PushDecode, FirstJsonValue) {
  struct Case {
    std::string in, want;
  } cases[] = {{"[1,2] trailing", "[1,2]"},      {"  {\"a\":\"]\"}x", "  {\"a\":\"]\"}"},
               {"null garbage", "null"},        {"[[", "[["},
               {"\"s\\\"]\" rest", "\"s\\\"]\""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(http::FirstJsonValue(c.in), c.want);
  }
}

// Each case gives the expected failure and, on success, whether the values are strings and how
// many records the matching vector holds.
TEST(PushDecode, UpdateBodies) {
  struct Case {
    const char* name;
    std::string body;
    UpdateDecodeFailure failure;
    bool text;
    size_t count;
  } cases[] = {
      {"empty list", "[]", UpdateDecodeFailure::kNone, false, 0},
      {"null", "null", UpdateDecodeFailure::kNone, false, 0},
      {"numeric", R"([{"metric":"a.b.c","Endpoint":"h","Value":1.5}])", UpdateDecodeFailure::kNone, false, 1},
      {"string values", R"([{"Metric":"a","Endpoint":"h","Value":"12"},{"Metric":"b","Endpoint":"h","Value":"x"}])",
       UpdateDecodeFailure::kNone, true, 2},
      {"mixed", R"([{"Metric":"a","Endpoint":"h","Value":"12"},{"Metric":"a","Endpoint":"h","Value":12}])",
       UpdateDecodeFailure::kNotUnique, false, 0},
      {"mixed, number first", R"([{"Metric":"a","Endpoint":"h","Value":12},{"Metric":"a","Endpoint":"h","Value":"12"}])",
       UpdateDecodeFailure::kNotUnique, false, 0},
      {"bool value", R"([{"Metric":"a","Endpoint":"h","Value":true}])", UpdateDecodeFailure::kBadType, false, 0},
      {"timestamp first mismatch", R"([{"Timestamp":"1","Value":"12"}])", UpdateDecodeFailure::kBadType, false, 0},
      {"float timestamp", R"([{"Timestamp":1.5}])", UpdateDecodeFailure::kBadType, false, 0},
      {"object body", R"({"Metric":"a"})", UpdateDecodeFailure::kBadType, false, 0},
      {"bad json", "[{", UpdateDecodeFailure::kBadType, false, 0},
      {"empty body", "", UpdateDecodeFailure::kBadType, false, 0},
      {"trailing ignored", R"([{"Metric":"a","Endpoint":"h","Value":2}] {oops)", UpdateDecodeFailure::kNone, false, 1},
      {"null record", "[null]", UpdateDecodeFailure::kNone, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = http::DecodeUpdateBody(c.body);
    EXPECT_EQ(d.failure, c.failure) << d.error;
    // After a failure only the failure kind is checked, not the decoded body.
    if (c.failure != UpdateDecodeFailure::kNone) continue;
    EXPECT_EQ(d.body.text_values, c.text);
    // The text flag picks which vector's size is compared, so a string-valued body is counted in
    // text and a numeric one in numeric.
    EXPECT_EQ(c.text ? d.body.text.size() : d.body.numeric.size(), c.count);
  }
  // Keys match in any case, as METRIC and endpoint show, and the unknown key x is ignored. All
  // seven known fields land in the MetricValue in its declared order.
  auto d = http::DecodeUpdateBody(
      R"([{"METRIC":"m.x.y","endpoint":"e","Tags":"a=b","Value":3,"Timestamp":0,"MetricType":"counter","Frequency":7,"x":1}])");
  ASSERT_EQ(d.body.numeric.size(), 1u);
  MetricValue want{"m.x.y", "e", "a=b", 3, 0, "counter", 7};
  EXPECT_EQ(d.body.numeric[0], want);
}

}  // namespace

namespace {

// Puts n copies of item between head and tail, separated by commas. For example, n = 2 gives head
// + item + "," + item + tail, and n = 0 gives head + tail.
std::string Repeated(const std::string& head, const std::string& item, const std::string& tail, int n) {
  std::string out = head;
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out + tail;
}

// What a decoding charges: its peak and what it still holds at the end.
struct ChargeLog {
  // held is the running sum of all charges and refunds, and peak is the highest it reached.
  int64_t held = 0, peak = 0;
  std::function<bool(int64_t)> Fn() {
    return [this](int64_t d) {
      held += d;
      peak = std::max(peak, held);
      // Always accepts, so decoding is never refused and the full peak is measured.
      return true;
    };
  }
};

}  // namespace

// A long valid list is held in its wire form, which takes fewer bytes than its text; a long
// /api/update list is counted ahead and grows once: the decoding holds about one record per
// sample, not the two or three that step-by-step growth would.
TEST(PushDecode, LongListsGrowOnce) {
  // Uses 100000 samples, enough that growing a vector step by step would visibly overshoot the
  // checked bounds.
  const int n = 100000;
  std::string batch = Repeated(R"({"Token":"t","MetricValues":[)",
                               R"({"Metric":"a.b.c","Endpoint":"e","Timestamp":1})", "]}", n);
  ChargeLog log;
  BatchDecodeOptions opts;
  opts.charge = log.Fn();
  BatchDecode d = DecodeTransferRequestInPlace(batch, opts);
  ASSERT_TRUE(d.status.ok()) << d.status.error().text;
  EXPECT_EQ(d.total, n);
  EXPECT_EQ(d.batch.count, n);
  // The peak charge stays within the size of the kept wire form, which in turn is smaller than the
  // JSON text.
  EXPECT_LE(log.peak, static_cast<int64_t>(d.batch.values->size())) << log.peak;
  EXPECT_LT(d.batch.values->size(), batch.size());

  std::string update = Repeated("[", R"({"Metric":"a","Endpoint":"e","Value":1})", "]", n);
  ChargeLog ulog;
  auto u = http::DecodeUpdateBodyInPlace(update, ulog.Fn());
  ASSERT_EQ(u.failure, UpdateDecodeFailure::kNone) << u.error;
  EXPECT_EQ(u.body.numeric.size(), static_cast<size_t>(n));
  // The update decoding may peak at n + 2048 records, each costed as a MetricValue plus one
  // string, for 102048 records here.
  EXPECT_LE(ulog.peak, static_cast<int64_t>((n + 2048) * (sizeof(MetricValue) + sizeof(std::string))))
      << ulog.peak;
}
